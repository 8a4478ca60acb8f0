# --info, --list and --verify of a bundle with names the stub skips; the
# generator refuses to make one.
fake-stub > stub
cp "$FILES/zip/zip-slip.zip" .
show-status "$GEN" --stub stub --zip zip-slip.zip --cmd 'bin/run.sh %argv%' -o refused.run
STUB=stub raw-bundle slip.run zip-slip.zip 'bin/run.sh %argv%' 'bin/t %device%'
show-status "$GEN" --info slip.run
show-status "$GEN" --list slip.run
show-status "$GEN" --verify slip.run
