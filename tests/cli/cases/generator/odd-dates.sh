# A recorded date that is no date (month 15, 31:63) is null in --list --json,
# with the raw MS-DOS value beside it; the text form shows the fields.
fake-stub > stub
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("dates.zip", "w") as z:
    for name, when in (("good", (2020, 5, 17, 13, 22, 8)), ("odd", (2020, 15, 31, 31, 63, 62))):
        zi = zipfile.ZipInfo(name, when)
        zi.create_system = 3
        zi.external_attr = 0o100644 << 16
        z.writestr(zi, "x")
PY
STUB=stub raw-bundle dates.run dates.zip good
show-status "$GEN" --list dates.run
show-status "$GEN" --list --json dates.run | grep -e name -e time -e exit
