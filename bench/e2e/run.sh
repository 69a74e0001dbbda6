#!/usr/bin/env bash
# The same OpenSSH client, in one run, against (a) OpenSSH's sshd started here on a
# loopback port with its own config and host key, and (b) the host through the dev
# relay (ssh -> vq-operator proxy -> relay -> host tunnel): sftp get and put of one
# large file, stdout of a command, and a fresh "ssh ... true". Prints the ratios.
#   bench/e2e/run.sh HOST RELAY OPERATOR [SIZE_MIB] [EXEC_MIB] [ROUNDS]
set -euo pipefail
host_bin=${1:?usage: run.sh HOST RELAY OPERATOR [SIZE_MIB] [EXEC_MIB] [ROUNDS]}
relay_bin=${2:?}
op_bin=${3:?}
size_mib=${4:-512}
exec_mib=${5:-1024}
rounds=${6:-3}
connects=10
[[ -x /usr/sbin/sshd ]] || { echo "run.sh: sshd missing (scripts/setup --bench installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/e2e_bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/local" "$work/remote" "$work/sshd" "$work/hosthome"
head -c "$((size_mib << 20))" /dev/urandom >"$work/local/big.bin"
ssh-keygen -q -t ed25519 -N "" -C bench -f "$work/op_key"

# (a) sshd on a free loopback port. SetEnv SHLVL=1 keeps bash from sourcing the
# user's ~/.bashrc for remote commands (as it does when run by sshd), which would
# otherwise add its start-up to every command of this side only.
ssh-keygen -q -t ed25519 -N "" -f "$work/sshd/host_key"
cp "$work/op_key.pub" "$work/sshd/authorized_keys"
chmod 600 "$work/sshd/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/sshd/config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/sshd/host_key
AuthorizedKeysFile $work/sshd/authorized_keys
PidFile $work/sshd/pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
Subsystem sftp /usr/lib/openssh/sftp-server
SetEnv SHLVL=1
EOF
if [[ ! -d /run/sshd ]]; then  # sshd's privilege separation directory
  if [[ $(id -u) -eq 0 ]]; then mkdir -p /run/sshd; else sudo mkdir -p /run/sshd; fi
fi
/usr/sbin/sshd -D -e -f "$work/sshd/config" 2>"$work/sshd/log" &
pids+=($!)
echo "127.0.0.1 $(cut -d' ' -f1,2 "$work/sshd/host_key.pub")" | sed "s/^127.0.0.1/[127.0.0.1]:$port/" >"$work/sshd/known_hosts"

# (b) the dev relay, an invitation, and the host with consent given.
"$relay_bin" --state-dir "$work/relay" --quiet >"$work/relay.out" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/relay/relay.json" ]] && break; sleep 0.1; done
"$op_bin" invite --relay-info "$work/relay/relay.json" --key "$work/op_key.pub" \
  --alias bench --dir "$work/op" >/dev/null 2>&1
HOME="$work/hosthome" "$host_bin" "$work/op/invite.json" "$work/hoststate" >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
for _ in $(seq 200); do grep -q ready "$work/host.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/host.out" || { echo "run.sh: the host did not get ready" >&2; cat "$work/host.err" >&2; exit 1; }
"$op_bin" known-hosts --dir "$work/op" --write "$work/op/kh"
peer=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["peer_id"])' "$work/op/operator.json")
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "run.sh: sshd did not start:" >&2; cat "$work/sshd/log" >&2; exit 1; }

# One key exchange for both sides: left to choose, sshd takes a post-quantum hybrid
# that the host's library lacks, and its extra cost would count in sshd's connect time.
common=(-F none -i "$work/op_key" -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes
        -o HostKeyAlgorithms=ssh-ed25519 -o KexAlgorithms=curve25519-sha256
        -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes)
direct=("${common[@]}" -o "UserKnownHostsFile=$work/sshd/known_hosts" -o "User=$(id -un)" -P "$port")
relayed=("${common[@]}" -o "UserKnownHostsFile=$work/op/kh" -o User=quillan
         -o "ProxyCommand='$op_bin' proxy --dir '$work/op'")
dest_direct=127.0.0.1
dest_relayed="vq-$peer"

