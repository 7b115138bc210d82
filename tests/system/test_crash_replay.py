"""A node killed inside Commit, before or after the block's write, restarts and is brought back
by Tendermint's handshake replay to the very records and counters the block should have left;
a node that ends in the middle of a block never commits the rest of it alone; a state record
that does not decode stops start-up instead of starting a fresh chain."""

import json
import signal
import uuid

import pytest

from framework.chain import (broadcast_commit, committed, doc_tx, info, schema_tx,
                             send_after_next_block)
from framework.statesync import app_hash_at, hashed_chain
from framework.store import Store
from framework.util import wait_until


def unique(stem: str) -> str:
    return f"{stem}{uuid.uuid4().hex[:8]}"


def book_schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "year", "type": "long"}]}


def book(doc_id, title="Dune", year=1965):
    return {"id": doc_id, "title": title, "year": year}


def commit(tm, tx: bytes) -> dict:
    result = broadcast_commit(tm, tx)
    assert result["check_tx"].get("code", 0) == 0, result
    assert result["deliver_tx"].get("code", 0) == 0, result
    return result


def stored_doc(store: Store, schema: str, doc_id: str):
    value = store.get(f"_d:_{schema}_{doc_id}".encode())
    return None if value is None else json.loads(value)


def es_source(elasticsearch, index: str, doc_id: str):
    answer = elasticsearch.request("GET", f"/{index}/_doc/{doc_id}")
    return None if answer.status_code == 404 else answer.json()["_source"]


def with_fault(node, point: str | None):
    node.env = {k: v for k, v in node.env.items() if k != "NORVASK_FAULT_POINT"}
    if point:
        node.env["NORVASK_FAULT_POINT"] = point


def block_under_fault(net, node, point):
    """A schema and a document committed, then the node restarted with the fault point armed and
    a block of four transactions sent (a schema, two writes of one id, another document):
    (books, late, Info counters before, the block's transactions)."""
    tm = node.tendermint
    books, late = unique("books"), unique("late")
    commit(tm, schema_tx(books, book_schema("book")))
    commit(tm, doc_tx(books, book("b0")))
    before = info(tm)
    net.stop(node)
    with_fault(node, point)
    net.start(node)
    txs = [schema_tx(late, book_schema("late")), doc_tx(books, book("b1", "first")),
           doc_tx(books, book("b2")), doc_tx(books, book("b1", "second"), creator="bob")]
    assert [a["code"] for a in send_after_next_block(tm, *txs)] == [0] * len(txs)
    return books, late, before, txs


# Killed before the write, the store holds nothing of the block, the node reports the previous
# height and Tendermint delivers the block to it again; killed after, the store holds all of it,
# the node reports the block's height and Tendermint only replays the block's saved results into
# its own state.
REPLAY = {"commit-before-write": "Replay last block using real app",
          "commit-after-write": "Replay last block using mock app"}
WRITTEN = {"commit-before-write": False, "commit-after-write": True}


@pytest.mark.parametrize("point", list(REPLAY))
@pytest.mark.parametrize("transport", ["socket", "grpc"])
def test_crash_inside_commit_is_replayed_once(net, elasticsearch, transport, point):
    node = net.add_node(transport=transport)
    node.tendermint.timeout_commit = "300ms"
    tm = node.tendermint
    net.start(node)
    # Armed from the next start: the first Commit with items after it is the block below.
    books, late, before, txs = block_under_fault(net, node, point)

    node.expected_running = False
    assert node.wait_exit(timeout=30) == -signal.SIGKILL, node.log_tail()
    node.exit_reported = True
    # Tendermint's ABCI client loses the connection in the middle of Commit and Tendermint
    # stops itself; it is restarted with the node.
    tm.expected_running = False
    assert tm.wait_exit(timeout=30) == 0, tm.log_tail()
    tm.exit_reported = True

    # All of the block or none of it, records and counters alike.
    store = Store(node.config["app"]["db_path"])
    block_keys = {f"_s:{late}".encode(), f"_d:_{books}_b1".encode(), f"_d:_{books}_b2".encode()}
    state = json.loads(store.get(b"stateKey"))
    if WRITTEN[point]:
        assert block_keys <= set(store.scan())
        assert (state["tx"], state["document"]) == (before["tx"] + 4, before["document"] + 3)
    else:
        assert not block_keys & set(store.scan())
        assert (state["tx"], state["document"]) == (before["tx"], before["document"])

    with_fault(node, None)
    net.start(node)
    replays = [line for line in tm.stdout().splitlines() if "Replay last block" in line]
    assert len(replays) == 1 and REPLAY[point] in replays[0], tm.log_tail()
    found = [committed(tm, tx) for tx in txs]
    assert len({f["height"] for f in found}) == 1, found
    assert [f["tx_result"].get("code", 0) for f in found] == [0] * len(txs)
    crashed_height = int(found[0]["height"])

    # The chain goes on past the replayed block.
    commit(tm, doc_tx(late, book("after")))
    answer = tm.abci_info()
    after = json.loads(answer["data"])
    assert after["height"] == int(answer["last_block_height"]) > crashed_height
    # Counted once: the block's four transactions, three documents, and the one after.
    assert after["tx"] == before["tx"] + 5
    assert after["document"] == before["document"] + 4
    assert after["schema_state"][books]["count"] == before["schema_state"][books]["count"] + 3
    assert after["schema_state"][late]["count"] == 2

    assert store.get(f"_s:{late}".encode()) == json.dumps(
        book_schema("late"), separators=(",", ":")).encode()
    expected = {
        (books, "b0"): {**book("b0"), "_schema_name": books, "_creator": "alice"},
        (books, "b1"): {**book("b1", "second"), "_schema_name": books, "_creator": "bob"},
        (books, "b2"): {**book("b2"), "_schema_name": books, "_creator": "alice"},
        (late, "after"): {**book("after"), "_schema_name": late, "_creator": "alice"},
    }
    assert len(store.scan(b"_d:")) == len(expected)
    node.wait_indexed()
    for (schema, doc_id), doc in expected.items():
        assert stored_doc(store, schema, doc_id) == doc, (schema, doc_id)
        assert es_source(elasticsearch, schema, doc_id) == doc, (schema, doc_id)
    # The index was created with the schema's mapping before the documents widened it.
    properties = elasticsearch.request("GET", f"/{late}/_mapping").json()[late]["mappings"][
        "properties"]
    assert (properties["id"], properties["title"]) == ({"type": "keyword"}, {"type": "text"})


