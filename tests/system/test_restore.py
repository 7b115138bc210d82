"""A restore is bounded, staged and verified before anything serves it: hostile snapshot offers
sent over the node's own ABCI socket are refused without filling its disk, and a restore that
dies half-way leaves a node that starts and follows its chain from genesis."""

import json
import shutil

import requests

from framework.abci import ABCIClient, snapshot_metadata, snapshot_record
from framework.chain import book_schema, broadcast_commit, doc_tx, info, schema_tx, unique
from framework.statesync import (agree, caught_up, hashed_chain, snapshot_heights,
                                 state_sync_from, wait_for_snapshot)
from framework.util import wait_until


def load(tm, name: str, count: int):
    assert broadcast_commit(tm, schema_tx(name, book_schema(name)))["deliver_tx"].get(
        "code", 0) == 0
    for i in range(count):
        doc = {"id": f"b{i}", "title": f"The book number {i} of {name}"}
        assert broadcast_commit(tm, doc_tx(name, doc))["deliver_tx"].get("code", 0) == 0


def disk_use(path) -> int:
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def test_hostile_snapshot_offers_are_refused_and_the_node_joins_afterwards(net):
    validators = hashed_chain(net, 2, index_mode="off")
    net.start_all(validators)
    tm = validators[0].tendermint
    load(tm, unique("books"), 5)
    wait_for_snapshot(validators[0], 0)

    # The joiner's node runs alone; a hostile engine speaks to its ABCI socket.
    joiner = net.add_full_node(validators, transport="socket")
    joiner.start()
    joiner.wait_for_ready()
    data = joiner.datadir / "data"
    abci = ABCIClient("127.0.0.1", joiner.abci_port)
    chain_hash = bytes(32)

    # A declared size beyond the free disk is refused before anything is written.
    chunk = snapshot_record(b"_s:a", b"x" * 100)
    total = shutil.disk_usage(data).free + (1 << 30)
    count = -(-total // (1 << 20))
    if count <= 100_000:  # else the chunk count alone is refused
        metadata = snapshot_metadata([chunk] * count, chunk_size=1 << 20, total=total)
        assert abci.offer_snapshot(height=20, chunks=count, metadata=metadata,
                                   app_hash=chain_hash) == "REJECT"
        assert "it declares" in joiner.read_log()
    assert not (data / "kvstore-restore").exists()

    # Chunks that match their metadata, whose records do not hash to the chain's app hash.
    chunks = [snapshot_record(b"_s:" + bytes([97 + i]), b"v" * 1000) for i in range(3)]
    fake = snapshot_metadata(chunks)
    assert abci.offer_snapshot(height=20, chunks=3, metadata=fake, app_hash=chain_hash) == \
        "ACCEPT"
    # An oversized chunk (Tendermint would pass up to 16 MB) is refetched from another peer.
    answer = abci.apply_snapshot_chunk(0, chunks[0] + b"\0" * (8 << 20), "liar")
    assert answer["result"] == "RETRY" and answer["reject_senders"] == ["liar"], answer
    for i in range(2):
        assert abci.apply_snapshot_chunk(i, chunks[i], "peer")["result"] == "ACCEPT"
    # Until the snapshot proves itself the node serves no ledger, and says why.
    during = requests.get(f"{joiner.api_url}/v1/list_schema", timeout=10).json()
    assert during["code"] == 506, during
    assert abci.apply_snapshot_chunk(2, chunks[2], "peer")["result"] == "REJECT_SNAPSHOT"
    abci.close()
    assert not (data / "kvstore-restore").exists()
    assert disk_use(data) < 64 << 20
    after = requests.get(f"{joiner.api_url}/v1/list_schema", timeout=10).json()
    assert after["code"] == 0, after

    # The node still starts and joins from the validators' real snapshot.
    joiner.stop()
    state_sync_from(joiner, validators, tm)
    net.start(joiner, timeout=120)
    wait_until(lambda: "state sync: restored height" in joiner.read_log(), timeout=120,
               watch=[*validators, joiner], what="the snapshot restore")
    agree(tm, joiner.tendermint, [*validators, joiner])
    assert info(joiner.tendermint)["document"] == info(tm)["document"] == 5


# Killed after its verified records moved into the store but before its state was written: the
# harder of the two crash points (staged files alone are dropped with their folder, which the
# unit tests show).
def test_a_restore_killed_half_way_is_dropped_and_the_node_follows_the_chain(net):
    point = "restore-after-ingest"
    validators = hashed_chain(net, 2, index_mode="off")
    net.start_all(validators)
    tm = validators[0].tendermint
    load(tm, unique("books"), 20)
    wait_for_snapshot(validators[0], 0)

    joiner = net.add_full_node(validators, transport="socket")
    state_sync_from(joiner, validators, tm)
    joiner.env["NORVASK_FAULT_POINT"] = point
    net.start(joiner, timeout=120)
    assert joiner.wait_exit(timeout=120) == -9, "killed at the fault point"
    assert f"fault point reached, killing the process: {point}" in joiner.read_log()
    joiner.tendermint.stop(expect=None, timeout=30)  # it stops itself once the node is gone

    # Started again without state sync: the half-restored records go, and the node replays the
    # chain from genesis to the validators' app hash.
    joiner.env.pop("NORVASK_FAULT_POINT")
    joiner.tendermint.set_config({("statesync", "enable"): "false"})
    net.start(joiner, timeout=120)
    assert "dropping the" in joiner.read_log()
    caught_up(joiner.tendermint, tm.height(), watch=validators)
    agree(tm, joiner.tendermint, [*validators, joiner])
    assert info(joiner.tendermint)["document"] == info(tm)["document"] == 20
    assert json.loads(joiner.tendermint.abci_info()["data"])["height"] >= 1


def test_a_snapshot_damaged_on_disk_is_neither_listed_nor_served_and_goes_at_start_up(net):
    node = hashed_chain(net, 1, index_mode="off")[0]
    net.start(node)
    load(node.tendermint, unique("books"), 3)
    height = wait_for_snapshot(node, 0)
    net.stop(node)
    folder = node.datadir / "data" / "snapshots" / f"{height:020d}"
    chunk = folder / "chunk-0"
    chunk.write_bytes(chunk.read_bytes()[:-1])  # a power loss cut it short
    assert height not in snapshot_heights(node)

    # At the next start it is removed, with a line that says why, and the chain goes on.
    net.start(node)
    assert not folder.exists()
    assert f"snapshots: removing the snapshot of height {height}" in node.read_log()
    node.tendermint.wait_for_height(node.tendermint.height() + 1, timeout=30, watch=[node])