# side NAME -> ssh options and destination (sftp takes -P, ssh -p for the port)
ssh_args() {
  if [[ $1 == sshd ]]; then
    local a=("${direct[@]}"); a=("${a[@]/#-P/-p}"); printf '%s\0' "${a[@]}" "$dest_direct"
  else
    printf '%s\0' "${relayed[@]}" "$dest_relayed"
  fi
}
sftp_args() {
  if [[ $1 == sshd ]]; then printf '%s\0' "${direct[@]}" "$dest_direct"
  else printf '%s\0' "${relayed[@]}" "$dest_relayed"; fi
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

run_sftp() {  # side op -> ms
  local side=$1 op=$2 batch="$work/batch" args
  mapfile -d '' args < <(sftp_args "$side")
  if [[ $op == put ]]; then
    rm -f "$work/remote/big.bin"
    echo "put $work/local/big.bin $work/remote/big.bin" >"$batch"
  else
    rm -f "$work/local/back.bin"
    echo "get $work/remote/big.bin $work/local/back.bin" >"$batch"
  fi
  local s e
  s=$(now_ms)
  timeout 600 sftp -q -b "$batch" "${args[@]}" >/dev/null
  e=$(now_ms)
  if [[ $op == put ]]; then cmp -s "$work/local/big.bin" "$work/remote/big.bin" || { echo "run.sh: $side put differs" >&2; exit 1; }
  else cmp -s "$work/local/big.bin" "$work/local/back.bin" || { echo "run.sh: $side get differs" >&2; exit 1; }; fi
  echo $((e - s))
}
run_exec() {  # side -> ms
  local args n s e
  mapfile -d '' args < <(ssh_args "$1")
  s=$(now_ms)
  n=$(timeout 600 ssh "${args[@]}" "head -c $((exec_mib << 20)) /dev/zero" | wc -c)
  e=$(now_ms)
  [[ $n -eq $((exec_mib << 20)) ]] || { echo "run.sh: $1 exec gave $n bytes" >&2; exit 1; }
  echo $((e - s))
}
run_connect() {  # side -> mean ms of $connects fresh connections
  local args s e
  mapfile -d '' args < <(ssh_args "$1")
  s=$(now_ms)
  for ((i = 0; i < connects; i++)); do timeout 60 ssh "${args[@]}" true; done
  e=$(now_ms)
  echo $(( (e - s) / connects ))
}

declare -A best
for t in put get exec connect; do for side in sshd relay; do best[$side.$t]=999999999; done; done
keep() { (( $3 < best[$1.$2] )) && best[$1.$2]=$3 || true; }
# Rounds alternate the sides so drift of the machine touches both alike; the best
# round of each counts.
for ((r = 1; r <= rounds; r++)); do
  for side in sshd relay; do
    # A failed or stalled run ends the benchmark (set -e) instead of counting.
    v=$(run_sftp "$side" put); keep "$side" put "$v"
    v=$(run_sftp "$side" get); keep "$side" get "$v"
    v=$(run_exec "$side"); keep "$side" exec "$v"
    v=$(run_connect "$side"); keep "$side" connect "$v"
  done
done

mbs() { awk -v b="$1" -v ms="$2" 'BEGIN { printf "%.1f", b / 1e6 / (ms / 1000) }'; }
size=$((size_mib << 20)); esize=$((exec_mib << 20))
echo "OpenSSH client: sshd direct vs host through the dev relay, best of $rounds (cores: $(nproc))"
printf '%-22s %12s %12s %8s\n' test sshd relay ratio
for t in put get; do
  printf '%-22s %9s MB/s %7s MB/s %8s\n' "sftp $t ${size_mib} MiB" "$(mbs $size ${best[sshd.$t]})" \
    "$(mbs $size ${best[relay.$t]})" "$(awk -v a=${best[sshd.$t]} -v b=${best[relay.$t]} 'BEGIN{printf "%.2f", a/b}')"
done
printf '%-22s %9s MB/s %7s MB/s %8s\n' "exec stdout ${exec_mib} MiB" "$(mbs $esize ${best[sshd.exec]})" \
  "$(mbs $esize ${best[relay.exec]})" "$(awk -v a=${best[sshd.exec]} -v b=${best[relay.exec]} 'BEGIN{printf "%.2f", a/b}')"
printf '%-22s %10s ms %10s ms %8s\n' "ssh true (mean of $connects)" "${best[sshd.connect]}" \
  "${best[relay.connect]}" "$(awk -v a=${best[sshd.connect]} -v b=${best[relay.connect]} 'BEGIN{printf "%.2f", b/a}')"
echo "(throughput ratio: relay/sshd speed, goal >= 0.9; connect ratio: relay/sshd time, goal <= 1.1)"
