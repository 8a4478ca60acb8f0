# Usage errors end the run before anything is created.
before=$(ls /tmp)
make-kit kit.run
show-status ./kit.run -d
show-status ./kit.run a --dev
show-status ./kit.run --sfx-extract-dir
show-status ./kit.run --sfx-extract-only
show-status ./kit.run --dev --sfx-extract-only
ls /tmp | grep -vxF "$before" || echo "nothing new in /tmp"
