#!/bin/sh
# The extra tool: runs after hello.sh succeeded, given "-d VALUE" when the
# user chose a device with -d or --dev.
if [ "$1" = "-d" ]; then
  echo "extra tool: device $2"
else
  echo "extra tool: no device chosen"
fi
