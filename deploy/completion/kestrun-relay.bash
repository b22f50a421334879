# bash completion for kestrun-relay: its flags, read from the flag list the
# program prints for -h, so they follow the installed version.

_kestrun_relay() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    -cert|-key|--cert|--key) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    local flags
    flags=$("${COMP_WORDS[0]}" -h 2>&1 </dev/null | sed -n 's/^  \(-[A-Za-z0-9][A-Za-z0-9-]*\).*/\1/p')
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
  fi
}
complete -F _kestrun_relay kestrun-relay
