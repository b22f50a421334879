#!/usr/bin/env bash
# Installs, upgrades, removes and purges the packages on this machine and
# checks each step (scripts/bare-debian-check.sh runs it in a fresh Debian
# 12 chroot). Usage: check-installed.sh FIRST-DIR SECOND-DIR, each holding
# the three .deb files of one version, the second's higher. Changes the
# system it runs on: meant for a throw-away one.
set -euo pipefail
first=$1 second=$2
export DEBIAN_FRONTEND=noninteractive
fail() { echo "check-installed: FAILED: $*" >&2; exit 1; }
say() { echo "check-installed: $*" >&2; }
state=/var/lib/kestrun-agent

apt-get update -qq
# Only the packages, so that apt must bring every dependency from Debian.
say "apt-get install ./*.deb of the first version"
apt-get install -y --no-install-recommends "$first"/*.deb >/tmp/install.log 2>&1 ||
  { cat /tmp/install.log; fail "installing"; }
grep -E '^(Need to get|After this operation)|newly installed' /tmp/install.log >&2 || true
want=$(dpkg-deb -f "$(ls "$first"/kestrun-agent_*.deb)" Version)
for line in "$(kestrun-agent version)" "$(kestrun-relay -version)" "$(kestrun-relay --version)" "$(kestrun-app --version)"; do
  say "$line"
  [[ $line == kestrun-*" $want"* ]] || fail "version line '$line' is not of version $want"
done

# The checks' own tools, after the install: man-db and systemd.
apt-get install -y -qq --no-install-recommends man-db systemd >/dev/null
say "man -w: $(man -w kestrun-agent kestrun-relay kestrun-app | tr '\n' ' ')"
test -f /usr/share/bash-completion/completions/kestrun-agent || fail "no bash completion"
bash -c '. /usr/share/bash-completion/completions/kestrun-agent
         COMP_WORDS=(kestrun-agent cli); COMP_CWORD=1; _kestrun_agent; [ "${COMPREPLY[*]}" = client ] &&
         COMP_WORDS=(kestrun-agent client -t); COMP_CWORD=2; _kestrun_agent; [ "${COMPREPLY[*]}" = "-to -token" ]' ||
  fail "the completion does not complete a subcommand and its flags"
say "completion: kestrun-agent cli<TAB> gives client; client -t<TAB> gives -to -token"
for unit in kestrun-agent kestrun-relay; do
  systemd-analyze verify "/lib/systemd/system/$unit.service" || fail "systemd-analyze verify $unit"
  s=$(systemctl is-enabled "$unit" 2>/dev/null || true)
  [ "$s" = disabled ] || fail "$unit is $s after the install"
done
say "systemd-analyze verify: both units pass; both are disabled"
getent group kestrun >/dev/null || fail "no kestrun group"
say "group: $(getent group kestrun)"

# A key, paired phones and a user's own directory.
mkdir -p -m 700 "$state" "$HOME"/.config/kestrun-agent
printf 'a key\n' >"$state/identity.pem"
printf '{"devices":[]}\n' >"$state/devices.json"
printf 'mine\n' >"$HOME"/.config/kestrun-agent/devices.json
sums=$(sha256sum "$state/identity.pem" "$state/devices.json")

say "upgrade to the second version"
apt-get install -y --no-install-recommends "$second"/*.deb >/tmp/upgrade.log 2>&1 ||
  { cat /tmp/upgrade.log; fail "upgrading"; }
now=$(dpkg-query -W -f='${Version}' kestrun-agent)
[ "$now" = "$(dpkg-deb -f "$(ls "$second"/kestrun-agent_*.deb)" Version)" ] || fail "the upgrade left version $now"
dpkg --compare-versions "$now" gt "$want" || fail "$now is not higher than $want"
say "upgraded: $want -> $now ($(kestrun-agent version))"
[ "$(sha256sum "$state/identity.pem" "$state/devices.json")" = "$sums" ] || fail "the upgrade changed the key or devices.json"

say "remove"
apt-get remove -y kestrun-app kestrun-agent kestrun-relay >/tmp/remove.log 2>&1 || { cat /tmp/remove.log; fail "removing"; }
! command -v kestrun-agent >/dev/null || fail "kestrun-agent is still there"
[ "$(sha256sum "$state/identity.pem" "$state/devices.json")" = "$sums" ] || fail "remove changed the key or devices.json"
say "after remove: the key and devices.json are kept"

say "purge"
apt-get purge -y kestrun-app kestrun-agent kestrun-relay >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; fail "purging"; }
[ ! -e "$state" ] || fail "purge left $state"
getent group kestrun >/dev/null || fail "purge removed the kestrun group"
[ "$(cat "$HOME"/.config/kestrun-agent/devices.json)" = mine ] || fail "purge touched a user's files"
say "after purge: $state is gone; the kestrun group and ~/.config/kestrun-agent stay"
say passed
