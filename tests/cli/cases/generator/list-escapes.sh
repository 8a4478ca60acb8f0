# --list shows one entry per line: control characters and backslashes in
# names are escaped, as ls -b does.
fake-stub > stub
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("names.zip", "w") as z:
    for name in ("new\nline", "tab\there", "back\\slash", "bell\a\x01\x7f", "plain", "caf\u00e9"):
        zi = zipfile.ZipInfo(name, (2020, 5, 17, 13, 22, 8))
        zi.create_system = 3
        zi.external_attr = 0o100644 << 16
        z.writestr(zi, "x")
PY
STUB=stub raw-bundle names.run names.zip plain
show-status "$GEN" --list names.run
show-status "$GEN" --verify names.run
