# shellcheck shell=bash
# Sourced by the benchmarks: a scratch folder and the processes that end with it.
#
#   scratch_start NAME   makes the folder $work (under $TMPDIR) and an empty array pids;
#                        on exit every process in pids gets SIGTERM, SIGKILL if it has
#                        not ended 5 s later, and is waited for; $work is removed (kept,
#                        and named, when keep_work is 1)

scratch_start() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  pids=()
  trap scratch_cleanup EXIT
}

# Running, not ended and waiting to be reaped (kill -0 still finds those).
scratch_alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

scratch_cleanup() {
  local p left i
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # A process stuck on its way out must not hold the run forever.
  for ((i = 0; i < 50; i++)); do
    left=0
    for p in "${pids[@]}"; do scratch_alive "$p" && left=1; done
    ((left)) || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do
    if scratch_alive "$p"; then
      echo "${0##*/}: process $p did not end on SIGTERM, killed" >&2
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ ${keep_work:-0} -eq 1 ]]; then
    echo "${0##*/}: files kept in $work"
  else
    rm -rf "$work"
  fi
}
