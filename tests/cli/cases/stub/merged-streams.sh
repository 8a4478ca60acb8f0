# Standard output and error in one stream, as a terminal or a log shows them.
raw-bundle damaged.run "$FILES/zip/crc.zip" a.txt
mkdir out
show-status ./damaged.run --sfx-extract-dir out --sfx-extract-only 2>&1
make-kit kit.run --extra-tool bin/tool.sh
show-status ./kit.run one 2>&1 | mask-work-root
show-status ./kit.run --sfx-extract-dir file 2>&1
