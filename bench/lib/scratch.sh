# shellcheck shell=bash
# Sourced by the benchmarks: a scratch folder and the processes that end with it.
#
#   scratch_start NAME   makes the folder $work (under $TMPDIR) and an empty array pids;
#                        on exit every process in pids is killed and waited for, and
#                        $work is removed (kept, and named, when keep_work is 1)

scratch_start() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  pids=()
  trap scratch_cleanup EXIT
}

scratch_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ ${keep_work:-0} -eq 1 ]]; then
    echo "${0##*/}: files kept in $work"
  else
    rm -rf "$work"
  fi
}
