# shellcheck shell=bash
# Sourced by the benchmarks that count a server's CPU with what it runs.
#
#   tree_ticks PID   CPU ticks (user and system) of the process, of every process
#                    under it that still runs, and of the children each of them has
#                    reaped. A tree counts the same whether its commands end under
#                    the server itself (sshd reaps its connection's process) or
#                    under a long-lived process of its own: the host's job roots are
#                    reused from one command to the next, so what they reap never
#                    reaches the host's own count of reaped children.

tree_ticks() {
  local todo=("$1") p t total=0 k
  while ((${#todo[@]})); do
    p=${todo[-1]}
    unset 'todo[-1]'
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$p/stat" 2>/dev/null) ||
      continue
    total=$((total + t))
    for k in $(cat /proc/"$p"/task/*/children 2>/dev/null); do todo+=("$k"); done
  done
  echo "$total"
}
