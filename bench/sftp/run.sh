#!/usr/bin/env bash
# get and put of one large file through OpenSSH's sftp client, against OpenSSH's own
# sftp-server and against ours, in the same run and under the same conditions (same
# client, same files, no SSH transport: "sftp -D" talks to each server over a local
# socket). Rounds are paired and alternate which server goes first; it prints each
# server's median throughput and CPU with their spread, and the median and range of
# the paired ratios.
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

declare -A ms_of cpu_of
# The server that goes first alternates from round to round, so drift of the
# machine touches both alike.
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(openssh ours); else order=(ours openssh); fi
  for op in put get; do
    for name in "${order[@]}"; do
      read -r ms cpu < <(run "$name" "$op")
      ms_of[$name.$op.$r]=$ms
      cpu_of[$name.$op.$r]=$cpu
      if [[ $op == get ]] && ! cmp -s "$work/local/big.bin" "$work/local/back.bin"; then
        echo "run.sh: $name get returned different bytes" >&2; exit 1
      fi
      if [[ $op == put ]] && ! cmp -s "$work/local/big.bin" "$work/home/big.bin"; then
        echo "run.sh: $name put stored different bytes" >&2; exit 1
      fi
    done
  done
done

# spread [DECIMALS] -> "median (min-max)" of the numbers on stdin
spread() {
  sort -g | awk -v d="${1:-2}" '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; f = "%." d "f"; printf f " (" f "-" f ")", m, v[1], v[NR] }'
}
echo "sftp ${size_mib} MiB through sftp -D, median (range) of $rounds paired rounds (cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-5s %-8s %-26s %s\n' op server "MB/s" "server CPU s"
for op in put get; do
  for name in openssh ours; do
    printf '%-5s %-8s %-26s %s\n' "$op" "$name" \
      "$(for ((r = 1; r <= rounds; r++)); do awk -v b="$bytes" -v ms="${ms_of[$name.$op.$r]}" 'BEGIN { print b / 1e6 / (ms / 1000) }'; done | spread 0)" \
      "$(for ((r = 1; r <= rounds; r++)); do echo "${cpu_of[$name.$op.$r]}"; done | spread)"
  done
  printf '%-5s ratio openssh time / ours: %s\n' "$op" \
    "$(for ((r = 1; r <= rounds; r++)); do awk -v a="${ms_of[openssh.$op.$r]}" -v b="${ms_of[ours.$op.$r]}" 'BEGIN { print a / b }'; done | spread)"
done