@pytest.mark.parametrize("record", [b"{not json", b'{"height":"seven"}', b"[1,2]"],
                         ids=["not-json", "wrong-kind", "not-an-object"])
def test_state_record_that_does_not_decode_stops_start_up(net, record):
    node = net.add_node(index_mode="off")
    tm = node.tendermint
    net.start(node)
    wait_until(lambda: info(tm)["height"] >= 2, watch=[node, tm], what="two commits")
    net.stop(node)

    store = Store(node.config["app"]["db_path"])
    store.put(b"stateKey", record)
    node.start()
    node.expected_running = False
    assert node.wait_exit(timeout=30) == 2, node.log_tail()
    node.exit_reported = True
    assert node.stderr().strip(), node.log_tail()
    # Nothing was written over the record: an operator still finds what was there.
    assert store.get(b"stateKey") == record


# How a node ends in the middle of a block under the gRPC transport: its status, and whether
# its Tendermint runs on. Killed inside DeliverTx, the call under way fails and Tendermint stops
# itself. Stopped cleanly (SIGTERM) while answering it, the node finishes the call and its
# server takes no other; Tendermint's next call waits for the node to come back and delivers
# the rest of the block to the new process, which has not seen the block's BeginBlock.
MID_BLOCK = {"deliver-tx-second": (-signal.SIGKILL, False),
             "deliver-tx-second:stop": (0, True)}


@pytest.mark.parametrize("point", list(MID_BLOCK))
def test_node_ended_mid_block_never_commits_part_of_it(net, point):
    # A chain with a state hash, and a full node that checks every block's app hash against
    # its own: a block committed in part would split them.
    node, = hashed_chain(net, 1, index_mode="off")
    follower = net.add_full_node([node])
    net.start_all([node, follower])
    tm = node.tendermint
    # Armed from the next start: the second DeliverTx of the block below.
    books, late, before, txs = block_under_fault(net, node, point)

    status, engine_runs_on = MID_BLOCK[point]
    node.expected_running = False
    assert node.wait_exit(timeout=30) == status, node.log_tail()
    node.exit_reported = True
    with_fault(node, None)
    if engine_runs_on:
        # Restarted at once, the node gets the rest of the block and stops before applying it.
        node.start()
        node.expected_running = False
        assert node.wait_exit(timeout=30) == 2, node.log_tail()
        node.exit_reported = True
        assert "DeliverTx arrived without the BeginBlock of its block" in node.stderr(), \
            node.log_tail()
    # The node's end fails Tendermint's call in progress, and Tendermint stops itself.
    tm.expected_running = False
    assert tm.wait_exit(timeout=30) == 0, tm.log_tail()
    tm.exit_reported = True
    assert "consensus connection terminated" in tm.stdout(), tm.log_tail()

    store = Store(node.config["app"]["db_path"])
    state = json.loads(store.get(b"stateKey"))
    assert (state["tx"], state["document"]) == (before["tx"], before["document"])
    assert not {f"_s:{late}".encode(), f"_d:_{books}_b1".encode()} & set(store.scan())

    # Both restarted, Tendermint's handshake gives the node the whole block again.
    net.start(node)
    replays = [line for line in tm.stdout().splitlines() if "Replay last block" in line]
    assert len(replays) == 1 and "using real app" in replays[0], tm.log_tail()
    found = [committed(tm, tx) for tx in txs]
    assert len({f["height"] for f in found}) == 1, found
    assert [f["tx_result"].get("code", 0) for f in found] == [0] * len(txs)
    height = int(found[0]["height"])

    commit(tm, doc_tx(late, book("after")))
    after = info(tm)
    assert after["tx"] == before["tx"] + 5
    assert after["document"] == before["document"] + 4
    assert after["schema_state"][books]["count"] == before["schema_state"][books]["count"] + 3
    assert after["schema_state"][late]["count"] == 2
    # The follower took the blocks after it: its own app hash for the block is the node's.
    follower.tendermint.wait_for_height(height + 2, watch=[node, follower])
    assert app_hash_at(follower.tendermint, height) == app_hash_at(tm, height) != ""

    expected = {
        (books, "b1"): {**book("b1", "second"), "_schema_name": books, "_creator": "bob"},
        (books, "b2"): {**book("b2"), "_schema_name": books, "_creator": "alice"},
        (late, "after"): {**book("after"), "_schema_name": late, "_creator": "alice"},
    }
    for (schema, doc_id), doc in expected.items():
        assert stored_doc(store, schema, doc_id) == doc, (schema, doc_id)
