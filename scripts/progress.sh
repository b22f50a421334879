#!/usr/bin/env bash
# Turns a Ninja build's output (standard input) into a few progress lines:
# "NAME: built N of M steps" every 25 steps and at the end.
#   cmake --build build | scripts/progress.sh demo >&2
name=${1:-build}
sed -u -n 's/^\[\([0-9]*\)\/\([0-9]*\)\].*/\1 \2/p' |
  awk -v name="$name" '{ if ($1 > 0 && $1 % 25 == 0 || $1 == $2) { print name ": built " $1 " of " $2 " steps"; fflush() } }'
