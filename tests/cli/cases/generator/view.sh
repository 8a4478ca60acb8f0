# --info, --list and --verify of a bundle with names the stub skips.
fake-stub > stub
cp "$FILES/zip/zip-slip.zip" .
"$GEN" --stub stub --zip zip-slip.zip --cmd 'bin/run.sh %argv%' \
  --extra-tool 'bin/t %device%' -o slip.run
show-status "$GEN" --info slip.run
show-status "$GEN" --list slip.run
show-status "$GEN" --verify slip.run
