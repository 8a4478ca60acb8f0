#!/bin/sh
# Shows what a packaged command receives from the bundle.
echo "hello from $(basename "$0"): $# argument(s)"
for arg in "$@"; do
  echo "  [$arg]"
done
echo "working directory: $(pwd)"
echo "TEMP: $TEMP"
