# --cache: the record in front of the archive and the manifest that names
# the tree, shown by --info and --json, compared by --diff, checked by
# --verify; --cache-list of a missing folder.
fake-stub > stub
stamped-kit kit
"$GEN" --stub stub --dir kit --cmd 'bin/run.sh %argv%' --cache -o cached.run
"$GEN" --stub stub --dir kit --cmd 'bin/run.sh %argv%' -o plain.run
show-status "$GEN" --info cached.run
show-status "$GEN" --info --json cached.run
show-status "$GEN" --verify cached.run
show-status "$GEN" --diff plain.run cached.run
# A record that names another archive: its last byte, right before the
# archive.
offset=$(( $("$GEN" --info cached.run | sed -n 's/^archive-offset: //p') - 1 ))
printf 'x' | dd of=cached.run bs=1 seek=$offset conv=notrunc 2>/dev/null
show-status "$GEN" --verify cached.run
show-status "$GEN" --cache-list no-such-folder
show-status "$GEN" --cache-list --json no-such-folder
show-status "$GEN" --cache-clean no-such-folder
show-status "$GEN" --cache-list one two
