"""The search index rebuilt from the store while the chain runs: an index that lost documents
(after a cluster outage the node had made good by itself), what check-index and the lag gauge
report about it, reindex restoring it while new documents are committed, a deleted index
recreated with its mapping, and an interrupted reindex finished by the next run."""

import json
import re
import select
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest
import requests

from framework import LocalNet, free_port
from framework.admin import admin_binary
from framework.chain import broadcast_commit, broadcast_sync, committed, doc_tx, schema_tx
from framework.util import wait_until


class CuttableProxy:
    """A TCP relay in front of the cluster whose link can be cut: while cut, every connection,
    open or new, is closed without an answer, as an unreachable cluster would leave it."""

    def __init__(self, upstream_url: str):
        host_port = upstream_url.split("://", 1)[-1].rstrip("/")
        host, port = host_port.rsplit(":", 1)
        self.upstream = (host, int(port))
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.cut = False
        self._conns: list[socket.socket] = []
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", self.port))
        self._stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stopped:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            if self.cut:
                client.close()
                continue
            try:
                server = socket.create_connection(self.upstream)
            except OSError:
                client.close()
                continue
            with self._lock:
                self._conns += [client, server]
            threading.Thread(target=self._pipe, args=(client, server), daemon=True).start()

    def _pipe(self, a: socket.socket, b: socket.socket):
        try:
            while not self.cut:
                ready, _, _ = select.select([a, b], [], [], 0.2)
                for src in ready:
                    data = src.recv(65536)
                    if not data:
                        return
                    (b if src is a else a).sendall(data)
        except OSError:
            pass
        finally:
            a.close()
            b.close()

    def set_cut(self, cut: bool):
        self.cut = cut
        if cut:
            with self._lock:
                for s in self._conns:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                self._conns.clear()

    def close(self):
        self._stopped = True
        self.set_cut(True)
        self._listener.close()


def schema_of(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "rev", "type": "int", "index": {"type": "integer"}}]}


def unique(stem):
    return f"{stem}{uuid.uuid4().hex[:8]}"


