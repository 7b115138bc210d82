"""A search that waits on a frozen Elasticsearch holds back nothing the chain needs: while searches
arrive through Tendermint's abci_query every 100 ms and each of them waits on the cluster, the
node goes on committing blocks at the pace it keeps without them."""

import base64
import json
import os
import signal
import threading
import time
from urllib.parse import urlparse

import pytest
import requests

from framework.chain import (book_schema, broadcast_commit, compact, doc_tx, envelope, schema_tx,
                             unique)
from framework.util import wait_until

TIMEOUT_COMMIT = "250ms"
BASELINE_SECONDS = 10
FROZEN_SECONDS = 18
QUERY_EVERY = 0.1


def _listening_pid(port: int) -> int | None:
    """The process that listens on 127.0.0.1:port (or any address) over TCP, from /proc."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                inodes.add(f"socket:[{inode}]")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") in inodes for fd in fds):
                return int(pid)
        except OSError:
            continue
    return None


def _cluster_pid(elasticsearch) -> int:
    """The Elasticsearch process of the session: the one its pid file names when the session
    started it, else the one listening on its port."""
    if elasticsearch.folder is not None and (elasticsearch.folder / "es.pid").exists():
        return int((elasticsearch.folder / "es.pid").read_text().strip())
    url = urlparse(elasticsearch.url)
    pid = _listening_pid(url.port or 9200) if url.hostname in ("127.0.0.1", "localhost") else None
    if pid is None:
        pytest.fail(f"cannot find the process of Elasticsearch at {elasticsearch.url} to freeze it")
    return pid


def _blocks_per_second(tm, seconds: float) -> float:
    start, t0 = tm.height(), time.monotonic()
    time.sleep(seconds)
    end, t1 = tm.height(), time.monotonic()
    return (end - start) / (t1 - t0)


@pytest.mark.parametrize("transport", ["socket", "grpc"])
def test_blocks_keep_their_pace_while_searches_wait_on_a_frozen_cluster(net, elasticsearch,
                                                                        transport):
    node = net.add_node(transport=transport)
    tm = node.tendermint
    tm.timeout_commit = TIMEOUT_COMMIT
    net.start(node)

    # Something to search for, indexed, so that a search is a real one until the freeze.
    name = unique("books")
    assert broadcast_commit(tm, schema_tx(name, book_schema(name)))["deliver_tx"].get("code", 0) == 0
    assert broadcast_commit(tm, doc_tx(name, {"id": "b1", "title": "Dune"}))["deliver_tx"].get(
        "code", 0) == 0
    node.wait_indexed(timeout=60)
    data = "0x" + envelope("simple_search",
                           compact({"Index": name, "Query": "dune", "QueryField": ["title"]})).hex()
    url = f"{node.api_url}/v1/chain/abci_query"

    def found():
        answer = requests.get(url, params={"data": data}, timeout=10).json()["result"]["response"]
        if answer.get("code", 0) != 0:
            return None
        result = json.loads(base64.b64decode(answer["value"]))
        return result if result["meta"]["page"]["total_results"] == 1 else None
    wait_until(found, timeout=30, watch=[node, tm], what="the document searchable")

    baseline = _blocks_per_second(tm, BASELINE_SECONDS)
    assert baseline > 1, f"only {baseline:.2f} blocks a second without searches"

    sent = []
    stop = threading.Event()

    def search():
        # The answer does not matter (the client gives up long before the cluster answers):
        # the search only has to reach the node and wait there.
        try:
            requests.get(url, params={"data": data}, timeout=2)
        except requests.RequestException:
            pass

    def sender():
        while not stop.is_set():
            t = threading.Thread(target=search, daemon=True)
            t.start()
            sent.append(t)
            stop.wait(QUERY_EVERY)

    pid = _cluster_pid(elasticsearch)
    log_before = len(node.read_log())
    os.kill(pid, signal.SIGSTOP)
    try:
        feeding = threading.Thread(target=sender, daemon=True)
        feeding.start()
        try:
            frozen = _blocks_per_second(tm, FROZEN_SECONDS)
        finally:
            stop.set()
            feeding.join()
    finally:
        os.kill(pid, signal.SIGCONT)
    for t in sent:
        t.join(timeout=5)
    wait_until(lambda: elasticsearch.request("GET", "/_cluster/health", timeout=5).ok,
               timeout=60, what="Elasticsearch answering again")

    print(f"[{transport}] blocks a second: {baseline:.2f} without searches, {frozen:.2f} with "
          f"{len(sent)} searches while the cluster was frozen")
    assert len(sent) >= FROZEN_SECONDS / QUERY_EVERY * 0.8, len(sent)
    # The searches did wait on the frozen cluster inside the node: the first ones gave up on it
    # after the client's time limit (time_out, 10 s).
    assert "query exec error" in node.read_log()[log_before:], "no search waited on the cluster"
    assert frozen >= 0.9 * baseline, (
        f"{frozen:.2f} blocks a second while searches waited on the frozen cluster, "
        f"{baseline:.2f} without searches")

    # The cluster answers searches again.
    wait_until(found, timeout=60, watch=[node, tm], what="searches answered again")
