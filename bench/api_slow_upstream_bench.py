#!/usr/bin/env python3
"""Latency of the HTTP API's own reads while a slow upstream holds many chain-proxy calls.

Not run in CI. Run from the repository root after scripts/setup and scripts/build:

    python3 bench/api_slow_upstream_bench.py                 # 1,000 held calls, 500 reads each
    python3 bench/api_slow_upstream_bench.py --held 1000 --requests 500 --hold-limit 30

One single-validator chain is started in a temporary folder (indexing off: no Elasticsearch is
needed), with the system tests' relay (framework.relay) between the node and Tendermint: the
node's tendermint_addr is the relay, which passes every request on to Tendermint's RPC at once,
except GET /held, which it holds until released (and then passes on too: Tendermint has no such
route, so what comes back is whatever the node makes of its 404). The run:

1. "idle": the reads below with nothing held;
2. --held connections each send GET /v1/chain/held at once (the file descriptor limit is raised
   for them and for the node); the run waits until the relay has as many as will arrive;
3. "held": while they wait, --requests sequential GET /v1/app_status (the chain counters, which
   the node reads from Tendermint through the relay) and as many GET
   /v1/get_schema?schema_name=x (the store alone) over one keep-alive connection;
4. the relay lets the held calls go, and their answers are counted by HTTP status.

Each read may take --read-timeout seconds; one that takes longer counts as timed out, with the
time-out as its latency (a lower bound, shown as ">="), and each kind of read stops after half of
--hold-limit seconds, the rest counted as not sent: a node whose reads wait behind the held calls
shows as such, and the run stays bounded. Median, 99th percentile and maximum of each read
(aimed at: p99 within 50 ms while held), how many took longer than 50 ms and the answers are
printed, never judged.
"""

import argparse
import collections
import os
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchutil import raise_nofile, summary  # noqa: E402
from framework import LocalNet  # noqa: E402
from framework.relay import Hold, HttpRelay  # noqa: E402
from framework.util import port_open, wait_until  # noqa: E402

MAX_HELD = 5000
SLOW_MS = 50.0


