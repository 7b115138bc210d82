#!/usr/bin/env python3
"""Search latency through the node beside the same search sent straight to Elasticsearch, and
the throughput of schema reads.

Not part of CI. Run from the repository root after scripts/setup and scripts/build, with
Elasticsearch running (scripts/es-run) and wrk installed (scripts/setup installs it):

    python3 bench/search_bench.py                      # 10,000 documents, 500 searches each way
    python3 bench/search_bench.py --docs 10000 --searches 1000 --duration 10

One single-validator chain is started in a temporary folder, a schema of books is created and
the corpus is written through Tendermint in batches. Then, one request at a time over one
keep-alive connection:

- "node": GET /v1/search (keyword over the title, facets of two fields, page of 10), which goes
  HTTP -> envelope -> Tendermint abci_query -> the node's Query -> Elasticsearch and back;
- "direct": the request body the node sends, POSTed to Elasticsearch's _search.

Median and 99th percentile of each; the ratio of the medians is the figure. Last, wrk measures
GET /v1/get_schema, a read from the node's store, in requests per second.
"""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))

from framework import LocalNet  # noqa: E402
from framework.chain import broadcast_sync, doc_tx, schema_tx  # noqa: E402
from framework.util import wait_until  # noqa: E402

WORDS = ("sea", "mountain", "river", "forest", "city", "night", "storm", "garden", "winter",
         "glass", "stone", "fire", "salt", "iron", "paper", "silver")
GENRES = ("sf", "classic", "poetry", "crime", "essay", "travel", "history")


def schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "genre", "type": "string", "index": {"type": "keyword"}},
        {"name": "year", "type": "int", "index": {"type": "integer"}}]}


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def timed(call, count):
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        call()
        samples.append((time.perf_counter() - start) * 1000)
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=10000)
    parser.add_argument("--searches", type=int, default=500, help="timed searches each way")
    parser.add_argument("--duration", type=int, default=10, help="seconds of wrk load")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--es", default=os.environ.get("NORVASK_ES_URL", "http://127.0.0.1:9200"))
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk not found: apt-get install wrk")

    folder = Path(tempfile.mkdtemp(prefix="norvask-search-bench-"))
    net = LocalNet(folder, args.es)
    try:
        node = net.add_node()
        net.start(node)
        tm = node.tendermint
        name = f"benchbooks{os.getpid()}"
        broadcast_sync(tm, schema_tx(name, schema(name)))
        wait_until(lambda: requests.get(f"{node.api_url}/v1/get_schema",
                                        params={"schema_name": name}).json()["code"] == 0,
                   timeout=60, what="the schema")

        rng = random.Random(7)
        started = time.monotonic()
        batch = []
        for i in range(args.docs):
            title = " ".join(rng.choice(WORDS) for _ in range(4))
            batch.append(doc_tx(name, {"id": f"d{i}", "title": title,
                                       "genre": rng.choice(GENRES), "year": 1900 + i % 120}))
            if len(batch) == 200 or i == args.docs - 1:
                broadcast_sync(tm, *batch)
                batch = []

        def indexed():
            r = requests.get(f"{args.es}/{name}/_count").json()
            print(f"\r{r.get('count', 0)} of {args.docs} documents indexed", end="",
                  file=sys.stderr, flush=True)
            return r.get("count") == args.docs
        wait_until(indexed, timeout=1800, interval=1.0, what="the corpus indexed")
        print(f"\nloaded {args.docs} documents in {time.monotonic() - started:.1f} s",
              file=sys.stderr)

        params = {"index": name, "query": "sea storm", "query_field": "title",
                  "aggs_field": ["genre", "year"], "limit": 10}
        body = {"query": {"multi_match": {"query": "sea storm", "fields": ["title"]}},
                "highlight": {"pre_tags": ["<span>"], "post_tags": ["</span>"],
                              "fields": {"*": {}}},
                "from": 0, "size": 10,
                "aggregations": {f: {"terms": {"field": f, "size": 5}} for f in ("genre", "year")}}
        node_session, es_session = requests.Session(), requests.Session()

        def via_node():
            r = node_session.get(f"{node.api_url}/v1/search", params=params)
            assert r.json()["code"] == 0, r.text

        def direct():
            r = es_session.post(f"{args.es}/{name}/_search", data=json.dumps(body),
                                headers={"Content-Type": "application/json"})
            assert r.status_code == 200, r.text

        for call in (via_node, direct):
            timed(call, 50)  # warm caches and connections
        node_ms, direct_ms = timed(via_node, args.searches), timed(direct, args.searches)
        for label, ms in (("node", node_ms), ("direct", direct_ms)):
            print(f"{label:<7} median {statistics.median(ms):7.2f} ms   "
                  f"p99 {percentile(ms, 99):7.2f} ms", flush=True)
        print(f"ratio   median {statistics.median(node_ms) / statistics.median(direct_ms):.2f}   "
              f"p99 {percentile(node_ms, 99) / percentile(direct_ms, 99):.2f}", flush=True)

        url = f"{node.api_url}/v1/get_schema?schema_name={name}"
        out = subprocess.run(["wrk", "-t2", f"-c{args.connections}", f"-d{args.duration}s", url],
                             check=True, capture_output=True, text=True).stdout
        if "Non-2xx or 3xx responses" in out:
            raise RuntimeError(f"get_schema answered errors:\n{out}")
        rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
        print(f"get_schema {rps:10.0f} req/s", flush=True)
        requests.delete(f"{args.es}/{name}")
    finally:
        net.stop_all()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
