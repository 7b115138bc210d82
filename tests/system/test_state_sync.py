"""A chain whose genesis chooses a state hash: every block commits to the ledger's records, a
validator that stores a block differently stops at the next block while the others go on, and a
node joins (or rejoins) from a snapshot that its peers serve, checked chunk by chunk and against
the chain's app hash, then builds its search index from the restored store."""

import shutil

import pytest
import requests

from framework.admin import run_admin
from framework.chain import (book_schema, broadcast_commit, bulk_load, doc_tx, info, schema_tx,
                             unique)
from framework.statesync import (agree, app_hash_at, caught_up, hashed_chain, snapshot_hashes,
                                 state_sync_from, take_snapshots, wait_for_snapshot)
from framework.util import wait_until


def load(tm, name: str, count: int):
    created = broadcast_commit(tm, schema_tx(name, book_schema(name)))
    assert created["deliver_tx"].get("code", 0) == 0, created
    for i in range(count):
        doc = {"id": f"b{i}", "title": f"The book number {i} of {name}"}
        answer = broadcast_commit(tm, doc_tx(name, doc))
        assert answer["deliver_tx"].get("code", 0) == 0, answer


@pytest.mark.parametrize("transport", ["socket", "grpc"])
def test_a_new_node_joins_from_a_snapshot_and_builds_its_index(net, elasticsearch, transport):
    # The validators keep no index; the new node's index is what its restore builds.
    validators = hashed_chain(net, 2, index_mode="off")
    net.start_all(validators)
    tm = validators[0].tendermint
    name = unique("books")
    load(tm, name, 30)
    snapshot_height = wait_for_snapshot(validators[0], tm.height())
    wait_for_snapshot(validators[1], snapshot_height - 1)
    # Both write the same bytes for a height, whatever their clocks: a joiner fetches the
    # chunks of one snapshot from every peer that offers it.
    ours, theirs = snapshot_hashes(validators[0]), snapshot_hashes(validators[1])
    assert ours[snapshot_height] == theirs[snapshot_height], (ours, theirs)
    # Every block's header commits to the state of the block before it, the same on both.
    h = tm.height()
    assert len(bytes.fromhex(app_hash_at(tm, h - 1))) == 32
    assert app_hash_at(tm, h - 1) == app_hash_at(validators[1].tendermint, h - 1)
    assert validators[0].tendermint.abci_info()["last_block_app_hash"]

    joiner = net.add_full_node(validators, transport=transport, index_mode="es")
    take_snapshots(joiner)
    state_sync_from(joiner, validators, tm)
    net.start(joiner, timeout=120)
    wait_until(lambda: "state sync: restored height" in joiner.read_log(), timeout=120,
               watch=[joiner, joiner.tendermint], what="the snapshot restore")
    log = joiner.read_log()
    assert "state sync: restoring the snapshot of height" in log
    restored = int(log.split("state sync: restored height ")[1].split()[0])
    assert restored >= snapshot_height
    agree(tm, joiner.tendermint, [*validators, joiner])
    assert info(joiner.tendermint)["document"] == info(tm)["document"] == 30
    # Its search index is rebuilt from the restored store.
    joiner.wait_indexed(timeout=60)
    def counted():
        elasticsearch.request("POST", f"/{name}/_refresh")
        r = elasticsearch.request("GET", f"/{name}/_count")
        return r.status_code == 200 and r.json()["count"] == 30
    wait_until(counted, timeout=60, watch=[joiner], what="30 documents in the rebuilt index")
    found = requests.get(f"{joiner.api_url}/v1/search",
                         params={"schema_name": name, "query": "number 7"}, timeout=30)
    assert found.status_code == 200, found.text
    # It serves snapshots of its own once it has committed enough blocks.
    wait_for_snapshot(joiner, restored)


