# bash completion for kestrun-agent: the subcommands, and each subcommand's
# flags. Both are read from the program itself (its usage line, and the
# flag list that `kestrun-agent SUBCOMMAND -h` prints), so they follow the
# installed version.

_kestrun_agent_subcommands() {
  # "usage: kestrun-agent run|pair|...|version [flags] ..."; service and
  # vnc-server are not in the line.
  "$1" 2>&1 </dev/null | sed -n '1s/^usage: [^ ]* \([a-z|-]*\) .*/\1/p' | tr '|' ' '
  echo service vnc-server
}

_kestrun_agent() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local prog=${COMP_WORDS[0]} subs
  subs=$(_kestrun_agent_subcommands "$prog")
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    return
  fi
  local sub=${COMP_WORDS[1]} known=
  for s in $subs; do [ "$s" = "$sub" ] && known=1; done
  [ -n "$known" ] || return
  case $prev in
    -config) COMPREPLY=($(compgen -d -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    local flags
    flags=$("$prog" "$sub" -h 2>&1 </dev/null | sed -n 's/^  \(-[A-Za-z0-9][A-Za-z0-9-]*\).*/\1/p')
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
  fi
}
complete -F _kestrun_agent kestrun-agent
