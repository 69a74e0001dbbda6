# Sourced by the benchmarks that compare with OpenSSH's sshd: starts one on a free
# loopback port with its own config and host key, accepting the operator key.
# The caller sets work (a scratch folder) and an array pids that its clean-up kills.
#
#   sshd_start   sshd (config, key and log in $work/sshd) accepting $work/op_key (made
#                when missing), once it listens; sets sshd_pid and sshd_port, the
#                arrays direct_ssh and direct_sftp (ssh and sftp options, the host key
#                pinned, the key exchange relayed_opts uses) and dest_direct

sshd_start() {
  [[ -x /usr/sbin/sshd ]] || { echo "sshd missing (scripts/setup --bench installs it)" >&2; return 1; }
  mkdir -p "$work/sshd"
  [[ -f "$work/op_key" ]] || ssh-keygen -q -t ed25519 -N "" -C bench -f "$work/op_key"
  ssh-keygen -q -t ed25519 -N "" -f "$work/sshd/host_key"
  cp "$work/op_key.pub" "$work/sshd/authorized_keys"
  chmod 600 "$work/sshd/authorized_keys"
  sshd_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # SetEnv SHLVL=1 keeps bash from sourcing the user's ~/.bashrc for remote commands
  # (as it does when run by sshd), which would otherwise add its start-up to every
  # command of this side only.
  cat >"$work/sshd/config" <<CFG
Port $sshd_port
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
MaxStartups 64
CFG
  if [[ ! -d /run/sshd ]]; then  # sshd's privilege separation directory
    if [[ $(id -u) -eq 0 ]]; then mkdir -p /run/sshd; else sudo mkdir -p /run/sshd; fi
  fi
  /usr/sbin/sshd -D -e -f "$work/sshd/config" 2>"$work/sshd/log" &
  sshd_pid=$!
  pids+=($sshd_pid)
  echo "[127.0.0.1]:$sshd_port $(cut -d' ' -f1,2 "$work/sshd/host_key.pub")" >"$work/sshd/known_hosts"
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && break; sleep 0.05; done
  (exec 3<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null ||
    { echo "sshd did not start:" >&2; cat "$work/sshd/log" >&2; return 1; }
  # One key exchange for both sides: left to choose, sshd takes a post-quantum hybrid
  # that the host's library lacks, and its extra cost would count against sshd.
  local common=(-F none -i "$work/op_key" -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes
                -o HostKeyAlgorithms=ssh-ed25519 -o KexAlgorithms=curve25519-sha256
                -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes
                -o "UserKnownHostsFile=$work/sshd/known_hosts" -o "User=$(id -un)")
  direct_ssh=("${common[@]}" -p "$sshd_port")
  direct_sftp=("${common[@]}" -P "$sshd_port")
  dest_direct=127.0.0.1
}
