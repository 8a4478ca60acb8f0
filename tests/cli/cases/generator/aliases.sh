# Two names for one path ("big" and "./big"): --list marks the later one,
# --verify notes it (a run succeeds: the stub writes the last one, as its
# walk says), and --zip refuses the archive, as it refuses whatever --verify
# names.
fake-stub > stub
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("aliases.zip", "w") as z:
    for name, data in (("big", "first"), ("d/x", "one"), ("./big", "last"), ("d//x", "two"),
                       ("d/", ""), ("d/./", ""), ("D/x", "other case")):
        zi = zipfile.ZipInfo(name, (2020, 5, 17, 13, 22, 8))
        zi.create_system = 3
        zi.external_attr = (0o40755 if name.endswith("/") else 0o100644) << 16
        z.writestr(zi, data)
PY
show-status "$GEN" --stub stub --zip aliases.zip --cmd big -o aliases.run
STUB=stub raw-bundle aliases.run aliases.zip big
show-status "$GEN" --list aliases.run
show-status "$GEN" --verify aliases.run
show-status "$GEN" --list --json aliases.run
