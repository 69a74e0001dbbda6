#!/usr/bin/env bash
# The relay's Debian package, as an admin gets it: built by scripts/package-relay
# from the given vq-relay, checked with dpkg-deb (and lintian when present), really
# installed with dpkg -i, its relay started with the unit's own ExecStart line as
# the vq-relay user against a scratch copy of the installed settings on loopback
# ports, then asked for /healthz and the pin, stopped with the unit's signal, and
# purged. systemd does not run here (no init in a build machine): the unit is
# checked with systemd-analyze verify and its hardening scored offline.
#
# Usage: package_test.sh VQ_RELAY VQ_OPERATOR   (root; exit 77 = skipped)
set -euo pipefail
relay_bin=$(realpath "$1")
operator_bin=$(realpath "$2")
repo=$(cd "$(dirname "$0")/../.." && pwd)
unit=/lib/systemd/system/vq-relay.service
state=/var/lib/vq-relay

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
for tool in dpkg dpkg-deb curl openssl setpriv python3 ss; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
# Serialise with other runs of this test on the machine (another build tree's).
exec 9>/run/lock/vq-relay-package-test.lock
flock -w 300 9 || fail "another package test holds the lock"
if dpkg-query -W -f='${Status}' vq-relay 2>/dev/null | grep -q 'installed'; then
  skip "vq-relay is installed on this machine; this test would replace and purge it"
fi
getent passwd vq-relay >/dev/null && skip "a vq-relay user exists already; this test would delete it"
[[ -e $state ]] && skip "$state exists already; this test would delete it"

scratch=$(mktemp -d /tmp/vq-relay-pkgtest.XXXXXX)
relay_pid=""
cleanup() {
  if [[ -n $relay_pid ]] && kill -0 "$relay_pid" 2>/dev/null; then
    kill -KILL "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  if dpkg-query -W -f='${Status}' vq-relay 2>/dev/null | grep -q installed; then
    dpkg --purge vq-relay >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

echo "== build"
deb=$("$repo/scripts/package-relay" --binary "$relay_bin" --out "$scratch/out")
[[ -f $deb ]] || fail "no package at $deb"
[[ $(basename "$deb") =~ ^vq-relay_[0-9][^_]*_$(dpkg --print-architecture)\.deb$ ]] ||
  fail "package named $(basename "$deb")"

echo "== dpkg-deb -I / -c"
info=$(dpkg-deb -I "$deb")
for want in "Package: vq-relay" "Depends: .*libssl3" "Depends: .*adduser"; do
  grep -qE "^ $want" <<<"$info" || fail "control lacks \"$want\": $info"
done
[[ $(dpkg-deb -f "$deb" Version) == $(dpkg-parsechangelog -l "$repo/packaging/vq-relay/debian/changelog" -S Version) ]] ||
  fail "version is not the changelog's"
grep -qx /etc/vq-relay/relay.conf < <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) ||
  fail "relay.conf is not a conffile"
contents=$(dpkg-deb -c "$deb")
for want in "-rwxr-xr-x root/root .* ./usr/bin/vq-relay" \
  "-rw-r--r-- root/root .* ./lib/systemd/system/vq-relay.service" \
  "-rw-r--r-- root/root .* ./etc/vq-relay/relay.conf" \
  "-rw-r--r-- root/root .* ./usr/share/doc/vq-relay/copyright" \
  "-rw-r--r-- root/root .* ./usr/share/doc/vq-relay/changelog.gz"; do
  grep -qE -- "^$want\$" <<<"$contents" || fail "package lacks $want: $contents"
done
if grep -vE ' root/root ' <<<"$contents" | grep -q .; then fail "files not owned by root: $contents"; fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/vq-relay/README |
  grep -q "^## Run a relay for your helpdesk" || fail "the README section is not in the package"
if command -v lintian >/dev/null; then
  echo "== lintian"
  lintian --no-tag-display-limit --suppress-tags no-manual-page "$deb" || fail "lintian"
else
  echo "(lintian is not installed: not run)"
fi

