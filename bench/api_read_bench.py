#!/usr/bin/env python3
"""Reads through the HTTP API against what they wrap: a search through the node against the same
search sent straight to Elasticsearch, the chain proxy against Tendermint's own RPC, and the
throughput of schema reads.

Not run in CI. Run from the repository root after scripts/setup (which installs wrk) and
scripts/build:

    python3 bench/api_read_bench.py                    # 5,000 documents, 1,000 searches each way
    python3 bench/api_read_bench.py --docs 5000 --searches 2000 --duration 10

Elasticsearch is NORVASK_TEST_ES_URL when set, else one started for the run with scripts/es-run.
One single-validator chain is started in a temporary folder, a schema of books is created and
the corpus is written through Tendermint in batches. Then:

1. search, one keep-alive client per side, one request at a time, the two sides alternating:
   "node" is GET /v1/search (keyword over the title, facets of two fields, page of 10), which
   goes HTTP -> envelope -> the node's query handler in process -> Elasticsearch and back;
   "direct" is the request body the node sends, POSTed to Elasticsearch's _search. Median and
   99th percentile of each and the ratios node/direct (aimed at: median at most 1.2, p99 at most
   1.5).
2. chain proxy, wrk with 32 connections: GET /v1/chain/status on the node against GET /status on
   Tendermint's RPC; the ratio of the throughputs proxy/direct (aimed at: at least 0.8). Run
   twice: first with every process free to use every core, where the node's own work is taken
   from Tendermint's share of the CPU (on two cores the proxy, which relays each request over a
   second connection, costs about what Tendermint's own answer costs); then, on machines with at
   least two cores, with Tendermint pinned to the first core and the node and wrk to the
   others, so that Tendermint has the same CPU in both runs and the ratio shows what the proxy
   itself takes from the throughput of what it wraps.
3. schema reads, wrk with 64 connections: GET /v1/get_schema, a read from the node's store, in
   requests per second.

The figures are printed, never judged: the script fails only when a request does.
"""

import argparse
import json
import os
import random
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchutil import pin, ratio, run_wrk, summary, timed  # noqa: E402
from framework import Elasticsearch, LocalNet  # noqa: E402
from framework.chain import broadcast_sync, doc_tx, schema_tx  # noqa: E402
from framework.util import wait_until  # noqa: E402

WORDS = ("sea", "mountain", "river", "forest", "city", "night", "storm", "garden", "winter",
         "glass", "stone", "fire", "salt", "iron", "paper", "silver")
GENRES = ("sf", "classic", "poetry", "crime", "essay", "travel", "history")
MAX_DURATION = 120  # seconds of wrk load per target, whatever the command line says


def schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "genre", "type": "string", "index": {"type": "keyword"}},
        {"name": "year", "type": "int", "index": {"type": "integer"}}]}


def load_corpus(node, es_url, name, count):
    tm = node.tendermint
    broadcast_sync(tm, schema_tx(name, schema(name)))
    wait_until(lambda: requests.get(f"{node.api_url}/v1/get_schema", params={"schema_name": name},
                                    timeout=10).json()["code"] == 0,
               timeout=60, watch=[node, tm], what="the schema")
    rng = random.Random(7)
    started = time.monotonic()
    batch = []
    for i in range(count):
        title = " ".join(rng.choice(WORDS) for _ in range(4))
        batch.append(doc_tx(name, {"id": f"d{i}", "title": title, "genre": rng.choice(GENRES),
                                   "year": 1900 + i % 120}))
        if len(batch) == 200 or i == count - 1:
            answers = broadcast_sync(tm, *batch)
            refused = [a for a in answers if a.get("code", 0) != 0]
            if refused:
                raise RuntimeError(f"CheckTx refused {len(refused)} documents: {refused[0]}")
            batch = []

    def indexed():
        found = requests.get(f"{es_url}/{name}/_count", timeout=10).json().get("count", 0)
        print(f"\r{found} of {count} documents indexed", end="", file=sys.stderr, flush=True)
        return found == count
    wait_until(indexed, timeout=1800, interval=1.0, watch=[node, tm], what="the corpus indexed")
    print(f"\nloaded {count} documents in {time.monotonic() - started:.1f} s", file=sys.stderr)


