# A bundle made with --stub-options sfx-only hands what would be usage
# errors to its command; its own --sfx- options still count.
make-kit own.run --stub-options sfx-only
show-status ./own.run -d | mask-work-root
show-status ./own.run a --dev --help | mask-work-root
show-status ./own.run --sfx-extract-only
show-status ./own.run --sfx-extract-dir
# A cache folder named for a bundle made without --cache is passed over, and said so.
mkdir cache
show-status ./own.run --sfx-cache-dir cache x | mask-work-root
ls -A cache
