#!/usr/bin/env bash
# get and put of one large file through OpenSSH's sftp client, against OpenSSH's own
# sftp-server and against ours, in the same run and under the same conditions (same
# client, same files, no SSH transport: "sftp -D" talks to each server over a local
# socket), printing throughput, the CPU each server used, and the ratio.
#   bench/sftp/run.sh SFTP_STDIO [SIZE_MIB] [ROUNDS]
set -euo pipefail
ours=${1:?usage: run.sh SFTP_STDIO [SIZE_MIB] [ROUNDS]}
size_mib=${2:-512}
rounds=${3:-3}
openssh=/usr/lib/openssh/sftp-server
[[ -x "$openssh" ]] || { echo "run.sh: $openssh missing (scripts/setup --bench installs it)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "run.sh: /usr/bin/time missing (scripts/setup --bench installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sftp_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/local"
head -c "$((size_mib << 20))" /dev/urandom >"$work/local/big.bin"
bytes=$((size_mib << 20))

server_cmd() {  # name -> the -D command, with the server's CPU time written to $work/cpu
  local t="/usr/bin/time -f %U+%S -o $work/cpu"
  case $1 in
    openssh) echo "$t $openssh -d $work/home" ;;
    ours) echo "$t $ours $work/home" ;;
  esac
}

# run NAME OP: prints "seconds server_cpu_seconds"
run() {
  local name=$1 op=$2 batch="$work/batch"
  if [[ $op == put ]]; then
    rm -f "$work/home/big.bin"
    echo "put $work/local/big.bin big.bin" >"$batch"
  else
    rm -f "$work/local/back.bin"
    echo "get big.bin $work/local/back.bin" >"$batch"
  fi
  local start end
  start=$(date +%s%N)
  sftp -q -D "$(server_cmd "$name")" -b "$batch" >/dev/null
  end=$(date +%s%N)
  local cpu
  cpu=$(tail -n1 "$work/cpu" | awk -F+ '{ printf "%.2f", $1 + $2 }')
  echo "$(( (end - start) / 1000000 )) $cpu"
}

declare -A best_ms best_cpu
for op in put get; do
  for name in openssh ours; do best_ms[$name.$op]=999999999; done
done
# Rounds alternate the servers, so drift of the machine touches both alike; the
# best round of each counts.
for ((r = 1; r <= rounds; r++)); do
  for op in put get; do
    for name in openssh ours; do
      read -r ms cpu < <(run "$name" "$op")
      if ((ms < best_ms[$name.$op])); then
        best_ms[$name.$op]=$ms
        best_cpu[$name.$op]=$cpu
      fi
      if [[ $op == get ]] && ! cmp -s "$work/local/big.bin" "$work/local/back.bin"; then
        echo "run.sh: $name get returned different bytes" >&2; exit 1
      fi
      if [[ $op == put ]] && ! cmp -s "$work/local/big.bin" "$work/home/big.bin"; then
        echo "run.sh: $name put stored different bytes" >&2; exit 1
      fi
    done
  done
done

echo "sftp ${size_mib} MiB through sftp -D, best of $rounds (cores: $(nproc))"
printf '%-5s %-8s %10s %12s\n' op server "MB/s" "server CPU s"
for op in put get; do
  for name in openssh ours; do
    ms=${best_ms[$name.$op]}
    printf '%-5s %-8s %10s %12s\n' "$op" "$name" \
      "$(awk -v b="$bytes" -v ms="$ms" 'BEGIN { printf "%.1f", b / 1e6 / (ms / 1000) }')" \
      "${best_cpu[$name.$op]}"
  done
  awk -v op="$op" -v a="${best_ms[openssh.$op]}" -v b="${best_ms[ours.$op]}" \
    'BEGIN { printf "%-5s ratio ours/openssh: %.2fx\n", op, a / b }'
done
