# Where the output may go, what goes into the archive, and why a write failed.
fake-stub > stub
cp stub stub.orig
mkdir d
echo data > d/f
chmod +x d/f
"$GEN" --stub stub --dir d --cmd f -o d.zip.run
python3 -c 'import zipfile; zipfile.ZipFile("in.zip", "w").writestr("f", "zipped\n")'
# The output may not be one of the inputs.
show-status "$GEN" --stub stub --dir d --cmd f -o stub
show-status "$GEN" --stub stub --zip in.zip --cmd f -o in.zip
cmp stub stub.orig && echo "stub intact"
# An output inside the packed tree stays out of the archive.
"$GEN" --stub stub --dir d --cmd f -o d/kit.run
show-status "$GEN" --stub stub --dir d --cmd f -o d/kit.run
"$GEN" --list d/kit.run | cut -c 45-
# A link loop is called one, where links are followed: by --dereference,
# and by the check of the command's program.
mkdir loop
ln -s b loop/a
ln -s a loop/b
show-status "$GEN" --stub stub --dir loop --dereference --cmd a -o loop.run
show-status "$GEN" --stub "$STUB" --dir loop --cmd a -o loop.run
# A stub that does not make links takes no tree that holds them.
show-status "$GEN" --stub stub --dir loop --cmd a -o loop.run
# A full file system says so.
mkdir small
mount -t tmpfs -o size=64k tmpfs small
head -c 200000 /dev/urandom > d/random
show-status "$GEN" --stub stub --dir d --level 0 --cmd f -o small/out.run
ls -A small
