# A work directory that cannot be used shows the stub's options.
make-kit kit.run
echo x > file
show-status ./kit.run --sfx-extract-dir file
show-status ./kit.run --sfx-extract-dir missing --version | mask-work-root
show-status ./kit.run --no_extract_list --sfx-extract-dir missing
cat file
ls
