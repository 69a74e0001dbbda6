#!/usr/bin/env bash
# Two builds of the host side by side, in one sitting: for each cipher the OpenSSH
# client offers by default, run.sh (sshd against the host through vq-relay, paired
# rounds) and counts.sh (the host's system calls, futex calls and context switches
# per GiB) for build A and build B, alternating which goes first from one cipher to
# the next. Each run takes the shared benchmark lock by itself and holds it for a
# minute or two, so that other benchmarks can run between them. The output of every
# run goes to OUT (one file per cipher, build and tool), and a summary to stdout.
#   bench/e2e/compare.sh A_BUILD B_BUILD OUT [SIZE_MIB] [EXEC_MIB] [ROUNDS] [CONC_MIB]
# A_BUILD and B_BUILD are release build folders (build/release of two checkouts);
# the tools are this checkout's, so both builds are measured the same way.
# CORES (10-14 by default) are the cores every run is pinned to, LOCK the lock file
# (/tmp/vq-bench.lock).
set -euo pipefail
a=${1:?usage: compare.sh A_BUILD B_BUILD OUT [SIZE_MIB] [EXEC_MIB] [ROUNDS] [CONC_MIB]}
b=${2:?}
out=${3:?}
size_mib=${4:-256}
exec_mib=${5:-512}
rounds=${6:-3}
conc_mib=${7:-16}
cores=${CORES:-10-14}
lock=${LOCK:-/tmp/vq-bench.lock}
here=$(dirname "$0")
mkdir -p "$out"

bins() {  # BUILD -> host relay operator
  echo "$1/bench/e2e/bench_e2e_host" "$1/cmd/vq-relay/vq-relay" "$1/tools/vq-operator/vq-operator"
}
for d in "$a" "$b"; do
  for f in $(bins "$d"); do [[ -x $f ]] || { echo "compare.sh: $f missing" >&2; exit 1; }; done
done

ciphers=(chacha20-poly1305@openssh.com aes128-gcm@openssh.com aes256-gcm@openssh.com aes128-ctr)
i=0
for c in "${ciphers[@]}"; do
  if ((i++ % 2)); then order=(B A); else order=(A B); fi
  for side in "${order[@]}"; do
    d=$a; [[ $side == B ]] && d=$b
    # One hold of the lock for both tools of a build: fewer waits behind other work.
    # shellcheck disable=SC2016,SC2046
    flock "$lock" taskset -c "$cores" bash -c '
      "$1/run.sh" --cipher "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$9" >"${10}.e2e" 2>&1
      "$1/counts.sh" --cipher "$2" "$3" "$4" "$5" "$6" >"${10}.counts" 2>&1' \
      compare "$here" "$c" $(bins "$d") "$size_mib" "$exec_mib" "$rounds" "$conc_mib" "$out/$c.$side"
  done
done

for c in "${ciphers[@]}"; do
  for side in A B; do
    echo "== $c, build $side"
    grep -E '^(OpenSSH client|sftp|exec|16 x|keystroke|host resident)' "$out/$c.$side.e2e" || true
    grep -vE '^host through' "$out/$c.$side.counts" || true
  done
done
