#!/usr/bin/env bash
# What the bytes of one session cost vq-relay and the operator's proxy
# ("vq-operator proxy", ssh's ProxyCommand): the OpenSSH client sends a file to the
# host (`cat > FILE`) and reads it back (`cat FILE`) through proxy -> relay -> host.
# Each round runs both directions, the one that goes first alternating; every
# transfer is compared byte for byte with the file (cmp, which runs at twice the rate
# of the transfer here, where a SHA-256 of the stream capped the download at its own
# rate). Prints, per direction, the median and range of the rounds: MB/s, and CPU
# seconds per GiB of the relay, the proxy and the host with the commands it ran.
# Wants a quiet machine; about 1 minute with defaults.
#   bench/relay/run.sh HOST RELAY OPERATOR [SIZE_MIB] [ROUNDS]
set -euo pipefail
host_bin=${1:?usage: run.sh HOST RELAY OPERATOR [SIZE_MIB] [ROUNDS]}
relay_bin=${2:?}
op_bin=${3:?}
size_mib=${4:-1024}
rounds=${5:-5}
# shellcheck source=../lib/scratch.sh
source "$(dirname "$0")/../lib/scratch.sh"
# shellcheck source=../lib/relayed_host.sh
source "$(dirname "$0")/../lib/relayed_host.sh"

scratch_start relay_bench
head -c "$((size_mib << 20))" /dev/urandom >"$work/data.bin"

relay_start
invite_mint bench
host_start
relayed_opts
proxy_timed

clk=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# The host's whole tree: its commands (cat) count as its, also where a job root that
# the host keeps has reaped them.
# shellcheck source=../lib/cputree.sh
source "$(dirname "$0")/../lib/cputree.sh"
now_ns() { date +%s%N; }

declare -A mbs relay proxy host
bytes=$((size_mib << 20))
gib=$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')
run() {  # DIRECTION ROUND
  local d=$1 r=$2 same=0 s e r0 h0 p
  rm -f "$work/up.bin"
  r0=$(cpu_ticks "$relay_pid"); h0=$(tree_ticks "$host_pid")
  s=$(now_ns)
  if [[ $d == up ]]; then
    timeout 600 ssh "${relayed[@]}" "$dest_relayed" "cat > '$work/up.bin'" <"$work/data.bin"
    e=$(now_ns)
    cmp -s "$work/up.bin" "$work/data.bin" && same=1
  else
    timeout 600 ssh "${relayed[@]}" "$dest_relayed" "cat '$work/data.bin'" |
      cmp -s - "$work/data.bin" && same=1
    e=$(now_ns)
  fi
  ((same)) || { echo "run.sh: $d round $r: the data arrived changed" >&2; exit 1; }
  sleep 0.3  # the host reaps the command
  p=$(proxy_cpu_take)
  mbs[$d.$r]=$(awk -v b="$bytes" -v ns=$((e - s)) 'BEGIN { printf "%.0f", b / 1e6 / (ns / 1e9) }')
  relay[$d.$r]=$(awk -v t=$(( $(cpu_ticks "$relay_pid") - r0 )) -v c="$clk" -v g="$gib" 'BEGIN { printf "%.2f", t / c / g }')
  host[$d.$r]=$(awk -v t=$(( $(tree_ticks "$host_pid") - h0 )) -v c="$clk" -v g="$gib" 'BEGIN { printf "%.2f", t / c / g }')
  proxy[$d.$r]=$(awk -v s="$p" -v g="$gib" 'BEGIN { printf "%.2f", s / g }')
}
for ((r = 1; r <= rounds; r++)); do
  if (( r % 2 )); then order=(up down); else order=(down up); fi
  for d in "${order[@]}"; do run "$d" "$r"; done
done

# spread NAME DIR -> "median (min-max)" over the rounds
spread() {
  local -n a=$1; local r
  for ((r = 1; r <= rounds; r++)); do echo "${a[$2.$r]}"; done | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s (%s-%s)", m, v[1], v[NR] }'
}
echo "ssh -> vq-operator proxy -> vq-relay -> host, ${size_mib} MiB each way, median (range) of $rounds rounds (cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-6s %-20s %-20s %-20s %s\n' "" "MB/s" "relay cpu s/GiB" "proxy cpu s/GiB" "host cpu s/GiB"
for d in up down; do
  printf '%-6s %-20s %-20s %-20s %s\n' "$d" "$(spread mbs $d)" "$(spread relay $d)" "$(spread proxy $d)" "$(spread host $d)"
done
echo "(up: ssh ... 'cat > FILE' < FILE; down: ssh ... 'cat FILE'; the relay decrypts and"
echo " re-encrypts every byte once, the proxy once, next to the ssh client's own cipher; the"
echo " host's figure takes in the cat it runs)"
