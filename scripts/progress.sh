#!/usr/bin/env bash
# Turns a Ninja build's output (standard input) into a few progress lines:
# "NAME: built N of M steps" every 25 steps and at the end.
#   cmake --build build | scripts/progress.sh demo >&2
name=${1:-build}
while IFS= read -r line; do
  if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
    n=${BASH_REMATCH[1]} m=${BASH_REMATCH[2]}
    if [ "$n" -gt 0 ] && { [ $((n % 25)) -eq 0 ] || [ "$n" -eq "$m" ]; }; then
      echo "$name: built $n of $m steps"
    fi
  fi
done
