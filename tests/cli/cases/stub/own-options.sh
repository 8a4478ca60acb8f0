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
# --sfx-help lists the stub's own options, in either mode, and runs nothing.
show-status ./own.run --sfx-help
make-kit plain.run
show-status ./plain.run --sfx-help a | head -3
# An unknown --sfx- word is refused where the bundle takes only its own;
# after --, it and the -- reach the command as typed, and so does
# everything else (a --sfx- option of the stub's own too).
show-status ./own.run --sfx-lst
show-status ./own.run a -- --sfx-list --sfx-lst -- 'two words' | mask-work-root
# The default mode passes both on, as it passes every other word.
show-status ./plain.run --sfx-lst -- x | mask-work-root
