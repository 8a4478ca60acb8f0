# Commands with control characters: the generator refuses them, saying
# which; a bundle that carries one anyway (another writer) shows it escaped
# in --info and --diff, so no line can be forged and no escape sequence
# reaches the terminal.
fake-stub > stub
mkdir kit && printf 'x\n' > kit/run.sh && chmod 755 kit/run.sh
show-status "$GEN" --stub stub --dir kit --cmd "$(printf 'run.sh\nbundle-sha256: 0000')" -o a.run
show-status "$GEN" --stub stub --dir kit --cmd "$(printf 'run.sh \033]0;title\007')" -o a.run
show-status "$GEN" --stub stub --dir kit --cmd run.sh --extra-tool "$(printf 'run.sh\tx')" -o a.run
ls
python3 -c 'import zipfile; zipfile.ZipFile("k.zip", "w").writestr(zipfile.ZipInfo("run.sh", (2020, 5, 17, 13, 22, 8)), "x\n")'
STUB=stub raw-bundle forged.run k.zip "$(printf 'run.sh\nbundle-sha256: 0000')"
STUB=stub raw-bundle plain.run k.zip "$(printf 'run.sh \033[2J')"
show-status "$GEN" --info forged.run | grep -e command -e exit
echo "lines that begin with bundle-sha256: $("$GEN" --info forged.run | grep -c '^bundle-sha256:')"
show-status "$GEN" --diff forged.run plain.run | grep -e command -e exit
