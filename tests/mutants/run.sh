#!/bin/sh
# Plants each fault of tests/mutants/list, one at a time, in a scratch copy
# of the source, and runs the suite against it: every one must be caught.
# About an hour on 15 CPUs; not part of .ci/run (it checks --check).
#   tests/mutants/run.sh [--check] [--slow] [--keep] [--jobs N] [NAME ...]
# --slow: the slow tests too, for a mutant the others miss.
exec python3 "$(dirname "$0")/run.py" "$@"