def admin(*args, timeout=120):
    return subprocess.run([str(admin_binary()), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def check_index(node, *schemas):
    done = admin("check-index", "--config", node.config_path, "--json",
                 *[a for s in schemas for a in ("--schema", s)])
    assert done.returncode in (0, 3), done.stderr
    report = json.loads(done.stdout)
    return done.returncode, {s["schema"]: s for s in report["schemas"]}


def commit_docs(tm, schema, docs, chunk=250):
    """Commits docs, many per block: each chunk goes to the mempool in one request."""
    txs = [doc_tx(schema, d) for d in docs]
    for at in range(0, len(txs), chunk):
        checks = broadcast_sync(tm, *txs[at:at + chunk])
        assert all(c["code"] == 0 for c in checks), checks
    committed(tm, txs[-1], timeout=60)


def lag_gauge(node, schema):
    text = node.metrics().text
    m = re.search(r'^norvask_index_lag_documents\{schema="%s"\} (\S+)$' % re.escape(schema),
                  text, re.M)
    return None if m is None else float(m.group(1))


def indexed_sources(elasticsearch, schema, ids):
    elasticsearch.request("POST", f"/{schema}/_refresh")
    answer = elasticsearch.request("POST", f"/{schema}/_mget", json={"ids": list(ids)}).json()
    return {d["_id"]: d.get("_source") for d in answer["docs"]}


@pytest.fixture(scope="module")
def chain(tmp_path_factory, elasticsearch):
    """One node behind a cuttable link to the session's cluster, checking its index lag every
    second, on a chain that makes a block every 300 ms."""
    proxy = CuttableProxy(elasticsearch.url)
    net = LocalNet(tmp_path_factory.mktemp("reindex"), proxy.url)
    node = net.add_node()
    node.config["app"]["index_check_interval"] = 1
    node.tendermint.timeout_commit = "300ms"
    net.start(node)
    yield node, proxy
    try:
        net.stop_all()
    finally:
        proxy.close()


def test_lost_documents_are_reported_and_repaired_while_the_chain_commits(chain, elasticsearch):
    node, proxy = chain
    tm = node.tendermint
    schema = unique("ledger")
    broadcast_commit(tm, schema_tx(schema, schema_of(schema)))
    before = [{"id": f"a{i:04d}", "title": f"before {i}", "rev": 1} for i in range(5)]
    commit_docs(tm, schema, before)

    # Documents committed while the cluster is out of reach reach the index by themselves once
    # it is back; then the index loses them (as damage at rest would), which only a reindex
    # repairs.
    proxy.set_cut(True)
    during = [{"id": f"b{i:04d}", "title": f"during {i}", "rev": 1} for i in range(1500)]
    commit_docs(tm, schema, during)
    proxy.set_cut(False)
    node.wait_indexed(timeout=60)
    lines = "".join(json.dumps({"delete": {"_index": schema, "_id": d["id"]}}) + "\n"
                    for d in during)
    deleted = elasticsearch.request("POST", "/_bulk?refresh=true", data=lines,
                                    headers={"Content-Type": "application/x-ndjson"}).json()
    assert sum(i["delete"]["result"] == "deleted" for i in deleted["items"]) == 1500

    status, report = check_index(node, schema)
    row = report[schema]
    assert status == 3
    assert (row["store_count"], row["index_count"]) == (1505, 5)
    assert (row["missing_from_index"], row["extra_in_index"]) == (1500, 0)
    assert row["missing_examples"][0] == "b0000" and not row["in_sync"]
    table = admin("check-index", "--config", node.config_path, "--schema", schema)
    assert table.returncode == 3 and "differs" in table.stdout, table.stdout
    wait_until(lambda: lag_gauge(node, schema) == 1500, timeout=20, watch=[node],
               what="the lag gauge to show the missing documents")

    # While reindex runs, the chain commits new documents and new revisions of missing ones:
    # none may be lost, and no older copy may replace a newer revision.
    stop = threading.Event()
    written = {}

    def writer():
        i = 0
        while not stop.is_set() or i < 15:
            new = {"id": f"c{i:04d}", "title": f"new {i}", "rev": 1}
            update = {"id": f"b{i:04d}", "title": f"during {i}", "rev": 2}
            commit_docs(tm, schema, [new, update])
            written[new["id"]], written[update["id"]] = new, update
            i += 1

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        time.sleep(0.5)
        done = admin("reindex", "--config", node.config_path, "--schema", schema, "--batch", 25)
    finally:
        stop.set()
        thread.join(timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(r"documents \d+/\d+ \(100\.0%\), \d+ docs/s", done.stderr), done.stderr
    assert " 0 refused" in done.stdout, done.stdout

    status, report = check_index(node, schema)
    assert status == 0, report
    row = report[schema]
    assert row["store_count"] == row["index_count"] == 1505 + len(written) // 2
    expected = {d["id"]: d for d in before + during} | written
    sources = indexed_sources(elasticsearch, schema, expected)
    wrong = {i: (sources.get(i), d) for i, d in expected.items()
             if not sources.get(i) or sources[i]["rev"] != d["rev"]
             or sources[i]["title"] != d["title"]}
    assert not wrong, list(wrong.items())[:5]
    wait_until(lambda: lag_gauge(node, schema) == 0, timeout=20, watch=[node],
               what="the lag gauge to return to 0")


def test_deleted_index_is_recreated_with_its_mapping(chain, elasticsearch):
    node, _ = chain
    tm = node.tendermint
    lost, kept = unique("lost"), unique("kept")
    for name in (lost, kept):
        broadcast_commit(tm, schema_tx(name, schema_of(name)))
        commit_docs(tm, name, [{"id": f"d{i}", "title": f"t {i}", "rev": 1} for i in range(30)])
    node.wait_indexed()
    mapping = elasticsearch.request("GET", f"/{lost}/_mapping").json()[lost]["mappings"]
    assert elasticsearch.request("DELETE", f"/{lost}").status_code == 200
    elasticsearch.request("POST", f"/{kept}/_refresh")

    status, report = check_index(node, lost, kept)
    assert status == 3 and report[lost]["index_exists"] is False and report[kept]["in_sync"]

    done = admin("reindex", "--config", node.config_path, "--schema", lost)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"{lost}: 30 documents, 30 indexed, 0 up to date, 0 refused (index created)" \
        in done.stdout
    assert kept not in done.stdout
    assert elasticsearch.request("GET", f"/{lost}/_mapping").json()[lost]["mappings"] == mapping
    status, report = check_index(node, lost, kept)
    assert status == 0, report


def test_interrupted_reindex_completes_on_the_next_run(chain, elasticsearch):
    node, _ = chain
    tm = node.tendermint
    schema = unique("resume")
    broadcast_commit(tm, schema_tx(schema, schema_of(schema)))
    docs = [{"id": f"r{i:05d}", "title": f"resume {i}", "rev": 1} for i in range(3000)]
    commit_docs(tm, schema, docs)
    node.wait_indexed(timeout=60)
    assert elasticsearch.request("DELETE", f"/{schema}").status_code == 200

    # One document per request: slow enough to be killed half-way.
    run = subprocess.Popen([str(admin_binary()), "reindex", "--config", str(node.config_path),
                            "--schema", schema, "--batch", "1"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def indexed():
        answer = elasticsearch.request("GET", f"/{schema}/_count")
        return answer.json()["count"] if answer.status_code == 200 else 0

    try:
        wait_until(lambda: indexed() >= 200, timeout=60, interval=0.05,
                   what="the first reindex to be under way")
    finally:
        run.send_signal(signal.SIGKILL)
        run.wait(timeout=10)
    assert run.returncode == -signal.SIGKILL
    elasticsearch.request("POST", f"/{schema}/_refresh")
    assert 0 < indexed() < len(docs)

    done = admin("reindex", "--config", node.config_path, "--schema", schema)
    assert done.returncode == 0, done.stdout + done.stderr
    status, report = check_index(node, schema)
    assert status == 0, report
    assert report[schema]["index_count"] == len(docs)
