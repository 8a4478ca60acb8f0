# --stub-options caller-dir and path=DIRS: recorded in the bundle, shown by
# --info and --json, compared by --diff; refused for folders the tree lacks,
# for a list out of order, and with a stub older than them.
mkdir -p kit/bin kit/tools && printf '#!/bin/sh\necho "in $(pwd)"\n' > kit/bin/run.sh && chmod +x kit/bin/run.sh
"$GEN" --stub "$STUB" --dir kit --cmd 'bin/run.sh %argv%' -o plain.run
"$GEN" --stub "$STUB" --dir kit --cmd 'bin/run.sh %argv%' -o wrapped.run \
  --stub-options sfx-only,caller-dir,path=bin:tools
"$GEN" --info wrapped.run | grep stub-options
"$GEN" --info --json wrapped.run | grep stub-options
show-status "$GEN" --diff --ignore-mtime plain.run wrapped.run
show-status "$GEN" --stub "$STUB" --dir kit --cmd bin/run.sh -o x.run --stub-options path=bin:lib
show-status "$GEN" --stub "$STUB" --dir kit --cmd bin/run.sh -o x.run --stub-options path=../bin
show-status "$GEN" --stub "$STUB" --dir kit --cmd bin/run.sh -o x.run --stub-options caller-dir,sfx-only
show-status "$GEN" --stub "$STUB" --dir kit --cmd bin/run.sh -o x.run --stub-options path=
fake-stub > old-stub
show-status "$GEN" --stub old-stub --dir kit --cmd bin/run.sh -o x.run --stub-options caller-dir
# The command and the options share the command section's 256 bytes.
show-status "$GEN" --stub "$STUB" --dir kit --cmd "bin/run.sh $(printf '%0230d' 0)" -o x.run \
  --stub-options caller-dir,path=bin:tools
