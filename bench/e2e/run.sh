#!/usr/bin/env bash
# The same OpenSSH client, in one run, against (a) OpenSSH's sshd started here on a
# loopback port with its own config and host key, and (b) the host through vq-relay
# (ssh -> vq-operator proxy -> relay -> host tunnel): sftp get and put of one
# large file, stdout of a command, a fresh "ssh ... true", and 16 concurrent gets.
# Rounds are paired and alternate which side goes first; it prints each side's median
# and spread, the median of the paired ratios, the CPU each side spent per GiB and
# the host's resident memory, its peak in each round and after it. Wants a quiet
# machine; about 5 minutes with defaults. --cipher NAME makes both sides use that
# cipher (what ssh -c takes); the client's own choice by default.
#   bench/e2e/run.sh [--cipher NAME] HOST RELAY OPERATOR [SIZE_MIB] [EXEC_MIB] [ROUNDS] [CONC_MIB]
set -euo pipefail
cipher=
if [[ ${1:-} == --cipher ]]; then cipher=${2:?--cipher NAME}; shift 2; fi
host_bin=${1:?usage: run.sh [--cipher NAME] HOST RELAY OPERATOR [SIZE_MIB] [EXEC_MIB] [ROUNDS] [CONC_MIB]}
relay_bin=${2:?}
op_bin=${3:?}
size_mib=${4:-512}
exec_mib=${5:-1024}
rounds=${6:-5}
conc_mib=${7:-256}
conc=16
connects=10
# shellcheck source=../lib/scratch.sh
source "$(dirname "$0")/../lib/scratch.sh"
# shellcheck source=../lib/relayed_host.sh
source "$(dirname "$0")/../lib/relayed_host.sh"
# shellcheck source=../lib/sshd.sh
source "$(dirname "$0")/../lib/sshd.sh"

scratch_start e2e_bench
mkdir -p "$work/local" "$work/remote"
head -c "$((size_mib << 20))" /dev/urandom >"$work/local/big.bin"
# (a) sshd on a free loopback port, (b) vq-relay, an invitation, and the host
# with consent given; the proxies note their CPU time.
sshd_start
relay_start
invite_mint bench
host_start
relayed_opts
proxy_timed
if [[ -n $cipher ]]; then
  direct_ssh+=(-c "$cipher"); direct_sftp+=(-c "$cipher"); relayed+=(-c "$cipher")
fi

# side NAME -> ssh options and destination (sftp takes -P, ssh -p for the port)
ssh_args() {
  if [[ $1 == sshd ]]; then
    printf '%s\0' "${direct_ssh[@]}" "$dest_direct"
  else
    printf '%s\0' "${relayed[@]}" "$dest_relayed"
  fi
}
sftp_args() {
  if [[ $1 == sshd ]]; then printf '%s\0' "${direct_sftp[@]}" "$dest_direct"
  else printf '%s\0' "${relayed[@]}" "$dest_relayed"; fi
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# ran_ok WHAT RC LIMIT_S: ends the benchmark when a client run under timeout failed,
# saying whether it ran out of time
ran_ok() {
  (( $2 == 0 )) && return 0
  if (( $2 == 124 )); then echo "run.sh: $1 timed out after $3 s" >&2
  else echo "run.sh: $1 failed (exit status $2)" >&2; fi
  exit 1
}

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
  local s e rc=0
  s=$(now_ms)
  timeout 600 sftp -q -b "$batch" "${args[@]}" >/dev/null || rc=$?
  e=$(now_ms)
  ran_ok "$side sftp $op" "$rc" 600
  if [[ $op == put ]]; then cmp -s "$work/local/big.bin" "$work/remote/big.bin" || { echo "run.sh: $side put differs" >&2; exit 1; }
  else cmp -s "$work/local/big.bin" "$work/local/back.bin" || { echo "run.sh: $side get differs" >&2; exit 1; }; fi
  echo $((e - s))
}
run_exec() {  # side -> ms
  local args n s e
  mapfile -d '' args < <(ssh_args "$1")
  s=$(now_ms)
  n=$(timeout 600 ssh "${args[@]}" "head -c $((exec_mib << 20)) /dev/zero" | wc -c; exit "${PIPESTATUS[0]}") || ran_ok "$1 exec" $? 600
  e=$(now_ms)
  [[ $n -eq $((exec_mib << 20)) ]] || { echo "run.sh: $1 exec gave $n bytes" >&2; exit 1; }
  echo $((e - s))
}
run_connect() {  # side -> mean ms of $connects fresh connections
  local args s e
  mapfile -d '' args < <(ssh_args "$1")
  s=$(now_ms)
  for ((i = 0; i < connects; i++)); do timeout 60 ssh "${args[@]}" true || ran_ok "$1 ssh true" $? 60; done
  e=$(now_ms)
  echo $(( (e - s) / connects ))
}

# CPU of a process with the children it has reaped (the relay), and of a server's
# whole tree (sshd reaps the process it forks for each connection, which reaps the
# shell or sftp-server; the host's commands end under job roots that it keeps).
clk=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$1/stat"; }
# shellcheck source=../lib/cputree.sh
source "$(dirname "$0")/../lib/cputree.sh"
rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
hwm_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
# Starts the peak over again from what is resident now.
hwm_reset() { echo 5 >"/proc/$1/clear_refs"; }

