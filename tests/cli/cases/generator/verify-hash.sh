# --verify --expect-sha256: the file's hash, right, wrong, in capitals; bytes
# appended after the trailer are a problem, though the stub still finds the
# payload.
fake-stub > stub
mkdir kit && printf 'hello\n' > kit/a.txt
touch -d '2020-05-17 13:22:08' kit/a.txt kit
chmod 755 kit/a.txt kit
"$GEN" --stub stub --dir kit --cmd 'a.txt' -o kit.run
sum=$(sha256sum kit.run | cut -d' ' -f1)
show-status "$GEN" --verify --expect-sha256 "$sum" kit.run
show-status "$GEN" --verify --expect-sha256 "$(echo "$sum" | tr a-f A-F)" kit.run
sha256sum kit.run > kit.run.sha256
show-status "$GEN" --verify --expect-sha256 "$(cat kit.run.sha256)" kit.run
show-status "$GEN" --verify --expect-sha256 0000000000000000000000000000000000000000000000000000000000000000 kit.run
show-status "$GEN" --verify --json --expect-sha256 0000000000000000000000000000000000000000000000000000000000000000 kit.run
cp kit.run tail.run && printf 'appended' >> tail.run
show-status "$GEN" --info tail.run | grep -e trailing -e exit
show-status "$GEN" --verify tail.run
show-status "$GEN" --verify --expect-sha256 "$(sha256sum tail.run | cut -d' ' -f1)" tail.run
