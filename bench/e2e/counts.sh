#!/usr/bin/env bash
# What the host spends in the kernel per GiB through vq-relay: the OpenSSH client's
# sftp put and get of one file and the stdout of a command, each counted on the
# host process with its threads (and the command it runs, which perf follows) by
# perf stat: system calls, futex calls, context switches and CPU time, per GiB,
# and the host's peak resident memory over the three. One run of each, a minute or
# less with defaults; the counters cost little, so the wall time is not the point.
#   bench/e2e/counts.sh [--cipher NAME] HOST RELAY OPERATOR [SIZE_MIB]
set -euo pipefail
cipher=
if [[ ${1:-} == --cipher ]]; then cipher=${2:?--cipher NAME}; shift 2; fi
host_bin=${1:?usage: counts.sh [--cipher NAME] HOST RELAY OPERATOR [SIZE_MIB]}
relay_bin=${2:?}
op_bin=${3:?}
size_mib=${4:-512}
command -v perf >/dev/null || { echo "counts.sh: perf missing (scripts/setup --bench installs it)" >&2; exit 1; }
# shellcheck source=../lib/scratch.sh
source "$(dirname "$0")/../lib/scratch.sh"
# shellcheck source=../lib/relayed_host.sh
source "$(dirname "$0")/../lib/relayed_host.sh"

scratch_start e2e_counts
mkdir -p "$work/local" "$work/remote"
head -c "$((size_mib << 20))" /dev/urandom >"$work/local/big.bin"
relay_start
invite_mint bench
host_start
relayed_opts
if [[ -n $cipher ]]; then relayed+=(-c "$cipher"); fi
echo 5 >"/proc/$host_pid/clear_refs"

op_put() {
  echo "put $work/local/big.bin $work/remote/big.bin" >"$work/batch"
  timeout 600 sftp -q -b "$work/batch" "${relayed[@]}" "$dest_relayed" >/dev/null
}
op_get() {
  rm -f "$work/local/back.bin"
  echo "get $work/remote/big.bin $work/local/back.bin" >"$work/batch"
  timeout 600 sftp -q -b "$work/batch" "${relayed[@]}" "$dest_relayed" >/dev/null
  cmp -s "$work/local/big.bin" "$work/local/back.bin" || { echo "counts.sh: get differs" >&2; exit 1; }
}
op_exec() {
  local n
  n=$(timeout 600 ssh "${relayed[@]}" "$dest_relayed" "head -c $((size_mib << 20)) /dev/zero" | wc -c)
  [[ $n -eq $((size_mib << 20)) ]] || { echo "counts.sh: exec gave $n bytes" >&2; exit 1; }
}

# count OP -> "syscalls futex ctxsw cpu_s" per GiB, perf attached to the host meanwhile
count() {
  local out="$work/perf.$1" pid
  perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches,task-clock \
    -p "$host_pid" -o "$out" &
  pid=$!
  sleep 0.5  # attached before the work starts
  "op_$1"
  kill -INT "$pid"
  wait "$pid" || true
  awk -F, -v gib="$(awk -v m="$size_mib" 'BEGIN { print m / 1024 }')" '
    $3 == "raw_syscalls:sys_enter" { s = $1 } $3 == "syscalls:sys_enter_futex" { f = $1 }
    $3 == "context-switches" { c = $1 } $3 == "task-clock" { t = $1 }
    END { printf "%.1fk %.1fk %.1fk %.2f\n", s / gib / 1000, f / gib / 1000, c / gib / 1000, t / 1000 / gib }' "$out"
}

echo "host through vq-relay, per GiB of $size_mib MiB (cipher: ${cipher:-as the client chooses}; load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-5s %10s %8s %9s %8s\n' work syscalls futex ctx-sw "cpu s"
for op in put get exec; do
  read -r s f c t <<<"$(count "$op")"
  printf '%-5s %10s %8s %9s %8s\n' "$op" "$s" "$f" "$c" "$t"
done
echo "host peak resident MB: $(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$host_pid/status")"
