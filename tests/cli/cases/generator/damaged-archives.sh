# Archives that lie: --zip refuses them before writing anything, and
# --verify finds the same problem in a bundle that carries one.
fake-stub > stub
for name in crc corrupt-deflate short-deflate bzip2 name-mismatch overlap; do
  cp "$FILES/zip/$name.zip" .
  show-status "$GEN" --stub stub --zip $name.zip --cmd x -o $name.run
  STUB=stub raw-bundle $name.raw $name.zip x
  show-status "$GEN" --verify $name.raw
done
ls
