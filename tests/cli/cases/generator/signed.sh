# A signed bundle's facts: its key, trusted comment and manifest hash; a
# verify with and without the signer's key; a diff against the unsigned
# bundle and against another key's signature. Ed25519 signs alike each time.
fake-stub > stub
stamped-kit kit
pack() {  # pack OUT [options]
  out=$1
  shift
  "$GEN" --stub stub --dir kit --cmd 'bin/run.sh %argv%' -o "$out" "$@"
}
pack plain.run
pack signed.run --sign "$FILES/keys/release.key" --trusted-comment 'release 1.0'
pack other.run --sign "$FILES/keys/other.key" --trusted-comment 'release 1.0'
show-status "$GEN" --info signed.run
show-status "$GEN" --list --json signed.run
show-status "$GEN" --verify signed.run
show-status "$GEN" --verify --trusted-key "$FILES/keys/release.pub" signed.run
show-status "$GEN" --verify --trusted-key "$FILES/keys/other.pub" signed.run
show-status "$GEN" --verify --trusted-key "$FILES/keys/release.pub" plain.run
show-status "$GEN" --diff plain.run signed.run
show-status "$GEN" --diff signed.run other.run
show-status "$GEN" --signed-data signed.run
# The same bytes signed outside the generator, attached.
"$GEN" --signed-data plain.run > data
minisign -S -s "$FILES/keys/release.key" -m data -t 'release 1.0' >/dev/null
show-status "$GEN" --attach-signature data.minisig --trusted-key "$FILES/keys/release.pub" \
  plain.run -o attached.run
show-status "$GEN" --diff signed.run attached.run
show-status "$GEN" --attach-signature data.minisig --trusted-key "$FILES/keys/other.pub" \
  plain.run -o refused.run
test ! -e refused.run
# What --verify would call unsound is never signed: a cache record that
# names another archive, and a trusted comment longer than a bundle's
# signature may be. Nothing is written.
pack cached.run --cache
offset=$(( $("$GEN" --info cached.run | sed -n 's/^archive-offset: //p') - 1 ))
printf 'x' | dd of=cached.run bs=1 seek=$offset conv=notrunc 2>/dev/null
show-status "$GEN" --signed-data cached.run
show-status "$GEN" --attach-signature data.minisig plain.run -o ok.run
show-status "$GEN" --attach-signature data.minisig cached.run -o never.run
test ! -e never.run
long=$(printf '%4000s' | tr ' ' c)
pack long.run --sign "$FILES/keys/release.key" --trusted-comment "$long"
echo "[a 4000-byte trusted comment: exit $?]"
test ! -e long.run
ls
