"""Helpers shared by the Python benchmarks of the HTTP API: latency summaries, wrk runs, the
resident memory of a process and file descriptor limits.

Not a benchmark itself; the scripts beside it import it. It also puts the system tests'
framework on the import path.
"""

import re
import resource
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))


# ---- latency ---------------------------------------------------------------------------------

def percentile(values, p):
    """Nearest-rank percentile of values (p in 0..100)."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def summary(ms):
    """{median, p99, max} of a list of milliseconds; None for an empty list."""
    if not ms:
        return None
    return {"median": statistics.median(ms), "p99": percentile(ms, 99), "max": max(ms)}


def timed(call, count):
    """Milliseconds of count sequential calls."""
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        call()
        samples.append((time.perf_counter() - start) * 1000)
    return samples


def ratio(a, b):
    return a / b if b else float("inf")


# ---- wrk ---------------------------------------------------------------------------------------

def run_wrk(url, *, connections, duration, threads=2, timeout_s=10, cpus=None):
    """wrk against url: {rps, requests, non2xx, errors, latency_avg_ms}. The run is bounded by
    duration; the child gets a hard deadline on top. cpus ("1", "0-3") pins wrk to those."""
    argv = (["taskset", "-c", cpus] if cpus else []) + ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", f"--timeout={timeout_s}s",
            url]
    out = subprocess.run(argv, check=True, capture_output=True, text=True,
                         timeout=duration + timeout_s + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    done = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    latency = re.search(r"Latency\s+([0-9.]+)(us|ms|s)\b", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    return {
        "rps": rps,
        "requests": done,
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
        "errors": sum(int(g) for g in errors.groups()) if errors else 0,
        "latency_avg_ms": float(latency.group(1)) * scale[latency.group(2)] if latency else None,
        "output": out,
    }


# ---- processes -----------------------------------------------------------------------------

def pin(pid, cpus):
    """Every thread of process pid to the CPUs cpus ("0", "1-3")."""
    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], check=True,
                   capture_output=True)


def proc_status_kib(pid, key):
    """A "kB" line of /proc/<pid>/status (VmRSS, VmHWM, ...) in KiB; None once the process is
    gone."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


def reset_peak_rss(pid):
    """Resets the process's VmHWM to its current VmRSS (writing 5 to clear_refs); whether the
    kernel allowed it."""
    try:
        Path(f"/proc/{pid}/clear_refs").write_text("5")
        return True
    except OSError:
        return False


class RssSampler:
    """Samples VmRSS of one process every interval seconds on a thread of its own; mark()
    starts a new window and peak() is the highest sample since the last mark."""

    def __init__(self, pid, interval=0.02):
        self.pid = pid
        self.interval = interval
        self._lock = threading.Lock()
        self._peak = 0
        self._last = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            kib = proc_status_kib(self.pid, "VmRSS")
            if kib is not None:
                with self._lock:
                    self._last = kib
                    self._peak = max(self._peak, kib)
            self._stop.wait(self.interval)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)

    def mark(self):
        with self._lock:
            self._peak = self._last

    def peak(self):
        with self._lock:
            return self._peak


def raise_nofile(wanted):
    """Raises the soft RLIMIT_NOFILE of this process (and so of the children it starts later)
    to wanted, or to the hard limit when that is lower; the soft limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft == resource.RLIM_INFINITY or soft >= target:
        return soft
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target
