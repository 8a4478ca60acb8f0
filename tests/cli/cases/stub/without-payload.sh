# The stub alone, and a payload whose archive is not a zip.
before=$(ls /tmp)
show-status "$STUB"
{
  cat "$STUB"
  printf 'junk'
  head -c 256 /dev/zero
  printf '\000\000\000\004QZV_SFX_LAYOUT_VER'
  head -c 14 /dev/zero
  printf '2.0\000\000\000\000\000'
} > junk.run
chmod +x junk.run
show-status ./junk.run
ls /tmp | grep -vxF "$before" || echo "nothing new in /tmp"
