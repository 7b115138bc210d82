#!/usr/bin/env python3
"""Join time: how long a new node takes to serve a loaded chain when it state-syncs from a
snapshot, against one that replays every block from genesis.

Not part of CI. Run from the repository root after scripts/setup and scripts/build:

    python3 bench/state_sync_bench.py                 # 100,000 documents of 1 KB
    python3 bench/state_sync_bench.py --docs 20000 --keep

A chain of four validators whose genesis chooses the state hash (snapshots every 100 blocks)
is loaded with --docs documents of about --size bytes through validator 0's RPC. Then a fifth
node joins by state sync and, after it is stopped, a sixth replays from genesis (block sync).
Each is timed from its start until its Tendermint has left block sync at the validators'
height: from then on it serves reads and would sign. Both must then agree with the validators
on the app hash and the document count. The last line gives the state-synced join's time over
the replay's. Elasticsearch is not needed: every node runs with the index off.

Every node's Tendermint moves up to --p2p-rate bytes a second on each peer connection (its own
default is 5 MB/s; the joiners fetch snapshot chunks and blocks from the four validators at
once). The validators do not re-check their mempools after each block, which only shortens the
load.
"""

import argparse
import shutil
import sys
import tempfile
import time
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))

from framework import LocalNet  # noqa: E402
from framework.chain import broadcast_commit, bulk_load, doc_tx, info, schema_tx  # noqa: E402
from framework.statesync import (app_hash_at, caught_up, hashed_chain,  # noqa: E402
                                 state_sync_from, wait_for_snapshot)

SCHEMA = {"type": "record", "name": "book", "fields": [
    {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
    {"name": "title", "type": "string", "index": {"type": "text"}}]}


def phases(log: str) -> str:
    """Where a state-synced join spent its time, from its Tendermint's log."""
    marks = {"start": "Starting StateSync service", "offer": "Offering snapshot to ABCI app",
             "restored": "Snapshot restored", "consensus": "SwitchToConsensus"}
    at = {}
    for line in log.splitlines():
        for name, text in marks.items():
            if name not in at and text in line and line.startswith("I["):
                stamp = line[2:line.index("]")].split("|")[1]
                h, m, sec = stamp.split(":")
                at[name] = int(h) * 3600 + int(m) * 60 + float(sec)
    if len(at) < len(marks):
        return "phases: not all found in the log"
    return (f"discovery {at['offer'] - at['start']:.1f} s, "
            f"chunks {at['restored'] - at['offer']:.1f} s, "
            f"block sync to the head {at['consensus'] - at['restored']:.1f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=100_000, help="documents loaded")
    parser.add_argument("--size", type=int, default=1024, help="bytes per document, about")
    parser.add_argument("--p2p-rate", type=int, default=20 << 20,
                        help="p2p send and receive rate of each connection, bytes a second")
    parser.add_argument("--keep", action="store_true", help="keep the run folder")
    args = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="norvask-state-sync-bench-"))
    net = LocalNet(folder, None)
    try:
        validators = hashed_chain(net, 4, index_mode="off", snapshot_interval=100, keep=3,
                                  timeout_commit="500ms")
        rates = {("p2p", "send_rate"): str(args.p2p_rate), ("p2p", "recv_rate"): str(args.p2p_rate)}
        for v in validators:
            v.tendermint.set_config({**rates, ("mempool", "recheck"): "false"})
        net.start_all(validators)
        tm = validators[0].tendermint
        name = f"books{uuid.uuid4().hex[:8]}"
        assert broadcast_commit(tm, schema_tx(name, SCHEMA))["deliver_tx"].get("code", 0) == 0
        filler = "lorem ipsum " * max(0, (args.size - 120) // 12)

        def make(n):
            return doc_tx(name, {"id": f"b{n}", "title": f"{n} {filler}"})
        seconds = bulk_load(tm, make, args.docs, senders=8, batch=100)
        height = tm.height()
        print(f"loaded {args.docs} documents in {seconds:.1f} s, up to height {height}",
              flush=True)
        snapshot = wait_for_snapshot(validators[0], height, timeout=600)
        print(f"snapshot at height {snapshot}", flush=True)

        times = {}
        for way in ("state sync", "replay"):
            joiner = net.add_full_node(validators, index_mode="off")
            joiner.tendermint.set_config(rates)
            if way == "state sync":
                state_sync_from(joiner, validators[:2], tm)
            target = tm.height()
            start = time.monotonic()
            net.start(joiner, timeout=600)
            caught_up(joiner.tendermint, target, timeout=3600, watch=validators)
            times[way] = time.monotonic() - start
            h = joiner.tendermint.height() - 1
            tm.wait_for_height(h + 1, watch=validators)
            same = app_hash_at(tm, h) == app_hash_at(joiner.tendermint, h)
            docs = info(joiner.tendermint)["document"]
            print(f"{way}: serving at height {target} after {times[way]:.1f} s; app hash at "
                  f"{h} {'agrees' if same else 'DIFFERS'}; {docs} documents", flush=True)
            assert same and docs == args.docs
            if way == "state sync":
                print("  " + phases(joiner.tendermint.stdout()), flush=True)
            net.stop(joiner)
        print(f"state sync / replay: {times['state sync'] / times['replay']:.3f}")
    finally:
        try:
            net.stop_all()
        finally:
            if not args.keep:
                shutil.rmtree(folder, ignore_errors=True)
            else:
                print(f"run folder kept: {folder}")


if __name__ == "__main__":
    main()
