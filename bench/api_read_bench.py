#!/usr/bin/env python3
"""Reads through the HTTP API against what they wrap: a search through the node against the same
search sent straight to Elasticsearch, the chain proxy against Tendermint's own RPC, and the
throughput of schema reads.

Not run in CI. Run from the repository root after scripts/setup (which installs wrk) and
scripts/build:

    python3 bench/api_read_bench.py                    # 5,000 documents, 1,000 searches each way
    python3 bench/api_read_bench.py --docs 5000 --searches 2000 --duration 10
    python3 bench/api_read_bench.py --only cheap-under-load --heavy-docs 300 --heavy-clients 6

Elasticsearch is NORVASK_TEST_ES_URL when set, else one started for the run with scripts/es-run.
One single-validator chain is started in a temporary folder, a schema of books is created and
the corpus is written through Tendermint in batches. Then the sections below run in order;
--only names those to run (search, proxy, schema-reads, cheap-under-load; all by default):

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
4. cheap reads under heavy searches: a second schema (a keyword field, a text field) holds
   --heavy-docs documents of about 8 KB of text each, written through Tendermint the same way.
   One keep-alive client sends --cheap-reads sequential requests, GET /v1/get_schema and
   GET /v1/list_schema alternating (reads from the node's store, answered on the HTTP event
   loop): median, 99th percentile and max, first alone, then while --heavy-clients clients loop
   heavy searches, each its own keep-alive connection, round robin over three shapes: a
   complex search with 1,024 term filters of 2 KB values, a search for a page of 10,000 hits
   with their highlights (every document), and get_docs of every id. The node keeps its default
   search_concurrency (8 at once, the rest wait up to search_queue_timeout). The heavy clients
   run in a child process, so that their own work never holds up the timing client; the row
   under load also counts the heavy searches answered and those answered 503 (busy) while the
   cheap reads were timed (aimed at: p99 under 50 ms while the heavy searches run).

The books corpus is loaded only for the sections that read it (search and schema-reads).

The figures are printed, never judged: the script fails only when a request does.
"""

import argparse
import json
import multiprocessing
import os
import queue
import random
import re
import shutil
import sys
import tempfile
import threading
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
# One broadcast request carries at most this many transactions and this many bytes of them:
# base64 makes them a third larger, and Tendermint's RPC refuses bodies over 1 MB.
BATCH_TXS = 200
BATCH_BYTES = 600_000
SECTIONS = ("search", "proxy", "schema-reads", "cheap-under-load")
HEAVY_TIMEOUT = 120  # seconds a heavy search may take before the run fails


def schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "genre", "type": "string", "index": {"type": "keyword"}},
        {"name": "year", "type": "int", "index": {"type": "integer"}}]}


def books(count):
    rng = random.Random(7)
    for i in range(count):
        title = " ".join(rng.choice(WORDS) for _ in range(4))
        yield {"id": f"d{i}", "title": title, "genre": rng.choice(GENRES), "year": 1900 + i % 120}


def load_corpus(node, es_url, name, data, docs, count):
    """Creates schema name (data), writes the count documents of docs through Tendermint in
    batches and waits until Elasticsearch holds them all."""
    tm = node.tendermint
    broadcast_sync(tm, schema_tx(name, data))
    wait_until(lambda: requests.get(f"{node.api_url}/v1/get_schema", params={"schema_name": name},
                                    timeout=10).json()["code"] == 0,
               timeout=60, watch=[node, tm], what="the schema")
    started = time.monotonic()
    batch, size = [], 0

    def send():
        answers = broadcast_sync(tm, *batch)
        refused = [a for a in answers if a.get("code", 0) != 0]
        if refused:
            raise RuntimeError(f"CheckTx refused {len(refused)} documents: {refused[0]}")

    for doc in docs:
        tx = doc_tx(name, doc)
        if batch and (len(batch) == BATCH_TXS or size + len(tx) > BATCH_BYTES):
            send()
            batch, size = [], 0
        batch.append(tx)
        size += len(tx)
    if batch:
        send()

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


