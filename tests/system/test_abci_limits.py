"""Every ABCI answer stays under what Tendermint's gRPC client takes (4 MiB; it stops the engine on
a larger one): a search through abci_query whose answer would pass the node's ceiling is answered
with the size error, and the chain goes on."""

import base64
import json

import requests

from framework.chain import (broadcast_commit, bulk_load, compact, doc_tx, envelope, info,
                             schema_tx, unique)
from framework.util import wait_until

# 48 documents of some 100 kB: a search for all of them answers about 4.8 MB, over the 4 MiB
# Tendermint's client refuses; a few writes per request stay under its RPC body limit.
DOCS = 48
BODY_BYTES = 100_000


def page_schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "body", "type": "string"}]}


def page(n):
    # Digits vary the text, so that it is no single repeated token.
    body = "".join(f"{n:03d}-{i:06d} " for i in range(BODY_BYTES // 11))
    return {"id": f"p{n:03d}", "title": f"page {n}", "body": body}


def abci_query(node, kind, body):
    """A search sent through the node's chain proxy to Tendermint's abci_query: the ABCI answer
    (code, log, ...; zero fields absent), its value decoded (empty when there is none)."""
    data = envelope(kind, compact(body)).hex()
    answer = requests.get(f"{node.api_url}/v1/chain/abci_query", params={"data": "0x" + data},
                          timeout=60)
    assert answer.status_code == 200, answer.text[:500]
    outcome = answer.json()
    assert "error" not in outcome, outcome
    response = outcome["result"]["response"]
    response["value"] = base64.b64decode(response.get("value") or "")
    return response


def search(name, limit):
    return {"Index": name, "Query": "page", "QueryField": ["title"], "Limit": limit}


def test_a_search_over_the_ceiling_answers_the_size_error_and_the_engine_runs_on(net):
    node = net.add_node(transport="grpc")
    tm = node.tendermint
    net.start(node)
    name = unique("pages")

    created = broadcast_commit(tm, schema_tx(name, page_schema(name)))
    assert created["deliver_tx"].get("code", 0) == 0, created
    docs = [doc_tx(name, page(n)) for n in range(DOCS)]
    bulk_load(tm, lambda n: docs[n], DOCS, senders=2, batch=4)
    node.wait_indexed(timeout=60)

    # Searchable once the cluster refreshes.
    def all_found():
        found = abci_query(node, "simple_search", search(name, 2))
        if found.get("code", 0) != 0:
            return None
        result = json.loads(found["value"])
        return result if result["meta"]["page"]["total_results"] == DOCS else None
    small = wait_until(all_found, timeout=60, watch=[node, tm], what="every page searchable")
    assert len(small["items"]) == 2

    big = abci_query(node, "simple_search", search(name, 1000))
    assert big["code"] == 413, {k: v for k, v in big.items() if k != "value"}
    assert big["log"].startswith("the answer of "), big["log"]
    assert big["log"].endswith(" bytes passes the limit of 4000000 bytes "
                               "(abci_max_response_bytes); ask for fewer results"), big["log"]
    size = int(big["log"].split()[3])
    assert size > DOCS * BODY_BYTES > 4 << 20
    assert big["value"] == b""
    assert "query answer refused: the answer of" in node.read_log()

    # The engine is alive: blocks go on and smaller searches are answered in full.
    height = tm.height()
    tm.wait_for_height(height + 2, watch=[node])
    again = abci_query(node, "simple_search", search(name, 3))
    assert again.get("code", 0) == 0, again
    assert len(json.loads(again["value"])["items"]) == 3
    assert info(tm)["height"] >= height + 2
