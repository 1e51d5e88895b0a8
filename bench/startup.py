#!/usr/bin/env python3
"""Start-up time, file syncs and idle memory of the server binary.

Starts the binary N times on a new data directory each (the first start creates and seeds the
database) and N times on one existing data directory (a later start opens it and finds nothing to
do), and measures the time from exec until the first GET /api/health is answered with 200. With
--strace (and strace installed) it also counts the fdatasync and fsync calls of one first and one
later start; the times of those traced starts are not counted. The machine's load average is
printed beside the figures, since the machine may be shared.

    python3 bench/startup.py build/tavrin [runs] [--strace] [--no-background]

--no-background starts the server without its background work (no channel deployed, no queue
worker, scheduler or extension bridge), as TAVRIN_START_BACKGROUND_SERVICES=false does.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HEALTH_REQUEST = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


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


def health_answered(port):
    """True when GET /api/health on the port is answered with status 200."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as conn:
            conn.sendall(HEALTH_REQUEST)
            head = b""
            while b"\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return False
                head += chunk
            return head.split(b"\r\n", 1)[0].split(b" ")[1:2] == [b"200"]
    except OSError:
        return False


def server_env(data_dir, port, background):
    env = {"PATH": "/usr/bin:/bin", "HOME": data_dir, "TAVRIN_DATA_DIR": data_dir,
           "TAVRIN_PORT": str(port)}
    if not background:
        env["TAVRIN_START_BACKGROUND_SERVICES"] = "false"
    return env


def one_start(binary, data_dir, background, measure_rss=False, prefix=()):
    """Seconds from exec to the first answered health check, and the idle RSS when asked."""
    port = free_port()
    started = time.perf_counter()
    proc = subprocess.Popen([*prefix, binary], env=server_env(data_dir, port, background),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = started + 30
        while not health_answered(port):
            if time.perf_counter() > deadline or proc.poll() is not None:
                raise RuntimeError(f"the server did not answer on port {port}")
            time.sleep(0.0005)
        ready = time.perf_counter() - started
        rss = 0
        if measure_rss:
            time.sleep(1.0)
            rss = rss_kib(proc.pid)
        return ready, rss
    finally:
        stop(proc, traced=bool(prefix))


def stop(proc, traced):
    """Ends the server; under strace the server itself, so that strace ends with it."""
    if traced:
        try:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as children:
                for child in children.read().split():
                    os.kill(int(child), 15)
        except OSError:
            proc.terminate()
    else:
        proc.terminate()
    proc.wait(timeout=10)


def sync_calls(binary, data_dir, background):
    """fdatasync and fsync calls of one start, counted by strace, as {name: calls}."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as out:
        one_start(binary, data_dir, background,
                  prefix=("strace", "-f", "-c", "-e", "trace=fdatasync,fsync", "-o", out.name))
        time.sleep(0.2)  # strace writes its summary when the traced process has ended
        counts = {"fdatasync": 0, "fsync": 0}
        for line in out.read().splitlines():
            fields = line.split()
            if fields and fields[-1] in counts:
                counts[fields[-1]] = int(fields[3])  # % time, seconds, usecs/call, calls
        return counts


def describe(label, times):
    ms = [t * 1000 for t in times]
    return (f"{label} over {len(ms)} runs: median {statistics.median(ms):.1f} ms, "
            f"min {min(ms):.1f} ms, max {max(ms):.1f} ms")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = {a for a in sys.argv[1:] if a.startswith("--")}
    binary = args[0] if args else "build/tavrin"
    runs = int(args[1]) if len(args) > 1 else 5
    background = "--no-background" not in flags
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}, "
          f"background work {'on' if background else 'off'}")
    first, later = [], []
    with tempfile.TemporaryDirectory() as root:
        for run in range(runs):
            data_dir = os.path.join(root, f"new-{run}")
            os.mkdir(data_dir)
            ready, rss = one_start(binary, data_dir, background, measure_rss=(run == 0))
            first.append(ready)
            if run == 0:
                first_rss = rss
        existing = os.path.join(root, "new-0")
        for run in range(runs):
            ready, rss = one_start(binary, existing, background, measure_rss=(run == 0))
            later.append(ready)
            if run == 0:
                later_rss = rss
        syncs = None
        if "--strace" in flags and shutil.which("strace"):
            traced = os.path.join(root, "traced")
            os.mkdir(traced)
            syncs = (sync_calls(binary, traced, background), sync_calls(binary, traced, background))
    print(describe("first start (creates and seeds the database)", first) +
          f", idle RSS {first_rss / 1024:.1f} MiB")
    print(describe("later start (opens an existing database)", later) +
          f", idle RSS {later_rss / 1024:.1f} MiB")
    if syncs:
        for label, counts in zip(("first start", "later start"), syncs):
            print(f"{label}: {counts['fdatasync']} fdatasync, {counts['fsync']} fsync")
    elif "--strace" in flags:
        print("sync counts skipped: strace is not installed")
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
