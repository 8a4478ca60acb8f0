# A named work root this user may not write, and an archive copy that fails:
# the specified lines, and nothing left behind in the folder.
make-kit kit.run
mkdir ro
show-status setpriv --reuid=65534 --regid=65534 --clear-groups ./kit.run --sfx-extract-dir ro
ls -A ro
# The length field says more archive than stands before the command section.
python3 -c '
import os, struct
stub = open(os.environ["STUB"], "rb").read()
with open("over.run", "wb") as f:
    f.write(stub + b"ARCHIVE" + b"bin/args.sh".ljust(256, b"\0") + struct.pack(">I", len(stub) + 4096))
    f.write(b"QZV_SFX_LAYOUT_VER".ljust(32, b"\0") + b"2.0".ljust(8, b"\0"))
os.chmod("over.run", 0o755)'
mkdir out
show-status ./over.run --sfx-extract-dir out
ls -A out