def search_latency(node, es_url, name, count):
    params = {"index": name, "query": "sea storm", "query_field": "title",
              "aggs_field": ["genre", "year"], "limit": 10}
    body = json.dumps({
        "query": {"multi_match": {"query": "sea storm", "fields": ["title"]}},
        "highlight": {"pre_tags": ["<span>"], "post_tags": ["</span>"], "fields": {"*": {}}},
        "from": 0, "size": 10,
        "aggregations": {f: {"terms": {"field": f, "size": 5}} for f in ("genre", "year")}})
    node_session, es_session = requests.Session(), requests.Session()
    search_url, direct_url = f"{node.api_url}/v1/search", f"{es_url}/{name}/_search"
    headers = {"Content-Type": "application/json"}

    def via_node():
        r = node_session.get(search_url, params=params, timeout=30)
        if r.status_code != 200 or r.json().get("code") != 0:
            raise RuntimeError(f"search through the node failed: {r.status_code} {r.text[:300]}")
        return r

    def direct():
        r = es_session.post(direct_url, data=body, headers=headers, timeout=30)
        if r.status_code != 200:
            raise RuntimeError(f"search in Elasticsearch failed: {r.status_code} {r.text[:300]}")
        return r

    for _ in range(100):  # warm caches and connections
        via_node()
        direct()
    node_ms, direct_ms = [], []
    for _ in range(count):  # alternating, so that both sides see the same conditions
        node_ms += timed(via_node, 1)
        direct_ms += timed(direct, 1)
    hits = direct().json()["hits"]["total"]["value"]
    found = re.search(r'total_results\\?"\s*:\s*(\d+)', via_node().text)
    node_hits = int(found.group(1)) if found else None
    if node_hits != hits:
        raise RuntimeError(f"the two searches differ: {node_hits} hits through the node, "
                           f"{hits} in Elasticsearch")
    return summary(node_ms), summary(direct_ms), hits


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=5000)
    parser.add_argument("--searches", type=int, default=1000, help="timed searches each way")
    parser.add_argument("--duration", type=int, default=10, help="seconds of each wrk run")
    parser.add_argument("--proxy-connections", type=int, default=32)
    parser.add_argument("--schema-connections", type=int, default=64)
    parser.add_argument("--keep", action="store_true", help="keep the run folder")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk not found: scripts/setup installs it")
    duration = max(1, min(args.duration, MAX_DURATION))

    folder = Path(tempfile.mkdtemp(prefix="norvask-api-read-bench-"))
    es = Elasticsearch()
    es.start_async()
    net = None
    try:
        es_url = es.wait()
        net = LocalNet(folder, es_url)
        node = net.add_node()
        net.start(node)
        tm = node.tendermint
        name = f"readbench{os.getpid()}"
        load_corpus(node, es_url, name, args.docs)

        node_s, direct_s, hits = search_latency(node, es_url, name, args.searches)
        print(f"\nsearch, {args.searches} sequential requests each way over one keep-alive "
              f"connection ({args.docs} documents, {hits} hits)")
        print(f"{'':<22}{'median ms':>12}{'p99 ms':>12}{'max ms':>12}")
        for label, s in (("GET /v1/search", node_s), ("Elasticsearch _search", direct_s)):
            print(f"{label:<22}{s['median']:>12.2f}{s['p99']:>12.2f}{s['max']:>12.2f}")
        print(f"ratio node/direct: median {ratio(node_s['median'], direct_s['median']):.2f} "
              f"(aim <= 1.2)   p99 {ratio(node_s['p99'], direct_s['p99']):.2f} (aim <= 1.5)",
              flush=True)

        c = args.proxy_connections
        cores = os.cpu_count() or 1
        layouts = [(f"{cores} cores shared by wrk, the node and Tendermint", None)]
        if cores >= 2:
            rest = "core 1" if cores == 2 else f"cores 1-{cores - 1}"
            layouts.append((f"Tendermint pinned to core 0, the node and wrk to {rest}",
                            f"1-{cores - 1}"))
        for layout, others in layouts:
            if others:
                pin(tm.popen.pid, "0")
                pin(node.popen.pid, others)
            print(f"\nchain proxy, wrk -t2 -c{c} -d{duration}s ({layout})")
            print(f"{'':<22}{'req/s':>12}{'avg ms':>12}{'non-2xx':>12}{'errors':>12}")
            runs = {}
            for label, url in (("GET /v1/chain/status", f"{node.api_url}/v1/chain/status"),
                               ("Tendermint /status", f"{tm.rpc_url}/status")):
                w = runs[label] = run_wrk(url, connections=c, duration=duration, cpus=others)
                avg = f"{w['latency_avg_ms']:.2f}" if w["latency_avg_ms"] is not None else "-"
                print(f"{label:<22}{w['rps']:>12.0f}{avg:>12}{w['non2xx']:>12}{w['errors']:>12}",
                      flush=True)
            proxied, direct = runs["GET /v1/chain/status"]["rps"], runs["Tendermint /status"]["rps"]
            print(f"ratio proxy/direct throughput: {ratio(proxied, direct):.2f} (aim >= 0.8)")
        if len(layouts) > 1:
            pin(tm.popen.pid, f"0-{cores - 1}")
            pin(node.popen.pid, f"0-{cores - 1}")

        c = args.schema_connections
        w = run_wrk(f"{node.api_url}/v1/get_schema?schema_name={name}", connections=c,
                    duration=duration)
        avg = f"{w['latency_avg_ms']:.2f}" if w["latency_avg_ms"] is not None else "-"
        print(f"\nschema reads, wrk -t2 -c{c} -d{duration}s")
        print(f"{'':<22}{'req/s':>12}{'avg ms':>12}{'non-2xx':>12}{'errors':>12}")
        print(f"{'GET /v1/get_schema':<22}{w['rps']:>12.0f}{avg:>12}{w['non2xx']:>12}"
              f"{w['errors']:>12}", flush=True)
        requests.delete(f"{es_url}/{name}", timeout=30)
    finally:
        try:
            if net is not None:
                net.stop_all()
        finally:
            es.stop()
            if not args.keep:
                shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