echo "== dpkg -i"
dpkg -i "$deb" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "dpkg -i"; }
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd vq-relay) || fail "no vq-relay user"
((uid < 1000)) || fail "vq-relay is not a system user (uid $uid)"
[[ $shell == /usr/sbin/nologin && $home == "$state" ]] || fail "vq-relay user: home $home, shell $shell"
[[ $(stat -c '%U:%G %a' "$state") == "vq-relay:vq-relay 700" ]] ||
  fail "$state is $(stat -c '%U:%G %a' "$state")"
[[ -x /usr/bin/vq-relay ]] || fail "/usr/bin/vq-relay is not installed"

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze (systemd itself is not running here)"
  systemd-analyze verify "$unit" || fail "systemd-analyze verify"
  # The hardening scored as systemd does; 10 is an unconfined service, "OK" below 4.
  score=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for vq-relay.service: \([0-9.]*\).*/\1/p')
  echo "exposure $score"
  awk -v s="$score" 'BEGIN { exit !(s != "" && s + 0 <= 2.5) }' || fail "exposure $score above 2.5"
else
  echo "(systemd-analyze is not installed: the unit is not verified)"
fi
for want in "User=vq-relay" "StateDirectory=vq-relay" "ProtectSystem=strict" "ProtectHome=yes" \
  "NoNewPrivileges=yes" "PrivateTmp=yes" "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" \
  "AmbientCapabilities=CAP_NET_BIND_SERVICE" "SystemCallFilter=@system-service" "KillSignal=SIGTERM"; do
  grep -qx "$want" "$unit" || fail "unit lacks $want"
done

echo "== the unit's command line, as vq-relay, on loopback"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == *" --config /etc/vq-relay/relay.conf"* ]] || fail "ExecStart is $exec_start"
# The installed settings with the listeners on loopback (port 443 as shipped, which
# only the unit's capability lets the vq-relay user bind; a free one when something
# else holds 443 here) and everything else as the package ships it, the state
# folder included.
port=443
if ss -Hltn 'sport = :443' | grep -q .; then
  echo "(port 443 is taken on this machine: a free port instead, so binding 443 is not shown)"
  port=0
fi
conf=$scratch/conf/relay.conf
mkdir -p "$scratch/conf"
sed -e "s|^  \"listen\": \\[\"0.0.0.0:443\"\\],\$|  \"listen\": [\"127.0.0.1:$port\"],|" \
  -e 's|^  "admin_listen": "127.0.0.1:9443",$|  "admin_listen": "127.0.0.1:0",|' \
  /etc/vq-relay/relay.conf >"$conf"
grep -q "\"listen\": \\[\"127.0.0.1:$port\"\\]" "$conf" && grep -q '"admin_listen": "127.0.0.1:0"' "$conf" ||
  fail "relay.conf has no listen/admin_listen line to point at loopback"
chmod 0755 "$scratch" "$scratch/conf"
chmod 0644 "$conf"
read -r -a argv <<<"${exec_start/\/etc\/vq-relay\/relay.conf/$conf}"
# As the unit runs it: its user, umask, no new privileges, and the capabilities the
# unit names, bounding and ambient ("CAP_NET_BIND_SERVICE" -> "+net_bind_service").
caps() { sed -n "s/^$1=//p" "$unit" | tr ' ' '\n' | sed -n 's/^CAP_\(.*\)/+\L\1/p' | paste -sd, -; }
bounding=$(caps CapabilityBoundingSet)
ambient=$(caps AmbientCapabilities)
(
  umask "$(sed -n 's/^UMask=//p' "$unit")"
  exec setpriv --reuid="$(sed -n 's/^User=//p' "$unit")" --regid="$(sed -n 's/^Group=//p' "$unit")" \
    --init-groups --no-new-privs --bounding-set="-all${bounding:+,$bounding}" \
    --inh-caps="-all${ambient:+,$ambient}" --ambient-caps="-all${ambient:+,$ambient}" -- "${argv[@]}"
) >"$scratch/relay.out" 2>"$scratch/relay.err" &
relay_pid=$!
up_or_gone() { grep -q '^admin_url ' "$scratch/relay.out" || ! kill -0 "$relay_pid" 2>/dev/null; }
wait_for 30 up_or_gone && grep -q '^admin_url ' "$scratch/relay.out" ||
  { cat "$scratch/relay.err"; fail "the installed relay did not come up"; }
