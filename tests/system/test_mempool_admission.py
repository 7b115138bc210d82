"""A write answered "ok" is in the consensus engine's mempool. With a small mempool and a flood of
writes through the API, every write answered "ok" commits, under both engines, and the others are
answered 503 with Retry-After; a write the engine could never take is answered 413 unsent."""

import threading

import pytest
import requests

from framework import tendermint_binary
from framework.chain import book_schema, broadcast_commit, compact, schema_tx, unique
from framework.tendermint import ENGINES, RPCError
from framework.util import wait_until

MEMPOOL = 50


def start(net, engine="tendermint", **app):
    node = net.add_node(transport="socket", index_mode="off")
    node.config["app"].update(app)
    tm = node.tendermint
    tm.binary = tendermint_binary(engine)
    tm.timeout_commit = "500ms"
    tm.config_overrides[("mempool", "size")] = str(MEMPOOL)
    net.start(node)
    wait_until(node.api_answers, what="the HTTP API", watch=[node, tm])
    name = unique("books")
    assert broadcast_commit(tm, schema_tx(name, book_schema(name)))["deliver_tx"].get("code", 0) == 0
    return node, name


def in_block(tm, tx_hash):
    try:
        return tm.rpc("tx", hash=bytes.fromhex(tx_hash))
    except RPCError:
        return None


def put(session, node, schema, doc):
    body = compact({"schema_name": schema, "doc_data": doc})
    return session.post(node.api_url + "/v1/put_doc", data=body, timeout=60)


@pytest.mark.parametrize("engine", ENGINES)
def test_every_write_answered_ok_commits_under_a_flood(net, engine):
    node, name = start(net, engine, mempool_size=MEMPOOL)
    tm = node.tendermint
    answers, lock = [], threading.Lock()

    def writer(w):
        with requests.Session() as s:
            for i in range(25):
                a = put(s, node, name, {"id": f"w{w}-{i}", "title": "x" * 200})
                with lock:
                    answers.append((a.status_code, a.headers.get("Retry-After"), a.json()))

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    ok = [body["tx"] for status, _, body in answers if status == 200 and body["code"] == 0]
    full = [(status, retry, body) for status, retry, body in answers if status == 503]
    assert len(ok) + len(full) == len(answers), [a for a in answers if a[0] not in (200, 503)][:3]
    assert ok and full, (len(ok), len(full))
    status, retry, body = full[0]
    assert retry == "1" and body["code"] == 507, full[0]
    assert body["message"].startswith("mempool full: ") and "try again later" in body["message"]

    # Once the mempool has drained, every transaction answered "ok" is in a block.
    wait_until(lambda: int(tm.rpc("num_unconfirmed_txs")["n_txs"]) == 0, timeout=60,
               what="the mempool to drain", watch=[node, tm])
    lost = [h for h in ok if not in_block(tm, h)]
    assert not lost, f"{len(lost)} of {len(ok)} writes answered ok never committed"


def test_writes_the_engine_cannot_take_are_answered_413_unsent(net):
    node, name = start(net)
    tm = node.tendermint
    with requests.Session() as s:
        # The transaction is within max_tx_bytes, but base64 in JSON-RPC makes its request
        # larger than the engine's max_body_bytes (1,000,000).
        over_body = put(s, node, name, {"id": "big", "title": "x" * 800_000})
        over_tx = put(s, node, name, {"id": "bigger", "title": "x" * 1_100_000})
        fits = put(s, node, name, {"id": "fits", "title": "x" * 700_000})
    assert over_body.status_code == 413 and over_body.json()["code"] == 400, over_body.text
    assert "(chain_max_body_bytes)" in over_body.json()["message"]
    message = over_tx.json()["message"]
    assert over_tx.status_code == 413 and message.startswith("transaction too large: "), message
    assert "over the consensus engine's limit of 1048576 bytes (chain_max_tx_bytes)" in message
    assert fits.status_code == 200 and fits.json()["code"] == 0, fits.text
    wait_until(lambda: in_block(tm, fits.json()["tx"]), what="the fitting write to commit",
               watch=[node, tm])

    # Mirrored limits that are lower refuse earlier, with the sizes named.
    net.stop(node)
    node.config["app"]["chain_max_tx_bytes"] = 4096
    net.start(node)
    wait_until(node.api_answers, what="the HTTP API", watch=[node, tm])
    answer = put(requests, node, name, {"id": "small", "title": "x" * 5000})
    assert answer.status_code == 413, answer.text
    assert "over the consensus engine's limit of 4096 bytes" in answer.json()["message"]
