"""The path a user takes, beside the consensus engine NORVASK_ENGINE picks and over both ABCI
transports: create a schema, write documents, find them by search and by id, restart the node
with its engine, then find everything still there and write on.

Run alone with `pytest -m smoke`: a short check that a node, an engine and a cluster work
together."""

import subprocess
import uuid

import pytest
import requests

from framework.util import wait_until

pytestmark = pytest.mark.smoke

CREATOR = "alice"


def schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "year", "type": "int", "index": {"type": "integer"}}]}


SHIPS = [
    {"id": "s1", "title": "Harbour Lights", "year": 1901},
    {"id": "s2", "title": "The Harbour Master", "year": 1923},
    {"id": "s3", "title": "Open Water", "year": 1950},
    {"id": "s4", "title": "Winter Harbour", "year": 1967},
]
LATER = [
    {"id": "s5", "title": "Harbour at Dawn", "year": 1988},
    {"id": "s6", "title": "Storm Coast", "year": 1999},
]


class Api:
    """The node's HTTP API as a user calls it; every answer must be a success envelope."""

    def __init__(self, node, schema_name):
        self.node = node
        self.url = node.api_url + "/v1"
        self.schema = schema_name  # the one schema this test writes to

    def _data(self, answer):
        assert answer.status_code == 200, answer.text
        envelope = answer.json()
        assert envelope["code"] == 0 and envelope["message"] == "ok", envelope
        return envelope

    def get(self, path, **params):
        return self._data(requests.get(self.url + path, params=params, timeout=30))

    def post(self, path, body):
        return self._data(requests.post(self.url + path, json=body, timeout=30,
                                        headers={"access_token": CREATOR}))

    def chain(self, method, **params):
        """A call passed through to the engine's RPC: its result."""
        answer = requests.get(f"{self.url}/chain/{method}", params=params, timeout=30).json()
        assert "error" not in answer, answer
        return answer["result"]

    def committed(self, tx_hash):
        """Waits until the engine has the transaction in a block; its result must be a
        success."""
        def lookup():
            answer = requests.get(f"{self.url}/chain/tx", params={"hash": "0x" + tx_hash},
                                  timeout=10).json()
            return answer.get("result")
        found = wait_until(lookup, timeout=30, watch=[self.node, self.node.tendermint],
                           what=f"transaction {tx_hash} in a block")
        assert found["tx_result"]["code"] == 0, found
        return int(found["height"])

    def write(self, docs):
        """Writes the documents and waits for all of them to commit."""
        hashes = [self.post("/put_doc", {"schema_name": self.schema, "doc_data": d})["tx"]
                  for d in docs]
        return max(self.committed(h) for h in hashes)

    def height(self):
        return int(self.chain("status")["sync_info"]["latest_block_height"])


def start(net, node, schema_name):
    net.start(node)
    wait_until(lambda: requests.get(node.api_url + "/v1/app_status", timeout=2).ok,
               watch=[node, node.tendermint], what="the HTTP API")
    return Api(node, schema_name)


def own(api, source):
    """A document as written, from the index's copy, which also names schema and creator."""
    assert (source["_schema_name"], source["_creator"]) == (api.schema, CREATOR), source
    return {k: v for k, v in source.items() if k not in ("_schema_name", "_creator")}


def assert_holds(api, ships, txs):
    """The node serves exactly these documents, from the index (fresh reads: every block
    committed so far is in it) and in its ledger counters."""
    harbour = sorted((s for s in ships if "Harbour" in s["title"]), key=lambda s: -s["year"])
    found = api.get("/search", index=api.schema, query="harbour", query_field="title",
                    order_by="year", fresh="true")["data"]
    assert found["meta"]["page"]["total_results"] == len(harbour)
    assert [own(api, item["data"]) for item in found["items"]] == harbour

    ids = [s["id"] for s in ships] + ["s-none"]
    by_id = api.post("/get_docs", {"schema_name": api.schema, "doc_ids": ids,
                                   "fresh": True})["data"]
    assert by_id["total"] == len(ships)
    assert {k: own(api, v) for k, v in by_id["hits"].items()} == {s["id"]: s for s in ships}

    status = api.get("/app_status")["data"]
    assert (status["tx"], status["document"]) == (txs, len(ships))
    assert list(status["schema_state"]) == [api.schema]
    assert api.get("/get_schema", schema_name=api.schema)["data"] == schema(api.schema)


@pytest.mark.parametrize("transport", ["socket", "grpc"])
def test_write_search_restart_and_write_on(net, transport):
    node = net.add_node(transport=transport)
    node.tendermint.timeout_commit = "300ms"
    # Every test has an index of its own in the shared cluster.
    name = f"ships{uuid.uuid4().hex[:8]}"
    api = start(net, node, name)
    # The engine's RPC, through the node, is that of the binary we started.
    version = subprocess.run([str(node.tendermint.binary), "version"], check=True,
                             capture_output=True, text=True, timeout=30).stdout.strip()
    assert api.chain("status")["node_info"]["version"] == version

    api.committed(api.post("/create_schema", {"schema_name": name, "data": schema(name)})["tx"])
    api.write(SHIPS)
    assert_holds(api, SHIPS, txs=1 + len(SHIPS))

    # The engine goes first, then the node; both must exit cleanly. Both come back from their
    # own stores: the chain goes on from its height, the node from its ledger.
    height = api.height()
    net.stop(node)
    api = start(net, node, name)
    assert api.height() >= height
    assert_holds(api, SHIPS, txs=1 + len(SHIPS))

    assert api.write(LATER) > height
    assert_holds(api, SHIPS + LATER, txs=1 + len(SHIPS) + len(LATER))