# What it printed is what it wrote for scripts; the URL invitations carry is the
# shipped placeholder, the listener's own is in relay.json.
tls_pin=$(sed -n 's/^tls_pin //p' "$scratch/relay.out")
admin_url=$(sed -n 's/^admin_url //p' "$scratch/relay.out")
[[ $(sed -n 's/^relay_url //p' "$scratch/relay.out") == https://relay.example.invalid ]] ||
  fail "relay_url is not the public_url of the settings"
relay_url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["listeners"][0]["url"])' \
  "$state/relay.json")
[[ $(ps -o user= -p "$relay_pid") == vq-relay ]] || fail "the relay does not run as vq-relay"

[[ $(curl -fsSk --max-time 10 "$admin_url/healthz") == ok ]] || fail "/healthz at $admin_url"
hostport=${relay_url#https://}
served=$(openssl s_client -connect "$hostport" -servername localhost -tls1_3 </dev/null 2>/dev/null |
  openssl x509 -outform DER | sha256sum | cut -d' ' -f1)
[[ $served == "$tls_pin" ]] || fail "the relay serves $served, announces $tls_pin"
as_relay() { setpriv --reuid=vq-relay --regid=vq-relay --init-groups -- "$@"; }
pin=$(as_relay /usr/bin/vq-relay pin --config "$conf")
[[ $pin == "$tls_pin" ]] || fail "vq-relay pin says $pin, the relay serves $tls_pin"
# The key and the database: the relay's user only (the certificate and relay.json
# are public, inside a folder that is not).
for f in "$state/key.pem" "$state/relay.db"; do
  [[ $(stat -c '%U %a' "$f") == "vq-relay 600" ]] || fail "$f is $(stat -c '%U %a' "$f")"
done

echo "== an operator and the operator's profile"
token=$(as_relay /usr/bin/vq-relay operator add helpdesk-1 --config "$conf")
printf '%s\n' "$token" | XDG_CONFIG_HOME=$scratch/op "$operator_bin" profile set \
  --relay "$relay_url" --pin "$tls_pin" --token - >/dev/null || fail "profile set"
XDG_CONFIG_HOME=$scratch/op "$operator_bin" sessions | grep -q "no peers" || fail "sessions"

echo "== SIGTERM stops it cleanly"
kill -TERM "$relay_pid"
wait_for 30 bash -c "! kill -0 $relay_pid 2>/dev/null" || fail "the relay did not stop on SIGTERM"
wait "$relay_pid" && rc=0 || rc=$?
relay_pid=""
((rc == 0)) || { cat "$scratch/relay.err"; fail "the relay exited $rc on SIGTERM"; }
[[ ! -e $state/relay.json ]] || fail "relay.json left behind by a clean stop"

echo "== reinstall keeps the admin's settings; remove keeps the state, so the pin survives"
echo '// edited by the admin' >>/etc/vq-relay/relay.conf
dpkg -i "$deb" >"$scratch/reinstall.log" 2>&1 || { cat "$scratch/reinstall.log"; fail "dpkg -i again"; }
tail -1 /etc/vq-relay/relay.conf | grep -qx '// edited by the admin' || fail "reinstalling replaced relay.conf"
dpkg --remove vq-relay >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log"; fail "dpkg --remove"; }
[[ ! -e /usr/bin/vq-relay ]] || fail "/usr/bin/vq-relay outlived the removal"
[[ -f $state/key.pem && -f /etc/vq-relay/relay.conf ]] || fail "the removal took the state or the settings"
getent passwd vq-relay >/dev/null || fail "the removal took the vq-relay user"
dpkg -i "$deb" >"$scratch/reinstall.log" 2>&1 || { cat "$scratch/reinstall.log"; fail "dpkg -i after remove"; }
[[ $(as_relay /usr/bin/vq-relay pin --config "$conf") == "$tls_pin" ]] ||
  fail "the reinstalled relay has another pin"

echo "== purge"
dpkg --purge vq-relay >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; fail "dpkg --purge"; }
! getent passwd vq-relay >/dev/null || fail "the vq-relay user outlived the purge"
! getent group vq-relay >/dev/null || fail "the vq-relay group outlived the purge"
for gone in /usr/bin/vq-relay "$unit" /etc/vq-relay "$state"; do
  [[ ! -e $gone ]] || fail "$gone outlived the purge"
done
echo "PASS"