def test_a_diverging_validator_halts_and_rejoins_from_a_snapshot(net, folder):
    nodes = hashed_chain(net, 4)
    diverging = nodes[3]
    net.start_all(nodes)
    tm = nodes[0].tendermint
    name = unique("books")
    load(tm, name, 3)
    wait_for_snapshot(nodes[0], 0)

    # The fourth validator stores the next document differently from the other three.
    net.stop(diverging)
    diverging.env["NORVASK_FAULT_POINT"] = "alter-document"
    net.start(diverging, timeout=60)
    diverging.tendermint.wait_for_height(tm.height(), timeout=60, watch=nodes)
    load_doc = doc_tx(name, {"id": "diverges", "title": "stored differently on one node"})
    assert broadcast_commit(tm, load_doc)["deliver_tx"].get("code", 0) == 0
    wait_until(lambda: "altering the document" in diverging.read_log(), timeout=30,
               watch=nodes, what="the fault point")

    # It cannot accept the next block, whose header carries the others' hash; they go on.
    def stalled():
        h = diverging.tendermint.height()
        return (h,) if tm.height() >= h + 10 else None
    stuck_at = wait_until(stalled, timeout=60, watch=nodes[:3], what="the others to move on")[0]
    assert diverging.tendermint.height() == stuck_at
    assert "AppHash" in diverging.tendermint.stdout()

    # Restored from the others' snapshot, it rejoins and signs again.
    net.stop(diverging)
    shutil.rmtree(diverging.datadir / "data")
    tm_data = diverging.tendermint.home / "data"
    keep = (tm_data / "priv_validator_state.json").read_text()
    shutil.rmtree(tm_data)
    tm_data.mkdir()
    (tm_data / "priv_validator_state.json").write_text(keep)
    diverging.env.pop("NORVASK_FAULT_POINT")
    wait_for_snapshot(nodes[0], stuck_at)
    state_sync_from(diverging, nodes[:3], tm)
    net.start(diverging, timeout=120)
    wait_until(lambda: "state sync: restored height" in diverging.read_log(), timeout=120,
               watch=nodes, what="the snapshot restore")
    agree(tm, diverging.tendermint, nodes)
    address = diverging.tendermint.validator_key()["address"]

    def signed():
        h = tm.height()
        sigs = tm.block(h)["last_commit"]["signatures"]
        return any(s["validator_address"] == address and s["block_id_flag"] == 2 for s in sigs)
    wait_until(signed, timeout=60, watch=nodes, what="the rejoined validator's signature")

    # Stopped, its store's records hash to what its last block committed to.
    net.stop(nodes[1])
    out = run_admin("state-hash", "--config", str(nodes[1].config_path), check=False)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "match" in out.stdout


def search_answers(node, name: str) -> tuple:
    """What searches through the node's API answer: how many documents mention "lorem", and the
    ids of those whose title holds the word "17" (in id order)."""
    def ask(query, limit):
        r = requests.get(f"{node.api_url}/v1/search", timeout=30, params={
            "index": name, "query": query, "query_field": "title", "limit": limit})
        assert r.status_code == 200 and r.json()["code"] == 0, r.text
        return r.json()["data"]
    everything = ask("lorem", 1)["meta"]["page"]["total_results"]
    some = sorted(item["data"]["id"] for item in ask("17", 50)["items"])
    return everything, some


def test_state_sync_and_replay_join_alike(net, elasticsearch):
    # Four validators without an index; each joining node builds its own in turn.
    validators = hashed_chain(net, 4, index_mode="off", snapshot_interval=20)
    net.start_all(validators)
    tm = validators[0].tendermint
    name = unique("books")
    created = broadcast_commit(tm, schema_tx(name, book_schema(name)))
    assert created["deliver_tx"].get("code", 0) == 0, created
    count = 2000

    def make(n):
        return doc_tx(name, {"id": f"b{n}", "title": f"{n} " + "lorem ipsum " * 80})
    bulk_load(tm, make, count)
    wait_for_snapshot(validators[0], tm.height())

    answers = {}
    for way in ("state sync", "replay"):
        joiner = net.add_full_node(validators, index_mode="es")
        if way == "state sync":
            state_sync_from(joiner, validators[:2], tm)
        net.start(joiner, timeout=120)
        caught_up(joiner.tendermint, tm.height(), watch=validators)
        agree(tm, joiner.tendermint, [*validators, joiner])
        assert info(joiner.tendermint)["document"] == count
        joiner.wait_indexed(timeout=120)
        answers[way] = search_answers(joiner, name)
        restored = "state sync: restored height" in joiner.read_log()
        assert restored == (way == "state sync"), way
        net.stop(joiner)
        assert elasticsearch.request("DELETE", f"/{name}").status_code == 200
    assert answers["state sync"] == answers["replay"] == (count, ["b17"])


