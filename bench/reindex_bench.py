#!/usr/bin/env python3
"""Reindex throughput: norvask-admin reindex of 100,000 documents of 1 KB beside a direct _bulk
of the same documents to the same cluster in the same run, and the store-read rate alone.

Not part of CI. Run from the repository root after scripts/setup and scripts/build, with
Elasticsearch running (scripts/es-run):

    python3 bench/reindex_bench.py                     # 100,000 documents, batches of 1000
    python3 bench/reindex_bench.py --docs 20000 --batch 500

A node's store is written with RocksDB's ldb (a schema, the documents in the stored form and a
chain state), as a node leaves it; no node needs to run. Then, each into an index of its own
created with the schema's mapping:

- "direct": the bulk bodies that reindex sends (same batches, same external version), built
  beforehand and POSTed to _bulk one after another over one keep-alive connection;
- "reindex": norvask-admin reindex --config FILE --batch N, timed from start to exit (opening
  the store, reading it, the bulk requests).

Documents per second of each; the ratio reindex/direct is the figure. Last, build/store_read_bench
(when built) gives the rate at which the store's documents are read back alone.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

REPO = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("NORVASK_BUILD_DIR", REPO / "build"))


def schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "body", "type": "string", "index": {"type": "text"}},
        {"name": "rev", "type": "int", "index": {"type": "integer"}}]}


def mapping(name):
    props = {f["name"]: f["index"] for f in schema(name)["fields"]}
    return {"mappings": {"properties": props}}


def document(name, i):
    words = ("sea", "stone", "river", "night", "glass", "salt", "iron", "paper")
    body = " ".join(words[(i * 7 + k) % len(words)] for k in range(180))[:880]
    # Keys in byte order, compact: the stored form.
    return json.dumps({"_creator": "alice", "_schema_name": name, "body": body,
                       "id": f"d{i:06d}", "rev": 1, "title": f"document {i}"},
                      separators=(",", ":"), sort_keys=True)


def write_store(path: Path, name: str, docs: list[str]):
    version_ns = time.time_ns()
    secs, nanos = divmod(version_ns, 10**9)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(secs)) + f".{nanos:09d}Z"
    state = json.dumps({"size": 0, "height": 1, "tx": len(docs) + 1, "document": len(docs),
                        "app_hash": None, "schema_state": {
                            name: {"count": len(docs) + 1, "last_update_time": stamp}}},
                       separators=(",", ":"))
    lines = [(b"stateKey", state.encode()),
             (f"_s:{name}".encode(), json.dumps(schema(name)).encode())]
    lines += [(f"_d:_{name}_d{i:06d}".encode(), d.encode()) for i, d in enumerate(docs)]
    text = "".join(f"0x{k.hex()} ==> 0x{v.hex()}\n" for k, v in lines)
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ldb", f"--db={path}", "--create_if_missing", "--hex", "load"],
                   input=text, text=True, check=True, capture_output=True)
    return version_ns


def bulk_bodies(index, name, docs, batch, version):
    bodies = []
    for at in range(0, len(docs), batch):
        lines = []
        for i in range(at, min(len(docs), at + batch)):
            action = {"index": {"_index": index, "_id": f"d{i:06d}", "version": version,
                                "version_type": "external_gte"}}
            lines += [json.dumps(action, separators=(",", ":")), docs[i]]
        bodies.append(("\n".join(lines) + "\n").encode())
    return bodies


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--batch", type=int, default=1000)
    parser.add_argument("--es", default=os.environ.get("NORVASK_ES_URL", "http://127.0.0.1:9200"))
    args = parser.parse_args()
    admin = BUILD / "norvask-admin"
    if not admin.exists():
        sys.exit(f"{admin} not found: run scripts/build (or set NORVASK_BUILD_DIR)")
    if shutil.which("ldb") is None:
        sys.exit("ldb not found: scripts/setup installs it (rocksdb-tools)")

    folder = Path(tempfile.mkdtemp(prefix="norvask-reindex-bench-"))
    name = f"benchreindex{os.getpid()}"
    direct_index = name + "direct"
    es = requests.Session()
    try:
        docs = [document(name, i) for i in range(args.docs)]
        print(f"{len(docs)} documents of {sum(map(len, docs)) / len(docs):.0f} bytes on average",
              flush=True)
        version = write_store(folder / "data" / "kvstore", name, docs)
        config = folder / "config.toml"
        config.write_text(
            f'[app]\n  db_path = "{folder / "data"}"\n  index_mode = "es"\n'
            f'[es]\n  hosts = ["{args.es}"]\n  retry_times = 1\n  retry_interval = 100\n'
            f'  time_out = 60000\n  enable_gzip = false\n[tendermint]\n')

        answer = es.put(f"{args.es}/{direct_index}", json=mapping(name))
        answer.raise_for_status()
        bodies = bulk_bodies(direct_index, name, docs, args.batch, version)
        started = time.perf_counter()
        for body in bodies:
            r = es.post(f"{args.es}/_bulk", data=body,
                        headers={"Content-Type": "application/x-ndjson"})
            r.raise_for_status()
            assert not r.json()["errors"], r.text[:500]
        direct_s = time.perf_counter() - started

        started = time.perf_counter()
        done = subprocess.run([str(admin), "reindex", "--config", str(config), "--batch",
                               str(args.batch)], capture_output=True, text=True)
        reindex_s = time.perf_counter() - started
        if done.returncode != 0:
            raise RuntimeError(f"reindex failed:\n{done.stdout}{done.stderr}")
        for index in (name, direct_index):
            es.post(f"{args.es}/{index}/_refresh")
            count = es.get(f"{args.es}/{index}/_count").json()["count"]
            assert count == args.docs, (index, count)

        direct_rate, reindex_rate = args.docs / direct_s, args.docs / reindex_s
        print(f"direct _bulk {direct_rate:10.0f} docs/s  ({direct_s:.1f} s)")
        print(f"reindex      {reindex_rate:10.0f} docs/s  ({reindex_s:.1f} s)")
        print(f"ratio        {reindex_rate / direct_rate:10.2f}", flush=True)

        read_bench = BUILD / "store_read_bench"
        if read_bench.exists():
            out = subprocess.run([str(read_bench), "--benchmark_format=json"], check=True,
                                 capture_output=True, text=True).stdout
            bench = json.loads(out)["benchmarks"][0]
            print(f"store read   {bench['items_per_second']:10.0f} docs/s  "
                  f"({bench['bytes_per_second'] / 2**20:.0f} MiB/s)")
        else:
            print(f"store read   (build {read_bench.name} for this figure)")
    finally:
        for index in (name, direct_index):
            es.delete(f"{args.es}/{index}")
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
