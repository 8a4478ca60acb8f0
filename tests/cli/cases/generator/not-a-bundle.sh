# Files that are no bundle get the stub's own reason.
fake-stub > stub
show-status "$GEN" --info stub
show-status "$GEN" --list stub
show-status "$GEN" --verify stub
show-status "$GEN" --info missing
mkdir tree
echo data > tree/f
chmod +x tree/f
"$GEN" --stub stub --dir tree --cmd f -o good.run
# Layout version 1.0: the byte 8 from the end.
size=$(stat -c %s good.run)
printf '1' | dd of=good.run bs=1 seek=$((size - 8)) conv=notrunc status=none
show-status "$GEN" --info good.run
