# --info, --list and --verify as JSON: the text form's facts under its keys,
# names that are not UTF-8 escaped, the exit statuses of the text form.
fake-stub > stub
mkdir -p kit/bin kit/data
printf '#!/bin/sh\necho hi\n' > kit/bin/run.sh
printf 'x' > "$(printf 'kit/data/bad\377name')"
: > 'kit/data/back\slash'
printf 'caf\303\251' > "$(printf 'kit/data/caf\303\251')"
chmod 755 kit/bin kit/data kit/bin/run.sh
chmod 644 kit/data/*
chmod 600 'kit/data/back\slash'
find kit -exec touch -d '2020-05-17 13:22:08' {} +
"$GEN" --stub stub --dir kit --cmd 'bin/run.sh %argv%' --extra-tool 'bin/t %device%' -o kit.run
show-status "$GEN" --info --json kit.run
show-status "$GEN" --list kit.run --json
show-status "$GEN" --json --verify kit.run
# Not a bundle: nothing on standard output for --info, a report for --verify.
show-status "$GEN" --info --json stub
show-status "$GEN" --verify --json stub