def open_held_calls(port, count, path):
    """count connections, each with one GET of path sent; the sockets."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        socks.append(s)
    return socks


def answer_complete(got):
    """Whether got holds a whole HTTP answer (head and Content-Length body)."""
    head, sep, body = bytes(got).partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value.strip())
    return False  # no length: the end of the connection ends it


def collect_answers(socks, deadline):
    """Reads one answer from each socket, until the deadline at the latest; a Counter of the
    statuses ("200", "503", ..., "no answer")."""
    sel = selectors.DefaultSelector()
    data = {}
    for s in socks:
        s.setblocking(False)
        data[s] = bytearray()
        sel.register(s, selectors.EVENT_READ)
    remaining = len(socks)
    while remaining and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, min(1.0, deadline - time.monotonic()))):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if chunk:
                data[s] += chunk
                if not answer_complete(data[s]):
                    continue
            sel.unregister(s)
            remaining -= 1
    counts = collections.Counter()
    for s, got in data.items():
        line = bytes(got).split(b"\r\n", 1)[0].split(b" ")
        counts[line[1].decode() if len(line) > 1 and got.startswith(b"HTTP/") else "no answer"] += 1
        s.close()
    sel.close()
    return counts


def read_latencies(session, url, count, timeout, budget):
    """Up to count sequential GETs, each given at most timeout seconds, none started after
    budget seconds: {"ms", "outcomes", "timed_out", "not_sent"}. A read that timed out counts
    with its time-out as its latency; outcomes counts what came back (HTTP status and envelope
    code, or the kind of failure)."""
    ms, outcomes, timed_out = [], collections.Counter(), 0
    deadline = time.monotonic() + budget
    for _ in range(count):
        if time.monotonic() >= deadline:
            break
        start = time.perf_counter()
        try:
            r = session.get(url, timeout=timeout)
            try:
                code = r.json().get("code")
            except ValueError:
                code = None
            outcomes[f"HTTP {r.status_code} code {code}"] += 1
        except requests.Timeout:
            outcomes["timed out"] += 1
            timed_out += 1
        except requests.RequestException as exc:
            outcomes[type(exc).__name__] += 1
        ms.append((time.perf_counter() - start) * 1000)
    return {"ms": ms, "outcomes": outcomes, "timed_out": timed_out, "not_sent": count - len(ms)}


def print_row(label, run, timeout):
    s = summary(run["ms"])
    slow = sum(1 for v in run["ms"] if v > SLOW_MS)
    # A percentile that lands on a read that timed out is only a lower bound.
    def shown(v, digits):
        return (">=" if run["timed_out"] and v >= timeout * 1000 * 0.999 else "") + \
            f"{v:.{digits}f}"
    print(f"{label:<40}{shown(s['median'], 2):>10}{shown(s['p99'], 2):>10}"
          f"{shown(s['max'], 1):>11}{slow:>8}{run['timed_out']:>10}{run['not_sent']:>10}",
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--held", type=int, default=1000, help="chain-proxy calls held at once")
    parser.add_argument("--requests", type=int, default=500, help="timed reads of each kind")
    parser.add_argument("--read-timeout", type=float, default=2.0,
                        help="seconds a read may take before it counts as timed out")
    parser.add_argument("--hold-limit", type=float, default=60.0,
                        help="seconds of holding at most; each kind of read gets half of it")
    parser.add_argument("--keep", action="store_true", help="keep the run folder")
    args = parser.parse_args()
    held_count = max(1, min(args.held, MAX_HELD))
    hold_limit = max(2.0, min(args.hold_limit, 600.0))
    read_timeout = max(0.1, min(args.read_timeout, hold_limit))

    # The held calls and the node's side of them need descriptors; the limit is inherited by
    # the node, started below.
    limit = raise_nofile(3 * held_count + 1024)
    folder = Path(tempfile.mkdtemp(prefix="norvask-slow-upstream-bench-"))
    net = LocalNet(folder, None)
    relay = None
    socks = []
    try:
        node = net.add_node(index_mode="off")
        tm = node.tendermint
        relay = HttpRelay(tm.rpc_url, lambda request: Hold() if request.path == "/held" else None,
                          upstream_slots=128).start()
        let_go_at = []

        def let_go():
            # Nothing is held from now on, then what is held goes on.
            relay.rule = lambda request: None
            relay.release()
            let_go_at.append(time.monotonic())
        node.config["tendermint"]["tendermint_addr"] = relay.url
        net.start(node)
        wait_until(lambda: tm.height() >= 1, watch=[node, tm], what="the first block")
        wait_until(lambda: port_open(node.api_port), watch=[node, tm], what="the HTTP API")
        reads = [(path, node.api_url + path)
                 for path in ("/v1/app_status", "/v1/get_schema?schema_name=x")]
        reads = [(f"GET {path}", url) for path, url in reads]
        first = requests.get(reads[0][1], timeout=10)
        if first.status_code != 200 or first.json().get("code") != 0:
            raise RuntimeError(f"app_status failed before the load: {first.text[:300]}")

        print(f"file descriptor limit {limit}; {os.cpu_count()} cores shared by the node, "
              "Tendermint, the relay and this client", flush=True)
        session = requests.Session()
        budget = hold_limit / 2
        for _, url in reads:  # warm the connection and the node's paths
            read_latencies(session, url, 50, read_timeout, budget)
        idle = {label: read_latencies(session, url, args.requests, read_timeout, budget)
                for label, url in reads}

        started = time.monotonic()
        socks = open_held_calls(node.api_port, held_count, "/v1/chain/held")
        opened_in = time.monotonic() - started
        # A safety net: the reads below end within the hold limit by themselves.
        release_timer = threading.Timer(hold_limit + 10, let_go)
        release_timer.daemon = True
        release_timer.start()
        # Wait for all of them, or for as many as the node passes on: none new for 3 s.
        settle_deadline = time.monotonic() + 15.0
        seen, since = -1, time.monotonic()
        while relay.held < held_count and time.monotonic() < settle_deadline:
            node.check_alive()
            if relay.held != seen:
                seen, since = relay.held, time.monotonic()
            elif time.monotonic() - since >= 3.0:
                break
            time.sleep(0.05)
        reached = relay.held
        loaded = {label: read_latencies(session, url, args.requests, read_timeout, budget)
                  for label, url in reads}
        still_held = relay.held
        reads_done = time.monotonic() - started
        held_throughout = not let_go_at
        release_timer.cancel()
        let_go()
        answers = collect_answers(socks, time.monotonic() + 60)
        socks = []

        print(f"\n{held_count} GET /v1/chain/held opened in {opened_in:.1f} s; {reached} reached "
              f"the relay before the reads began, {still_held} were held there when they ended "
              f"({reads_done:.1f} s after opening"
              f"{'' if held_throughout else '; let go early by the safety net'})")
        print(f"\n{args.requests} sequential reads of each kind, one keep-alive connection, "
              f"{read_timeout:g} s time-out, {budget:g} s for each kind at most")
        print(f"{'':<40}{'median ms':>10}{'p99 ms':>10}{'max ms':>11}{'>50ms':>8}"
              f"{'timed out':>10}{'not sent':>10}")
        for state, runs in (("idle", idle), ("held", loaded)):
            for label, _ in reads:
                print_row(f"{label:<33} {state}", runs[label], read_timeout)
        for state, runs in (("idle", idle), ("held", loaded)):
            for label, _ in reads:
                outcomes = runs[label]["outcomes"]
                outcomes = ", ".join(f"{n} x {k}" for k, n in sorted(outcomes.items()))
                print(f"answers {label} {state}: {outcomes}")
        p99 = [summary(loaded[label]["ms"])["p99"] for label, _ in reads]
        p99 = [(">=" if v >= read_timeout * 1000 * 0.999 else "") + f"{v:.2f}" for v in p99]
        print(f"p99 while held: app_status {p99[0]} ms, get_schema {p99[1]} ms "
              f"(aim <= {SLOW_MS:.0f} ms)")
        print("held calls answered: " +
              ", ".join(f"{n} x {k}" for k, n in sorted(answers.items())), flush=True)
    finally:
        for s in socks:
            s.close()
        try:
            net.stop_all()
        finally:
            if relay is not None:
                relay.stop()
            if not args.keep:
                shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