declare -A ms cpu relay_cpu proxy_cpu
# measure SIDE TEST ROUND CMD...: wall time and the CPU of the serving side, the
# relay and the proxies
measure() {
  local side=$1 t=$2 r=$3; shift 3
  local c0 rc0 v
  c0=$(tree_ticks "$([[ $side == sshd ]] && echo "$sshd_pid" || echo "$host_pid")")
  rc0=$(cpu_ticks "$relay_pid")
  v=$("$@")
  sleep 0.3  # sshd reaps its connection's process
  proxy_cpu[$side.$t.$r]=$(proxy_cpu_take | awk -v clk="$clk" '{ printf "%d", $1 * clk }')
  ms[$side.$t.$r]=$v
  cpu[$side.$t.$r]=$(( $(tree_ticks "$([[ $side == sshd ]] && echo "$sshd_pid" || echo "$host_pid")") - c0 ))
  relay_cpu[$side.$t.$r]=$(( $(cpu_ticks "$relay_pid") - rc0 ))
}

run_conc() {  # side -> ms for $conc concurrent gets of one $conc_mib MiB file
  local side=$1 args s e i rc getters=()
  mapfile -d '' args < <(sftp_args "$side")
  s=$(now_ms)
  for ((i = 0; i < conc; i++)); do
    echo "get $work/remote/conc.bin $work/local/conc.$i" >"$work/cbatch.$i"
    timeout 600 sftp -q -b "$work/cbatch.$i" "${args[@]}" >/dev/null &
    getters+=($!)
  done
  for ((i = 0; i < conc; i++)); do
    rc=0
    wait "${getters[i]}" || rc=$?
    ran_ok "$side concurrent get $i" "$rc" 600
  done
  e=$(now_ms)
  for ((i = 0; i < conc; i++)); do
    cmp -s "$work/remote/conc.bin" "$work/local/conc.$i" || { echo "run.sh: $side concurrent get $i differs" >&2; exit 1; }
    rm -f "$work/local/conc.$i"
  done
  echo $((e - s))
}
head -c "$((conc_mib << 20))" /dev/urandom >"$work/remote/conc.bin"

# echo_run SIDE LOADED -> "p50 p99" in ms of keystroke echo in a terminal, while gets
# of $echo_mib MiB follow each other on another channel of the same connection when
# LOADED is 1 (one ControlMaster connection carries both)
echo_mib=1024
echo_keys=3000
echo_run() {
  local side=$1 loaded=$2 sock="$work/cm.$1" args sargs master i getter=0 v
  mapfile -d '' args < <(ssh_args "$side")
  mapfile -d '' sargs < <(sftp_args "$side")
  rm -f "$sock" "$work/echo.stop"
  # Its output goes nowhere: it must not hold the output of this function's caller.
  ssh "${args[@]:0:${#args[@]}-1}" -o ControlMaster=yes -o "ControlPath=$sock" -N "${args[-1]}" \
    </dev/null >/dev/null 2>&1 &
  master=$!
  pids+=($master)
  for ((i = 0; i < 200; i++)); do [[ -S $sock ]] && break; sleep 0.05; done
  [[ -S $sock ]] || { echo "run.sh: $side control master did not start" >&2; exit 1; }
  if ((loaded)); then
    echo "get $work/remote/echo.bin /dev/null" >"$work/ebatch"
    : >"$work/echo.gets.$side"
    (while [[ ! -e $work/echo.stop ]]; do
       s=$(now_ms)
       timeout 600 sftp -q -o "ControlPath=$sock" -b "$work/ebatch" "${sargs[@]}" >/dev/null || exit 1
       echo $(( $(now_ms) - s )) >>"$work/echo.gets.$side"
     done) &
    getter=$!
    sleep 0.5  # the first get under way
  fi
  v=$(timeout 120 python3 "$(dirname "$0")/echo_latency.py" "$echo_keys" ssh -tt \
        "${args[@]:0:${#args[@]}-1}" -o "ControlPath=$sock" "${args[-1]}") ||
    { echo "run.sh: $side keystroke echo failed" >&2; exit 1; }
  touch "$work/echo.stop"
  if ((getter)); then wait "$getter" || { echo "run.sh: $side get beside the terminal failed" >&2; exit 1; }; fi
  kill "$master" 2>/dev/null || true
  wait "$master" 2>/dev/null || true
  echo "$v"
}

rss_idle=$(rss_mb "$host_pid")
rss_after=()
rss_peak=()
# Rounds are paired: both sides run each test in every round, and the side that goes
# first alternates, so drift of the machine touches both alike.
for ((r = 1; r <= rounds; r++)); do
  if (( r % 2 )); then order=(sshd relay); else order=(relay sshd); fi
  hwm_reset "$host_pid"
  for side in "${order[@]}"; do
    # A failed or stalled run ends the benchmark (set -e) instead of counting.
    measure "$side" put "$r" run_sftp "$side" put
    measure "$side" get "$r" run_sftp "$side" get
    measure "$side" exec "$r" run_exec "$side"
    measure "$side" connect "$r" run_connect "$side"
    measure "$side" conc "$r" run_conc "$side"
  done
  rss_peak+=("$(hwm_mb "$host_pid")")
  rss_after+=("$(rss_mb "$host_pid")")
