"""The search index follows the ledger without holding it back: a frozen cluster does not slow
the chain, documents committed while the cluster is away (and across a crash of the node) reach
the index by themselves, and one document the cluster refuses never keeps the others of its
block out of search."""

import base64
import re
import threading
import time
import uuid

import pytest
import requests

from framework import LocalNet
from framework.chain import broadcast_commit, commit_in_one_block, doc_tx, info, schema_tx
from framework.relay import Forward, Hold, HttpRelay, Reply
from framework.util import wait_until


def schema_of(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "n", "type": "int", "index": {"type": "integer"}}]}


def metric(node, name):
    m = re.search(r"^%s(?:\{\})? (\S+)$" % re.escape(name), node.metrics().text, re.M)
    return None if m is None else float(m.group(1))


def index_count(elasticsearch, schema):
    elasticsearch.request("POST", f"/{schema}/_refresh")
    answer = elasticsearch.request("GET", f"/{schema}/_count").json()
    return answer.get("count")


class Writer:
    """Sends about rate documents a second to Tendermint (broadcast_tx_async) from a thread."""

    def __init__(self, tm, schema, rate=20):
        self.tm, self.schema, self.rate = tm, schema, rate
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        session = requests.Session()
        while not self._stop.is_set():
            tx = doc_tx(self.schema, {"id": f"d{self.sent:06d}", "n": self.sent})
            try:
                session.post(self.tm.rpc_url, timeout=5, json={
                    "jsonrpc": "2.0", "id": 1, "method": "broadcast_tx_async",
                    "params": {"tx": base64.b64encode(tx).decode()}})
                self.sent += 1
            except requests.RequestException:
                pass  # Tendermint restarting with its node: the document is simply not sent
            self._stop.wait(1 / self.rate)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)


def blocks_in(tm, seconds):
    start = tm.height()
    time.sleep(seconds)
    return tm.height() - start


@pytest.fixture
def relayed(folder, elasticsearch):
    """A node whose cluster is the session's, reached through a relay whose rule decides per
    request: forward it, hold it (a frozen cluster) or close the connection unanswered (a
    cluster that is down)."""
    relay = HttpRelay(upstream=elasticsearch.url).start()
    net = LocalNet(folder, relay.url)
    try:
        node = net.add_node()
        node.config["app"]["index_wait_timeout"] = 2
        net.start(node)
        yield net, node, relay
    finally:
        relay.rule = lambda r: Forward()
        relay.release()
        try:
            net.stop_all()
        finally:
            relay.stop()


def test_the_chain_runs_on_while_the_cluster_is_frozen_or_down(relayed, elasticsearch):
    net, node, relay = relayed
    tm = node.tendermint
    schema = f"follow{uuid.uuid4().hex[:8]}"
    broadcast_commit(tm, schema_tx(schema, schema_of(schema)))
    wait_until(lambda: elasticsearch.request("HEAD", f"/{schema}").status_code == 200,
               timeout=30, watch=[node], what="the schema's index")

    with Writer(tm, schema):
        before = blocks_in(tm, 8)
        relay.rule = lambda r: Hold()
        frozen = blocks_in(tm, 8)
        # Blocks go on at the same pace; the index falls behind and says so.
        assert frozen >= 0.9 * before - 1, (before, frozen)
        assert metric(node, "norvask_index_lag_seconds") > 2
        assert (metric(node, "norvask_index_indexed_height")
                < metric(node, "norvask_index_committed_height"))
        status = requests.get(f"{node.api_url}/v1/app_status", timeout=10).json()
        assert status["code"] == 0, status
        indexing = status["data"]["indexing"]
        assert indexing["indexed_height"] < indexing["committed_height"], indexing
        assert indexing["lag_seconds"] > 2, indexing
        # A reader that asks for what was committed gets a clear answer when the index cannot
        # catch up in time.
        started = time.monotonic()
        late = requests.post(f"{node.api_url}/v1/get_docs", timeout=30, json={
            "schema_name": schema, "doc_ids": ["d000000"], "fresh": True}).json()
        assert 2 <= time.monotonic() - started < 10
        assert late["code"] == 504, late
        assert late["message"].startswith("index not up to date after 2s: waiting for height "), late
        # The cluster goes down altogether, and the node is killed and started again.
        relay.rule = lambda r: Reply(b"")
        relay.release()
        time.sleep(3)
        node.kill()
        tm.kill()
        net.start(node)
        time.sleep(3)
        relay.rule = lambda r: Forward()

    # Every committed document reaches the index without an operator.
    stored = wait_until(lambda: info(tm)["document"] or None, timeout=30, watch=[node])
    wait_until(lambda: index_count(elasticsearch, schema) == info(tm)["document"], timeout=90,
               watch=[node], what=f"the {stored}+ committed documents in the index")
    wait_until(lambda: metric(node, "norvask_index_lag_seconds") == 0, timeout=30, watch=[node],
               what="the lag to return to 0")
    assert metric(node, "norvask_abci_elasticsearch_bulk_failures_total") >= 1
    assert metric(node, "norvask_abci_elasticsearch_refused_documents_total") in (None, 0)

    # Read your writes: a document just committed is found by a fresh read at once, without
    # waiting for the cluster's own refresh.
    broadcast_commit(tm, doc_tx(schema, {"id": "mine", "n": -1}))
    found = requests.post(f"{node.api_url}/v1/get_docs", timeout=30, json={
        "schema_name": schema, "doc_ids": ["mine"], "fresh": True}).json()
    assert found["code"] == 0 and found["data"]["total"] == 1, found
    searched = requests.get(f"{node.api_url}/v1/search", timeout=30, params={
        "index": schema, "query": "-1", "query_field": "n", "fresh": "true"}).json()
    assert searched["code"] == 0, searched


def test_one_refused_document_never_holds_back_the_others(net, elasticsearch):
    node = net.start_node()
    tm = node.tendermint
    schema = f"bad{uuid.uuid4().hex[:8]}"
    # The ledger takes any string; the cluster maps this one as an address and refuses a
    # document whose value is none.
    broadcast_commit(tm, schema_tx(schema, {"type": "record", "name": schema, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "addr", "type": "string", "index": {"type": "ip"}}]}))
    docs = [{"id": f"d{i}", "addr": f"10.0.0.{i}"} for i in range(5)]
    docs += [{"id": "bad", "addr": "not an address"}]
    docs += [{"id": f"d{i}", "addr": f"10.0.0.{i}"} for i in range(5, 10)]
    commit_in_one_block(tm, *[doc_tx(schema, d) for d in docs])

    wait_until(lambda: index_count(elasticsearch, schema) == 10, timeout=60, watch=[node],
               what="the ten good documents in the index")
    wait_until(lambda: metric(node, "norvask_abci_elasticsearch_refused_documents_total") == 1,
               timeout=30, watch=[node], what="the one refusal counted")
    log = node.read_log()
    assert "DoESInsertAction document refused" in log
    assert "failed to parse field [addr]" in log
    # Nothing is retried for ever: the index has caught up with the ledger.
    wait_until(lambda: metric(node, "norvask_index_indexed_height")
               == metric(node, "norvask_index_committed_height"), timeout=30, watch=[node],
               what="the indexed height to reach the committed height")