def heavy_schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "tag", "type": "string", "index": {"type": "keyword"}},
        {"name": "body", "type": "string", "index": {"type": "text"}}]}


def heavy_docs(count):
    """About 8 KB of text each in which "sea" recurs, so that every hit carries long
    highlights."""
    for i in range(count):
        body = " ".join(WORDS[(i + k) % len(WORDS)] for k in range(1600))
        yield {"id": f"h{i:05d}", "tag": f"t{i % 8}", "body": body}


def many_filters(name, count, value_size):
    """A complex search with count term filters spread over 8 fields, each value value_size
    long."""
    return {"index": name, "query": "sea", "query_field": ["body"], "limit": 10,
            "filters": [{"type": "term", "field": f"tag{i % 8}",
                         "value": f"{i:06d}".ljust(value_size, "x")} for i in range(count)]}


def heavy_searches(api_url, name, docs):
    """The heavy shapes: (label, method, url, query parameters, JSON body, whether the answer
    holds every document)."""
    ids = [f"h{i:05d}" for i in range(min(docs, 10_000))]
    return [
        ("complex search, 1,024 filters", "POST", f"{api_url}/v1/search", None,
         json.dumps(many_filters(name, 1024, 2048)), False),
        ("search, page of 10,000", "GET", f"{api_url}/v1/search",
         {"index": name, "query": "sea", "query_field": "body", "limit": 10000}, None, True),
        (f"get_docs of {len(ids)} ids", "POST", f"{api_url}/v1/get_docs", None,
         json.dumps({"schema_name": name, "doc_ids": ids}), True),
    ]


def heavy_load(api_url, name, docs, clients, stop, answered, busy, errors):
    """Runs in a child process: clients threads loop the heavy searches round robin until stop
    is set, counting those answered (answered) and those refused as busy (busy); any other
    answer goes to the queue errors and ends its thread."""
    shapes = heavy_searches(api_url, name, docs)
    headers = {"Content-Type": "application/json"}

    def count(counter):
        with counter.get_lock():
            counter.value += 1

    def client(first):
        session = requests.Session()
        turn = first
        try:
            while not stop.is_set():
                label, method, url, params, body, _ = shapes[turn % len(shapes)]
                turn += 1
                r = session.request(method, url, params=params, data=body, headers=headers,
                                    timeout=HEAVY_TIMEOUT)
                if r.status_code == 503:
                    count(busy)
                elif r.status_code == 200 and r.json().get("code") == 0:
                    count(answered)
                else:
                    errors.put(f"{label}: {r.status_code} {r.text[:300]}")
                    return
        except Exception as e:  # noqa: BLE001 (the parent reports it)
            errors.put(f"heavy search: {e!r}")

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def heavy_answers(api_url, name, docs):
    """Sends each heavy shape once and checks that the page and get_docs hold every document:
    [(label, bytes of the answer, ms)]."""
    session = requests.Session()
    sizes = []
    for label, method, url, params, body, whole in heavy_searches(api_url, name, docs):
        started = time.perf_counter()
        r = session.request(method, url, params=params, data=body, timeout=HEAVY_TIMEOUT,
                            headers={"Content-Type": "application/json"})
        ms = (time.perf_counter() - started) * 1000
        envelope = r.json() if r.status_code == 200 else {}
        if envelope.get("code") != 0:
            raise RuntimeError(f"{label} failed: {r.status_code} {r.text[:300]}")
        data = envelope["data"]
        found = len(data["items"]) if "items" in data else data.get("total")
        if whole and found != min(docs, 10_000):
            raise RuntimeError(f"{label} found {found} of {docs} documents")
        sizes.append((label, len(r.content), ms))
    return sizes


def cheap_reads(node, name, count):
    """Milliseconds of count sequential cheap reads over one keep-alive connection,
    GET /v1/get_schema and GET /v1/list_schema alternating."""
    session = requests.Session()
    calls = [(f"{node.api_url}/v1/get_schema", {"schema_name": name}),
             (f"{node.api_url}/v1/list_schema", None)]
    turn = 0

    def read():
        nonlocal turn
        url, params = calls[turn % 2]
        turn += 1
        r = session.get(url, params=params, timeout=30)
        if r.status_code != 200 or r.json().get("code") != 0:
            raise RuntimeError(f"cheap read failed: {url} {r.status_code} {r.text[:300]}")

    timed(read, 100)  # warm the connection
    return timed(read, count)


