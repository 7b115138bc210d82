#!/usr/bin/env python3
"""Whole-chain load: committed transactions per second of the node against Tendermint's example
kvstore application, both behind the same Tendermint settings.

Not part of CI. Run from the repository root after scripts/setup and scripts/build:

    python3 bench/chain_load.py                  # both runs, 30 s of load each, 16 senders
    python3 bench/chain_load.py --target node --duration 60 --senders 32

Needs build/norvask (or NORVASK_BIN), Tendermint (as the system tests find it) and abci-cli
(ABCI_CLI_BIN, else abci-cli beside the Tendermint binary in the tools folder). Elasticsearch is
NORVASK_TEST_ES_URL when set, else one started for the run with scripts/es-run.

Each run starts a fresh single-validator chain in a temporary folder. For the node, indexing is
on and the schema is created before the load; both applications are served over the socket
transport. Senders post unique ~1 KB document transactions (the same bytes for both
applications; kvstore takes any transaction) to broadcast_tx_sync on 127.0.0.1, in small
JSON-RPC batches, for a bounded time and at most --max-txs in all. The committed count is then
read back from the blocks stored between the height after the warm-up and the height at the end
of the load: the figure is transactions delivered with code 0 per second of block time. The last
line gives the node's figure over kvstore's.
"""

import argparse
import base64
import collections
import itertools
import json
import os
import shutil
import sys
import tempfile
import threading
import time
from datetime import datetime
from pathlib import Path

import requests

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))

from framework import (Elasticsearch, LocalNet, Process, TendermintNode,  # noqa: E402
                       free_port, tendermint_binary, wait_for_port)

MAX_DURATION = 600  # seconds of load per run, whatever the command line says


def abci_cli_binary() -> Path:
    if os.environ.get("ABCI_CLI_BIN"):
        return Path(os.environ["ABCI_CLI_BIN"]).resolve()
    return tendermint_binary().parent / "abci-cli"


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"))


