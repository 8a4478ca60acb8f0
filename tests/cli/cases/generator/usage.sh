# Usage errors exit 2 with a hint; --help and --version exit 0.
show-status "$GEN"
show-status "$GEN" --dir d -o x
show-status "$GEN" --cmd c -o x
show-status "$GEN" --cmd c --dir d --zip z -o x
show-status "$GEN" --cmd c --dir d
show-status "$GEN" --cmd c --dir d -o x --level 13
show-status "$GEN" --cmd c --dir d -o x --jobs 0
show-status "$GEN" --cmd c --dir d -o x --bogus
show-status "$GEN" --cmd
show-status "$GEN" --info a --list b
show-status "$GEN" --info a -o x
show-status "$GEN" --cmd c --dir d -o x extra
show-status "$GEN" --info x --ignore-mtime
show-status "$GEN" --info
show-status "$GEN" --info a b
show-status "$GEN" --diff a
show-status "$GEN" --info a --expect-sha256 0000000000000000000000000000000000000000000000000000000000000000
show-status "$GEN" --verify a --expect-sha256 abc
show-status "$GEN" --info a --level 3
show-status "$GEN" --version | mask-work-root
