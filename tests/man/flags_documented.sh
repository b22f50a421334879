#!/usr/bin/env bash
# Every flag the programs define is in their man page: the flags are read
# from the programs' own -h output, so a flag added later fails this test
# until its page documents it.
#
#   flags_documented.sh MANDIR AGENT RELAY [APP]
#
# kestrun-agent: each subcommand of its usage line (and the five it does
# not show) must have an entry in kestrun-agent.1 ("*name*" at the start of a
# line) that names each of its flags as "*-flag*". kestrun-relay.8 and
# kestrun-app.1 name each flag of their program.
set -uo pipefail
man=$1 agent=$2 relay=$3 app=${4:-}
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The flag names in a -h listing: lines "  -name ...".
flags_of() { sed -n 's/^  \(-[A-Za-z0-9][A-Za-z0-9-]*\).*/\1/p'; }

# The text of the page's entries whose first line names *$2*.
entry() {
  awk -v name="*$2*" '
    /^[*#]/ { inside = index($0, name) == 1 || index($0, ", " name) > 0 }
    inside' "$1"
}

page=$man/kestrun-agent.1.scd
subs=$("$agent" 2>&1 </dev/null | sed -n '1s/^usage: [^ ]* \([a-z|-]*\) .*/\1/p' | tr '|' ' ')
[ -n "$subs" ] || fail "no subcommands in kestrun-agent's usage line"
checked=0
for sub in $subs service vnc-server sessions end history; do
  text=$(entry "$page" "$sub")
  [ -n "$text" ] || { fail "kestrun-agent.1 has no entry for $sub"; continue; }
  help=$("$agent" "$sub" -h 2>&1 </dev/null) || continue  # a command without flags
  for flag in $(flags_of <<<"$help"); do
    checked=$((checked + 1))
    grep -qF -- "*$flag*" <<<"$text" || fail "kestrun-agent.1: $sub's entry does not document $flag"
  done
done
[ "$checked" -gt 0 ] || fail "no flags found in kestrun-agent's -h output"

page=$man/kestrun-relay.8.scd
flags=$("$relay" -h 2>&1 </dev/null | flags_of)
[ -n "$flags" ] || fail "no flags found in kestrun-relay's -h output"
for flag in $flags; do
  grep -qF -- "*$flag*" "$page" || fail "kestrun-relay.8 does not document $flag"
done

if [ -n "$app" ]; then
  page=$man/kestrun-app.1.scd
  usage=$("$app" -h 2>&1 </dev/null)
  flags=$(grep -o -- '\[-[A-Za-z0-9-]*' <<<"$usage" | tr -d '[')
  [ -n "$flags" ] || fail "no flags found in kestrun-app's usage line: $usage"
  for flag in $flags; do
    grep -qF -- "*$flag*" "$page" || fail "kestrun-app.1 does not document $flag"
  done
fi

[ "$failed" -eq 0 ] && echo "every flag is documented"
exit "$failed"