def test_a_record_of_4_mib_reaches_a_joiner_in_chunks_every_grpc_engine_accepts(net, elasticsearch):
    from framework.chain import compact
    from framework.store import Store

    # A record just under 4 MiB: kept whole in one chunk, with the answer's few bytes of framing
    # it would pass what Tendermint's gRPC client accepts, and every node asked for it would stop.
    record_bytes = 4_194_300
    validators = hashed_chain(net, 2, index_mode="off", snapshot_interval=10, keep=5)
    for node in validators:
        assert node.transport == "grpc"
        node.tendermint.set_config({
            ("mempool", "max_tx_bytes"): str(8 << 20),
            ("mempool", "max_txs_bytes"): str(2 << 30),
            ("rpc", "max_body_bytes"): str(16 << 20),
        })
    net.start_all(validators)
    tm = validators[0].tendermint
    name = unique("books")
    load(tm, name, 5)
    key = f"_d:_{name}_big".encode()
    # Stored as its JSON with the writer and the schema beside the fields.
    stored_empty = {"_creator": "alice", "_schema_name": name, "id": "big", "title": ""}
    title = "x" * (record_bytes - 8 - len(key) - len(compact(stored_empty)))
    answer = broadcast_commit(tm, doc_tx(name, {"id": "big", "title": title}))
    assert answer["deliver_tx"].get("code", 0) == 0, answer["deliver_tx"]
    stored = Store(validators[0].config["app"]["db_path"]).get(key)
    assert 8 + len(key) + len(stored) == record_bytes
    for i in range(5):
        doc = {"id": f"after{i}", "title": f"written after the large one, {i}"}
        assert broadcast_commit(tm, doc_tx(name, doc))["deliver_tx"].get("code", 0) == 0

    snapshot_height = wait_for_snapshot(validators[0], int(answer["height"]))
    wait_for_snapshot(validators[1], snapshot_height - 1)
    chunks = snapshot_chunks(validators[0])[snapshot_height]
    assert chunks >= 5, "chunks of at most 1 MiB: the record spans several"

    joiner = net.add_full_node(validators, transport="grpc")
    state_sync_from(joiner, validators, tm)
    net.start(joiner, timeout=120)
    everyone = [*validators, joiner]
    watch = [*everyone, *(n.tendermint for n in everyone)]
    wait_until(lambda: "state sync: restored height" in joiner.read_log(), timeout=180,
               watch=watch, what="the snapshot restore")
    log = joiner.read_log()
    restored = int(log.split("state sync: restored height ")[1].split()[0])
    assert restored >= snapshot_height
    applied = log.split("state sync: applied ")[-1].split()
    assert applied[0] == applied[2], f"every chunk applied: {applied[:3]}"
    assert int(applied[0]) >= 5

    # Serving went through: every engine is still up and the chain goes on, the joiner at the
    # validators' app hash.
    agree(tm, joiner.tendermint, watch)
    for node in everyone:
        node.tendermint.wait_for_height(node.tendermint.height() + 3, timeout=60, watch=watch)
    assert info(joiner.tendermint)["document"] == info(tm)["document"] == 11


def snapshot_chunks(node) -> dict[int, int]:
    """Height to chunk count of the snapshots the node keeps, as norvask-admin snapshots lists
    them."""
    out = run_admin("snapshots", "--config", str(node.config_path))
    rows = [line.split() for line in out.stdout.splitlines()[1:]]
    return {int(row[0]): int(row[1]) for row in rows if row}
