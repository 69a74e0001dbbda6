#!/usr/bin/env python3
"""Keystroke echo through a terminal of an SSH connection: sends one byte at a time
and waits for it to come back, N times, and prints the median and the 99th
percentile in milliseconds.

  echo_latency.py N SSH_ARGV...

SSH_ARGV runs `ssh -tt` to the terminal (a ControlMaster's path among its options
when another channel of the same connection is to carry a transfer meanwhile). On
the far side `head -c N` in raw mode echoes each byte as it arrives, so what is
timed is the way there and back through the server and the terminal, not a line
discipline's local echo.
"""
import os
import select
import subprocess
import sys
import time

BOUND_S = 30  # only a stuck terminal reaches it


def read_until(fd, want, deadline):
    got = b""
    while want not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            raise SystemExit(f"echo_latency: no {want!r} within {BOUND_S} s (got {got[-200:]!r})")
        r, _, _ = select.select([fd], [], [], left)
        if r:
            chunk = os.read(fd, 65536)
            if not chunk:
                raise SystemExit("echo_latency: the terminal ended")
            got += chunk
    return got


def main():
    n = int(sys.argv[1])
    proc = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, bufsize=0)
    out = proc.stdout.fileno()
    try:
        # The marker is split in the command line, so that the line's own echo does
        # not match it.
        proc.stdin.write(b"stty raw -echo; echo EC''HO-READY; dd bs=1 count=%d status=none; stty sane\n" % n)
        read_until(out, b"ECHO-READY", time.monotonic() + BOUND_S)
        times = []
        for _ in range(n):
            t0 = time.perf_counter()
            proc.stdin.write(b"x")
            read_until(out, b"x", time.monotonic() + BOUND_S)
            times.append(time.perf_counter() - t0)
        times.sort()
        p50 = times[len(times) // 2] * 1000
        p99 = times[min(len(times) - 1, (len(times) * 99) // 100)] * 1000
        print(f"{p50:.3f} {p99:.3f}")
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
