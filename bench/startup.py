#!/usr/bin/env python3
"""Start-up time and idle memory of the server binary.

Starts the binary N times on a fresh data directory (the first start creates and seeds the
database; later starts open an existing one), measures the time from exec until the port accepts a
TCP connection, and reads the resident set size once the server is idle.

    python3 bench/startup.py build/tavrin [runs]
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_start(binary, data_dir):
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": data_dir, "TAVRIN_DATA_DIR": data_dir,
           "TAVRIN_PORT": str(port), "TAVRIN_START_BACKGROUND_SERVICES": "false"}
    started = time.perf_counter()
    proc = subprocess.Popen([binary], env=env, stderr=subprocess.DEVNULL)
    try:
        deadline = started + 30
        while time.perf_counter() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    break
            except OSError:
                time.sleep(0.001)
        ready = time.perf_counter() - started
        time.sleep(1.0)
        return ready, rss_kib(proc.pid)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/tavrin"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as data_dir:
        first, first_rss = one_start(binary, data_dir)
        later = [one_start(binary, data_dir) for _ in range(runs)]
    print(f"first start (creates and seeds the database): {first * 1000:.1f} ms, "
          f"idle RSS {first_rss / 1024:.1f} MiB")
    times = [t for t, _ in later]
    print(f"later starts over {runs} runs: median {statistics.median(times) * 1000:.1f} ms, "
          f"min {min(times) * 1000:.1f} ms, idle RSS {statistics.median(r for _, r in later) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