def cheap_under_load(node, name, docs, reads, clients):
    """Cheap reads alone, then beside clients heavy searches: {alone, loaded (the summaries),
    answered, busy (heavy searches while the cheap reads were timed), seconds (their time),
    shapes (heavy_answers)}."""
    shapes = heavy_answers(node.api_url, name, docs)
    alone = summary(cheap_reads(node, name, reads))
    spawn = multiprocessing.get_context("spawn")
    stop, errors = spawn.Event(), spawn.Queue()
    answered, busy = spawn.Value("q", 0), spawn.Value("q", 0)
    load = spawn.Process(target=heavy_load, daemon=True,
                         args=(node.api_url, name, docs, clients, stop, answered, busy, errors))
    load.start()

    def failed():
        if not errors.empty():
            raise RuntimeError(errors.get())
        if not load.is_alive():
            raise RuntimeError(f"the heavy searches stopped (exit status {load.exitcode})")

    try:
        def under_way():
            failed()
            return answered.value + busy.value >= clients
        wait_until(under_way, timeout=HEAVY_TIMEOUT, interval=0.1, watch=[node],
                   what="heavy searches under way")
        answered_before, busy_before = answered.value, busy.value
        started = time.monotonic()
        loaded = summary(cheap_reads(node, name, reads))
        seconds = time.monotonic() - started
        answered_during, busy_during = answered.value - answered_before, busy.value - busy_before
        failed()
    finally:
        stop.set()
        load.join(timeout=HEAVY_TIMEOUT + 30)
        if load.is_alive():
            load.terminate()
            load.join(timeout=10)
    try:
        late = errors.get(timeout=1)
    except queue.Empty:
        late = None
    if late:
        raise RuntimeError(late)
    return {"alone": alone, "loaded": loaded, "answered": answered_during, "busy": busy_during,
            "seconds": seconds, "shapes": shapes}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="",
                        help=f"sections to run, e.g. search,cheap-under-load (of "
                             f"{', '.join(SECTIONS)}; all by default)")
    parser.add_argument("--docs", type=int, default=5000)
    parser.add_argument("--searches", type=int, default=1000, help="timed searches each way")
    parser.add_argument("--duration", type=int, default=10, help="seconds of each wrk run")
    parser.add_argument("--proxy-connections", type=int, default=32)
    parser.add_argument("--schema-connections", type=int, default=64)
    parser.add_argument("--heavy-docs", type=int, default=300,
                        help="documents of about 8 KB for the heavy searches")
    parser.add_argument("--heavy-clients", type=int, default=6,
                        help="clients looping heavy searches")
    parser.add_argument("--cheap-reads", type=int, default=2000,
                        help="timed cheap reads, alone and under load")
    parser.add_argument("--keep", action="store_true", help="keep the run folder")
    args = parser.parse_args()
    sections = [c.strip() for c in args.only.split(",") if c.strip()] or list(SECTIONS)
    unknown = [c for c in sections if c not in SECTIONS]
    if unknown:
        sys.exit(f"unknown section {unknown[0]!r}: the sections are {', '.join(SECTIONS)}")
    if {"proxy", "schema-reads"} & set(sections) and shutil.which("wrk") is None:
        sys.exit("wrk not found: scripts/setup installs it")
    duration = max(1, min(args.duration, MAX_DURATION))
    heavy_count = max(1, min(args.heavy_docs, 10_000))  # get_docs takes at most 10,000 ids
    heavy_clients = max(1, min(args.heavy_clients, 64))
    reads = max(1, min(args.cheap_reads, 100_000))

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
        if {"search", "schema-reads"} & set(sections):
            load_corpus(node, es_url, name, schema(name), books(args.docs), args.docs)

        if "search" in sections:
            node_s, direct_s, hits = search_latency(node, es_url, name, args.searches)
            print(f"\nsearch, {args.searches} sequential requests each way over one keep-alive "
                  f"connection ({args.docs} documents, {hits} hits)")
            print(f"{'':<22}{'median ms':>12}{'p99 ms':>12}{'max ms':>12}")
            for label, s in (("GET /v1/search", node_s), ("Elasticsearch _search", direct_s)):
                print(f"{label:<22}{s['median']:>12.2f}{s['p99']:>12.2f}{s['max']:>12.2f}")
            print(f"ratio node/direct: median {ratio(node_s['median'], direct_s['median']):.2f} "
                  f"(aim <= 1.2)   p99 {ratio(node_s['p99'], direct_s['p99']):.2f} (aim <= 1.5)",
                  flush=True)

        if "proxy" in sections:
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
                    print(f"{label:<22}{w['rps']:>12.0f}{avg:>12}{w['non2xx']:>12}"
                          f"{w['errors']:>12}", flush=True)
                proxied = runs["GET /v1/chain/status"]["rps"]
                direct = runs["Tendermint /status"]["rps"]
                print(f"ratio proxy/direct throughput: {ratio(proxied, direct):.2f} (aim >= 0.8)")
            if len(layouts) > 1:
                pin(tm.popen.pid, f"0-{cores - 1}")
                pin(node.popen.pid, f"0-{cores - 1}")

        if "schema-reads" in sections:
            c = args.schema_connections
            w = run_wrk(f"{node.api_url}/v1/get_schema?schema_name={name}", connections=c,
                        duration=duration)
            avg = f"{w['latency_avg_ms']:.2f}" if w["latency_avg_ms"] is not None else "-"
            print(f"\nschema reads, wrk -t2 -c{c} -d{duration}s")
            print(f"{'':<22}{'req/s':>12}{'avg ms':>12}{'non-2xx':>12}{'errors':>12}")
            print(f"{'GET /v1/get_schema':<22}{w['rps']:>12.0f}{avg:>12}{w['non2xx']:>12}"
                  f"{w['errors']:>12}", flush=True)
        if {"search", "schema-reads"} & set(sections):
            requests.delete(f"{es_url}/{name}", timeout=30)

        if "cheap-under-load" in sections:
            heavy = f"readheavy{os.getpid()}"
            load_corpus(node, es_url, heavy, heavy_schema(heavy), heavy_docs(heavy_count),
                        heavy_count)
            run = cheap_under_load(node, heavy, heavy_count, reads, heavy_clients)
            alone, loaded = run["alone"], run["loaded"]
            print(f"\ncheap reads under heavy searches: {reads} sequential GET /v1/get_schema "
                  f"and GET /v1/list_schema alternating\nover one keep-alive connection; "
                  f"{heavy_clients} clients looping heavy searches round robin over "
                  f"{heavy_count} documents\nof about 8 KB; search_concurrency at its default "
                  f"(8). Each heavy search once, alone:")
            for label, size, ms in run["shapes"]:
                print(f"  {label:<32}{size / 1024:>8.1f} KiB answer{ms:>10.0f} ms")
            print(f"{'':<26}{'median ms':>12}{'p99 ms':>12}{'max ms':>12}"
                  f"{'heavy done':>12}{'heavy 503':>12}")
            print(f"{'cheap reads alone':<26}{alone['median']:>12.2f}{alone['p99']:>12.2f}"
                  f"{alone['max']:>12.2f}{'-':>12}{'-':>12}")
            print(f"{'cheap reads under load':<26}{loaded['median']:>12.2f}{loaded['p99']:>12.2f}"
                  f"{loaded['max']:>12.2f}{run['answered']:>12}{run['busy']:>12}")
            print(f"heavy searches answered while the cheap reads were timed "
                  f"({run['seconds']:.1f} s): {run['answered']}, answered 503 (busy): "
                  f"{run['busy']}")
            print(f"aim: p99 of the cheap reads under 50 ms while heavy searches run "
                  f"({loaded['p99']:.2f} ms)", flush=True)
            requests.delete(f"{es_url}/{heavy}", timeout=30)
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
