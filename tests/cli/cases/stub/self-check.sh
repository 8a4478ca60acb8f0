# A bundle lists, describes and checks itself, and unpacks and runs nothing.
before=$(ls /tmp)
make-kit kit.run --extra-tool 'bin/tool.sh %device%'
show-status ./kit.run --sfx-list | sed -E 's/ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} / DATE /'
show-status ./kit.run --sfx-info | grep -v -e '^stub-revision' -e '^stub-built' -e '^bundle'
show-status ./kit.run --sfx-verify a b | sed 's/[0-9]* bytes/N bytes/'
ls /tmp | grep -vxF "$before" || echo "nothing new in /tmp"
