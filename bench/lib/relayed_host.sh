# Sourced by the benchmarks that reach the host through vq-relay: starts the relay,
# mints an invitation for it and starts the host with consent given.
# The caller sets work (a scratch folder), relay_bin, op_bin and host_bin, and an
# array pids that its clean-up kills; these functions add to it.
#
#   relay_start [PORT]   vq-relay on loopback (PORT 0 or none: a free one; its admin
#                        listener on a free one too) with its state in $work/relay; sets
#                        relay_pid and relay_port
#   invite_mint ALIAS    an operator of the relay (its token in $work/op_token, 0600),
#                        an operator key ($work/op_key) and an invitation registered at
#                        the relay, the operator folder $work/op
#   host_start           the host (HOME $work/hosthome, state $work/hoststate, output in
#                        $work/host.out and .err) until the relay reports it ready;
#                        sets host_pid and peer
#   relayed_opts         fills the array relayed (ssh and sftp options for the host via
#                        "vq-operator proxy", the host key pinned) and dest_relayed
#   proxy_timed          after relayed_opts: the proxy runs under a shell that notes
#                        its CPU time when it ends
#   proxy_cpu_take       the CPU seconds of the proxies started since the last call,
#                        once they have all ended

relay_start() {
  local port=${1:-0}
  rm -f "$work/relay/relay.json"
  "$relay_bin" serve --state-dir "$work/relay" --listen "127.0.0.1:$port" \
    --admin-listen 127.0.0.1:0 --quiet >"$work/relay.out" 2>>"$work/relay.err" &
  relay_pid=$!
  pids+=($relay_pid)
  for _ in $(seq 100); do [[ -s "$work/relay/relay.json" ]] && break; sleep 0.1; done
  [[ -s "$work/relay/relay.json" ]] ||
    { echo "the relay did not start:" >&2; cat "$work/relay.err" >&2; return 1; }
  relay_port=$(sed -n 's|^relay_url https://127.0.0.1:\([0-9]*\).*|\1|p' "$work/relay.out")
}

invite_mint() {
  [[ -f "$work/op_key" ]] || ssh-keygen -q -t ed25519 -N "" -C bench -f "$work/op_key"
  if [[ ! -s "$work/op_token" ]]; then
    (umask 077; "$relay_bin" operator add bench --state-dir "$work/relay" >"$work/op_token" \
      2>>"$work/relay.err") || { cat "$work/relay.err" >&2; return 1; }
  fi
  "$op_bin" invite --relay-info "$work/relay/relay.json" --operator-token-file "$work/op_token" \
    --key "$work/op_key.pub" --alias "${1:?alias}" --dir "$work/op" >/dev/null \
    2>"$work/invite.err" || { cat "$work/invite.err" >&2; return 1; }
  peer=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["peer_id"])' \
    "$work/op/operator.json")
}

host_start() {
  mkdir -p "$work/hosthome"
  HOME="$work/hosthome" "$host_bin" "$work/op/invite.json" "$work/hoststate" >"$work/host.out" \
    2>"$work/host.err" &
  host_pid=$!
  pids+=($host_pid)
  for _ in $(seq 400); do grep -q ready "$work/host.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$work/host.out" ||
    { echo "the host did not get ready:" >&2; cat "$work/host.err" >&2; return 1; }
}

relayed_opts() {
  "$op_bin" known-hosts --dir "$work/op" --write "$work/op/kh"
  relayed=(-F none -i "$work/op_key" -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes
           -o HostKeyAlgorithms=ssh-ed25519 -o KexAlgorithms=curve25519-sha256
           -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes
           -o "UserKnownHostsFile=$work/op/kh" -o User=quillan
           -o "ProxyCommand='$op_bin' proxy --dir '$work/op'")
  dest_relayed="vq-$peer"
}

proxy_timed() {
  mkdir -p "$work/proxy-cpu"
  # ssh sends its ProxyCommand a hang-up on the way out; the shell runs its trap only
  # once the proxy has ended, and the proxy itself keeps the default.
  cat >"$work/proxy-timed.sh" <<SH
trap : HUP
: >'$work/proxy-cpu/'\$\$.run
'$op_bin' proxy --dir '$work/op'
times >'$work/proxy-cpu/'\$\$.tmp
mv '$work/proxy-cpu/'\$\$.tmp '$work/proxy-cpu/'\$\$.done
SH
  relayed=("${relayed[@]/#ProxyCommand=*/ProxyCommand=bash $work/proxy-timed.sh}")
}

proxy_cpu_take() {
  local d="$work/proxy-cpu" f left
  for _ in $(seq 500); do
    left=0
    for f in "$d"/*.run; do [[ -e $f && ! -e ${f%.run}.done ]] && left=1; done
    ((left)) || break
    sleep 0.02
  done
  ((left == 0)) || { echo "a proxy did not end" >&2; return 1; }
  # The second line of `times` is the children's user and system time ("1m2.345s").
  for f in "$d"/*.done; do [[ -e $f ]] && sed -n 2p "$f"; done |
    awk '{ for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); s += a[1] * 60 + a[2] } } END { printf "%.3f", s }'
  rm -f "$d"/*
}