done

# Keystroke echo, alone and beside a bulk transfer on the same connection.
head -c "$((echo_mib << 20))" /dev/urandom >"$work/remote/echo.bin"
declare -A echo_ms
for side in sshd relay; do
  echo_ms[$side.idle]=$(echo_run "$side" 0)
  echo_ms[$side.get]=$(echo_run "$side" 1)
done

# stats TEST SIDE -> "median min max" of the rounds' wall times
stats() {
  local r; for ((r = 1; r <= rounds; r++)); do echo "${ms[$2.$1.$r]}"; done |
    sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}
# ratio TEST -> median and range of sshd/relay time per round (relay speed over sshd's)
ratio() {
  local r; for ((r = 1; r <= rounds; r++)); do awk -v a="${ms[sshd.$1.$r]}" -v b="${ms[relay.$1.$r]}" 'BEGIN { print a / b }'; done |
    sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}
# cpu_gib TEST SIDE BYTES [relay|proxy] -> median CPU seconds per GiB
cpu_gib() {
  local r; for ((r = 1; r <= rounds; r++)); do
    case ${4:-} in
      relay) echo "${relay_cpu[$2.$1.$r]}" ;;
      proxy) echo "${proxy_cpu[$2.$1.$r]}" ;;
      *) echo "${cpu[$2.$1.$r]}" ;;
    esac
  done | sort -n | awk -v clk="$clk" -v b="$3" '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m / clk / (b / 1073741824) }'
}
mbs() { awk -v b="$1" -v ms="$2" 'BEGIN { printf "%.0f", b / 1e6 / (ms / 1000) }'; }
row() {  # TEST LABEL BYTES
  local s d
  read -r sm slo shi <<<"$(stats "$1" sshd)"
  read -r rm rlo rhi <<<"$(stats "$1" relay)"
  printf '%-24s %5s MB/s (%s-%s) %5s MB/s (%s-%s)  %-17s cpu s/GiB: sshd %s host %s relay %s proxy %s\n' "$2" \
    "$(mbs "$3" "$sm")" "$(mbs "$3" "$shi")" "$(mbs "$3" "$slo")" \
    "$(mbs "$3" "$rm")" "$(mbs "$3" "$rhi")" "$(mbs "$3" "$rlo")" "$(ratio "$1")" \
    "$(cpu_gib "$1" sshd "$3")" "$(cpu_gib "$1" relay "$3")" "$(cpu_gib "$1" relay "$3" relay)" \
    "$(cpu_gib "$1" relay "$3" proxy)"
}
size=$((size_mib << 20)); esize=$((exec_mib << 20)); csize=$(( (conc_mib << 20) * conc ))
echo "OpenSSH client: sshd direct vs host through vq-relay, median (range) of $rounds paired rounds (cipher: ${cipher:-as the client chooses}; cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-24s %-22s %-22s %-17s %s\n' test sshd relay "ratio (range)" ""
row put "sftp put ${size_mib} MiB" "$size"
row get "sftp get ${size_mib} MiB" "$size"
row exec "exec stdout ${exec_mib} MiB" "$esize"
row conc "${conc} x get ${conc_mib} MiB" "$csize"
read -r sm slo shi <<<"$(stats connect sshd)"
read -r rm rlo rhi <<<"$(stats connect relay)"
printf '%-24s %8s ms (%s-%s) %8s ms (%s-%s)\n' "ssh true (mean of $connects)" "$sm" "$slo" "$shi" "$rm" "$rlo" "$rhi"
# gets_mbs SIDE -> MB/s of the median get beside the terminal
gets_mbs() {
  sort -n "$work/echo.gets.$1" | awk -v b="$((echo_mib << 20))" '{ v[NR] = $1 } END { printf "%.0f", b / 1e6 / (v[int((NR + 1) / 2)] / 1000) }'
}
printf 'keystroke echo p50/p99 ms: idle sshd %s relay %s; beside %s MiB gets on the same connection sshd %s relay %s (the gets at %s and %s MB/s)\n' \
  "${echo_ms[sshd.idle]/ //}" "${echo_ms[relay.idle]/ //}" "$echo_mib" "${echo_ms[sshd.get]/ //}" "${echo_ms[relay.get]/ //}" \
  "$(gets_mbs sshd)" "$(gets_mbs relay)"
echo "host resident MB: idle $rss_idle; each round's peak ${rss_peak[*]}; after each round ${rss_after[*]}"
echo "(ratio: sshd time / relay time per round, goal >= 1.0, 0.9 for concurrent; cpu: median per GiB,"
echo " sshd's whole tree, the host's whole tree, vq-relay, the operator's proxies. sshd forks,"
echo " re-executes itself and starts the user's login shell for every connection, while the host"
echo " already runs with its tunnel to the relay up: ssh true compares different work.)"
