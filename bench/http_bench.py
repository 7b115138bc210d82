#!/usr/bin/env python3
"""HTTP API throughput with wrk (Debian's package): requests per second and CPU per request of
the node's HTTP server alone, of its chain proxy, and of Tendermint's RPC asked directly.

Not part of CI. Run from the repository root after scripts/setup (which installs wrk) and
scripts/build:

    python3 bench/http_bench.py                    # 10 s per target, 64 connections
    python3 bench/http_bench.py --duration 30 --connections 64

One single-validator chain is started in a temporary folder (indexing off: no Elasticsearch is
needed), then, one after the other and on the same chain:

- "404": GET /v1/put_doc on the API, a route that does not take GET: the server, router and
  middleware (access log, recovery, CORS, metrics) with no handler work;
- "proxy": GET /v1/chain/health on the API, relayed to Tendermint's RPC and back;
- "direct": GET /health on Tendermint's RPC, the same request without the node.

CPU is read from /proc for the node and for Tendermint around each run (user plus system time);
per request it is that time over the requests wrk completed. The last line gives the proxy's
throughput over the direct one.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))

from framework import LocalNet  # noqa: E402
from framework.util import port_open, wait_until  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def run_wrk(url: str, duration: int, connections: int, threads: int) -> tuple[float, int]:
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", url],
                         check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    done = int(re.search(r"(\d+) requests in", out).group(1))
    if "Non-2xx or 3xx responses" in out and "/v1/put_doc" not in url:
        raise RuntimeError(f"{url} answered errors:\n{out}")
    return rps, done


def measure(name, url, pids, args):
    before = {k: cpu_seconds(p) for k, p in pids.items()}
    rps, done = run_wrk(url, args.duration, args.connections, args.threads)
    used = {k: cpu_seconds(p) - before[k] for k, p in pids.items()}
    per_req = "  ".join(f"{k} {used[k] / done * 1e6:7.1f} µs" for k in pids)
    print(f"{name:<7} {rps:10.0f} req/s   CPU per request: {per_req}", flush=True)
    return rps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=10, help="seconds of load per target")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=2, help="wrk threads")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk not found: apt-get install wrk")

    folder = Path(tempfile.mkdtemp(prefix="norvask-http-bench-"))
    net = LocalNet(folder, None)
    try:
        node = net.add_node(index_mode="off")
        net.start(node)
        tm = node.tendermint
        wait_until(lambda: tm.height() >= 1, what="the first block")
        wait_until(lambda: port_open(node.api_port), what="the HTTP API")
        pids = {"node": node.popen.pid, "tendermint": tm.popen.pid}
        print(f"wrk -t{args.threads} -c{args.connections} -d{args.duration}s, {os.cpu_count()} "
              "cores shared by wrk, the node and Tendermint", flush=True)
        measure("404", f"{node.api_url}/v1/put_doc", pids, args)
        proxy = measure("proxy", f"{node.api_url}/v1/chain/health", pids, args)
        direct = measure("direct", f"{tm.rpc_url}/health", pids, args)
        print(f"proxy/direct throughput: {proxy / direct:.2f}")
    finally:
        net.stop_all()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