SCHEMA = {"type": "record", "name": "book", "fields": [
    {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
    {"name": "title", "type": "string", "index": {"type": "text"}},
    {"name": "year", "type": "long"}]}


def schema_tx(name: str) -> bytes:
    body = compact({"schema_name": name, "data": SCHEMA})
    return f'{{"type":"schema","creator":"bench","body":{body}}}'.encode()


def doc_tx_maker(schema: str, run: str, size: int):
    def make(n: int) -> bytes:
        doc = {"id": f"{run}-{n}", "title": "", "year": n}
        head = f'{{"type":"doc","creator":"bench","body":{{"schema_name":"{schema}","doc_data":'
        bare = len(head) + len(compact(doc)) + 2
        doc["title"] = "lorem ipsum " * ((size - bare) // 12) + "x" * ((size - bare) % 12)
        return f"{head}{compact(doc)}}}}}".encode()
    return make


def block_time(tm: TendermintNode, height: int) -> float:
    text = tm.rpc("block", height=height)["block"]["header"]["time"]  # RFC 3339, nanoseconds
    whole, _, frac = text.rstrip("Z").partition(".")
    stamp = datetime.fromisoformat(whole + "+00:00").timestamp()
    return stamp + (float("0." + frac) if frac else 0.0)


def committed_between(tm: TendermintNode, low: int, high: int) -> int:
    """Transactions delivered with code 0 in heights low+1 .. high."""
    total = 0
    for h in range(low + 1, high + 1):
        results = tm.rpc("block_results", height=h).get("txs_results") or []
        total += sum(1 for r in results if r.get("code", 0) == 0)
    return total


def load(tm: TendermintNode, make_tx, args) -> dict:
    """Runs the senders; returns what they saw and the measured window."""
    numbers = itertools.count()
    stats = {"admitted": 0, "refused": 0, "rpc_errors": 0}
    error_kinds = collections.Counter()
    lock = threading.Lock()
    start = time.monotonic()
    end = start + min(args.duration, MAX_DURATION)
    url = tm.rpc_url + "/"

    def sender():
        session = requests.Session()
        while time.monotonic() < end:
            batch = [n for n in (next(numbers) for _ in range(args.batch)) if n < args.max_txs]
            if not batch:
                return
            body = [{"jsonrpc": "2.0", "id": n, "method": "broadcast_tx_sync",
                     "params": {"tx": base64.b64encode(make_tx(n)).decode()}} for n in batch]
            try:
                answers = session.post(url, json=body, timeout=30).json()
            except (requests.RequestException, ValueError):
                answers = []
            if isinstance(answers, dict):
                answers = [answers]
            admitted = sum(1 for a in answers if a.get("result", {}).get("code") == 0)
            refused = sum(1 for a in answers if a.get("result", {}).get("code", 0) != 0)
            errors = [str(a["error"].get("data") or a["error"].get("message"))[:60]
                      for a in answers if "error" in a]
            with lock:
                stats["admitted"] += admitted
                stats["refused"] += refused
                stats["rpc_errors"] += len(batch) - admitted - refused
                error_kinds.update(errors or (["no answer"] if not answers else []))
            if admitted + refused < len(batch):
                time.sleep(0.02)  # mempool full: let a block drain it

    threads = [threading.Thread(target=sender, daemon=True) for _ in range(args.senders)]
    for t in threads:
        t.start()
    time.sleep(min(args.warmup, args.duration))
    low = tm.height()
    for t in threads:
        t.join(timeout=max(0.0, end - time.monotonic()) + 60)
    high = tm.height()
    stats["elapsed"] = time.monotonic() - start
    committed = committed_between(tm, low, high)
    seconds = block_time(tm, high) - block_time(tm, low)
    stats.update(low=low, high=high, committed=committed, seconds=seconds,
                 rate=committed / seconds if seconds > 0 else 0.0,
                 error_kinds=error_kinds.most_common(3))
    return stats


def report(name: str, s: dict):
    blocks = s["high"] - s["low"]
    print(f"{name}: {s['rate']:.1f} committed tx/s ({s['committed']} txs in {blocks} blocks, "
          f"{s['seconds']:.1f} s of block time; {s['committed'] / max(blocks, 1):.0f} txs per "
          f"block); senders: {s['admitted']} admitted, {s['refused']} refused by CheckTx, "
          f"{s['rpc_errors']} RPC errors in {s['elapsed']:.1f} s", flush=True)
    for text, count in s["error_kinds"]:
        print(f"  {count} x {text}", flush=True)


def tendermint_settings(tm: TendermintNode, args):
    tm.timeout_commit = args.timeout_commit


def run_node(folder: Path, es_url: str, args) -> dict:
    net = LocalNet(folder / "node", es_url)
    node = net.add_node(transport="socket")
    tendermint_settings(node.tendermint, args)
    try:
        net.start(node)
        tm = node.tendermint
        run = os.urandom(4).hex()
        schema = f"bench{run}"
        result = tm.rpc("broadcast_tx_commit", tx=schema_tx(schema))
        if result["check_tx"].get("code", 0) or result["deliver_tx"].get("code", 0):
            raise RuntimeError(f"schema creation failed: {result}")
        return load(tm, doc_tx_maker(schema, run, args.size), args)
    finally:
        net.stop_all()


def run_kvstore(folder: Path, args) -> dict:
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    app = Process("kvstore", folder / "kvstore",
                  [str(abci_cli_binary()), "kvstore", "--address", address, "--log_level", "error"])
    tm = TendermintNode(folder / "kvstore" / "tendermint", proxy_app=address, abci="socket")
    tendermint_settings(tm, args)
    tm.watch_also = [app]
    try:
        app.start()
        tm.init()
        wait_for_port(port, watch=[app])
        tm.start()
        tm.wait_for_ready()
        return load(tm, doc_tx_maker("bench", os.urandom(4).hex(), args.size), args)
    finally:
        tm.stop(expect=None)
        app.stop(expect=None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target", choices=["both", "node", "kvstore"], default="both")
    parser.add_argument("--duration", type=float, default=30, help="seconds of load per run")
    parser.add_argument("--warmup", type=float, default=5,
                        help="seconds of load before the measured window opens")
    parser.add_argument("--senders", type=int, default=16, help="concurrent sender threads")
    parser.add_argument("--batch", type=int, default=10, help="transactions per RPC request")
    parser.add_argument("--size", type=int, default=1024, help="bytes per transaction")
    parser.add_argument("--max-txs", type=int, default=500_000,
                        help="transactions sent at most per run")
    parser.add_argument("--timeout-commit", default="1s", help="Tendermint's timeout_commit")
    parser.add_argument("--keep", action="store_true", help="keep the run folder")
    args = parser.parse_args()
    if args.duration <= args.warmup:
        parser.error("--duration must be longer than --warmup")

    folder = Path(tempfile.mkdtemp(prefix="norvask-chain-load-"))
    folder.chmod(0o755)
    es = Elasticsearch()
    results = {}
    try:
        print(f"settings: {vars(args)}; folder {folder}", flush=True)
        if args.target in ("both", "node"):
            results["node"] = run_node(folder, es.wait(), args)
            report("node (indexing on)", results["node"])
        if args.target in ("both", "kvstore"):
            results["kvstore"] = run_kvstore(folder, args)
            report("abci-cli kvstore", results["kvstore"])
        if len(results) == 2 and results["kvstore"]["rate"] > 0:
            print(f"ratio node/kvstore: {results['node']['rate'] / results['kvstore']['rate']:.3f}")
    finally:
        es.stop()
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
