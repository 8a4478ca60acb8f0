# The stub must be a static Linux executable of a machine bundles support;
# --arch names the machine, and a --stub of another is refused.
unset SFX_ALLOW_DYNAMIC_STUB
mkdir kit && printf 'x\n' > kit/a.txt && chmod +x kit/a.txt
fake-stub > x86-stub
fake-stub aarch64 > arm-stub
fake-stub sparc > sparc-stub
printf 'not a program\n' > text-stub
show-status "$GEN" --dir kit --cmd a.txt -o out.run --stub text-stub
show-status "$GEN" --dir kit --cmd a.txt -o out.run --stub sparc-stub
show-status "$GEN" --dir kit --cmd a.txt -o out.run --stub /bin/true
show-status "$GEN" --dir kit --cmd a.txt -o out.run --stub arm-stub --arch x86-64
show-status "$GEN" --dir kit --cmd a.txt -o out.run --stub x86-stub --arch aarch64
show-status "$GEN" --dir kit --cmd a.txt -o out.run --stub arm-stub --arch arm64
"$GEN" --info out.run | grep -e machine -e static
show-status "$GEN" --dir kit --cmd a.txt -o out.run --stub x86-stub --arch amd64
"$GEN" --info out.run | grep -e machine -e static
show-status "$GEN" --dir kit --cmd a.txt -o out.run --arch sparc
# Only a stub that says it takes them gets sfx-only options; the choice
# shows in --info and --diff.
show-status "$GEN" --dir kit --cmd a.txt -o own.run --stub x86-stub --stub-options sfx-only
# The build's own stub may be a sanitizer's, linked dynamically.
export SFX_ALLOW_DYNAMIC_STUB=1
show-status "$GEN" --dir kit --cmd a.txt -o own.run --stub "$STUB" --stub-options all
"$GEN" --dir kit --cmd a.txt -o own.run --stub "$STUB" --stub-options sfx-only
"$GEN" --dir kit --cmd a.txt -o plain.run --stub "$STUB"
"$GEN" --info own.run | grep -e stub-options
show-status "$GEN" --diff --ignore-mtime plain.run own.run
