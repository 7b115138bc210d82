"""A chain of several validators: the administrator changes the validator set through the HTTP
API with requests signed by norvask-admin, a validator that stops leaves the chain running and
catches up when it comes back, and a node killed in the middle of a block that changes the
validator set is replayed into agreement with the others."""

import signal

import pytest
import requests

from framework import AdminKey, RPCError
from framework.admin import post_update_validator
from framework.chain import (book_schema, broadcast_commit, broadcast_sync, committed, envelope,
                             info, schema_tx, unique)
from framework.util import wait_until


def api_validators(node, height: int) -> dict:
    """{address: voting power} at height, through the node's chain proxy."""
    answer = requests.get(f"{node.api_url}/v1/chain/validators",
                          params={"height": height, "per_page": 100}, timeout=10).json()
    return {v["address"]: int(v["voting_power"]) for v in answer["result"]["validators"]}


def tx_height(tm, tx_hash_hex: str) -> int:
    """The height of a committed transaction, once tm has indexed it."""
    def lookup():
        try:
            return tm.rpc("tx", hash=bytes.fromhex(tx_hash_hex))
        except RPCError:
            return None
    return int(wait_until(lookup, watch=[tm], what=f"tx {tx_hash_hex[:12]}")["height"])


def signers(tm, height: int) -> set[str]:
    """Addresses whose precommits for the block before height are in height's last commit."""
    sigs = tm.block(height)["last_commit"]["signatures"]
    return {s["validator_address"] for s in sigs if s["block_id_flag"] == 2}


def wait_for_signature(tm, address: str, from_height: int, watch=()) -> int:
    """Waits for a block at or above from_height whose last commit holds address's
    signature; that block's height."""
    seen = {"next": from_height}

    def signed():
        while seen["next"] <= tm.height():
            h = seen["next"]
            if address in signers(tm, h):
                return (h,)
            seen["next"] = h + 1
        return None
    return wait_until(signed, timeout=60, watch=[tm, *watch],
                      what=f"a block signed by {address}")[0]


def with_fault(node, point: str | None):
    node.env = {k: v for k, v in node.env.items() if k != "NORVASK_FAULT_POINT"}
    if point:
        node.env["NORVASK_FAULT_POINT"] = point


def start_chain(net, folder, fault_point=None, **chain_args):
    """Four validators trusting one administrator, past their first blocks; with fault_point,
    the second node kills itself when it reaches that point."""
    admin = AdminKey(folder / "admin.key")
    nodes = net.add_validators(4, **chain_args)
    admin.configure(*nodes)
    with_fault(nodes[1], fault_point)
    net.start_all(nodes)
    nodes[0].tendermint.wait_for_height(3, watch=nodes)
    return admin, nodes


def send_to_every_mempool(nodes, *txs: bytes):
    """broadcast_sync of the txs to every node's Tendermint right after a new block, so that
    whichever validator proposes next holds all of them and puts them in one block."""
    tm = nodes[0].tendermint
    height = tm.height()
    wait_until(lambda: tm.height() > height, interval=0.005, watch=nodes, what="a new block")
    for node in nodes:
        for tx in txs:
            try:
                assert broadcast_sync(node.tendermint, tx)[0]["code"] == 0
            except RPCError as exc:  # gossip got there first
                assert "tx already exists in cache" in str(exc), exc


def test_administrator_adds_and_removes_a_validator_through_the_api(net, folder):
    admin, nodes = start_chain(net, folder)
    tm = nodes[0].tendermint
    genesis_set = tm.validators()
    assert len(genesis_set) == 4 and set(genesis_set.values()) == {10}

    fifth = net.add_full_node(nodes)
    admin.configure(fifth)
    net.start(fifth, timeout=60)
    fifth.tendermint.wait_for_height(tm.height(), timeout=60, watch=nodes)
    key = fifth.tendermint.validator_key()
    address, pub_key = key["address"], key["pub_key"]["value"]
    assert address not in genesis_set

    # Posted to another node than the one whose blocks are read: the change travels the chain.
    answer = admin.update_validator(nodes[1], pub_key, 10, seq=1)
    assert answer["code"] == 0, answer
    added_at = tx_height(tm, answer["tx"])
    tm.wait_for_height(added_at + 2, watch=[*nodes, fifth])
    # Returned by EndBlock of the block that holds it, the change takes effect two blocks on.
    assert address not in api_validators(nodes[2], added_at + 1)
    assert api_validators(nodes[2], added_at + 2) == {**genesis_set, address: 10}
    wait_for_signature(tm, address, added_at + 3, watch=[*nodes, fifth])
    assert fifth.tendermint.status()["validator_info"]["voting_power"] == "10"

    # Neither the same request again nor a new one that reuses its sequence number is applied.
    replay = post_update_validator(nodes[1], admin.sign_validator(pub_key, 10, 1), admin.address)
    assert replay["code"] == 500, replay
    reused = admin.update_validator(nodes[0], pub_key, 30, seq=1)
    assert reused["code"] == 500, reused
    # Wrapped in a new envelope, a replay gets past the mempool's cache of seen transactions
    # to the ledger, which refuses the used sequence number and takes the next one.
    def rewrapped(seq):
        body = admin.sign_validator(pub_key, 10, seq).strip()
        return envelope("validator", body, creator=admin.address)[:-1] + b',"again":1}'
    assert tm.rpc("check_tx", tx=rewrapped(1)).get("code", 0) == 400
    assert tm.rpc("check_tx", tx=rewrapped(2)).get("code", 0) == 0
    assert tm.validators()[address] == 10

    removal = admin.update_validator(nodes[2], pub_key, 0, seq=2)
    assert removal["code"] == 0, removal
    removed_at = tx_height(tm, removal["tx"])
    tm.wait_for_height(removed_at + 3, watch=[*nodes, fifth])
    assert address in api_validators(nodes[0], removed_at + 1)
    assert api_validators(nodes[0], removed_at + 2) == genesis_set
    assert address not in signers(tm, removed_at + 3)
    # The fifth Tendermint follows the chain on as a full node.
    fifth.tendermint.wait_for_height(removed_at + 3, watch=[*nodes, fifth])
    assert fifth.tendermint.status()["validator_info"]["voting_power"] == "0"


def test_chain_commits_without_one_validator_which_catches_up_on_return(net, folder):
    _, nodes = start_chain(net, folder)
    tm = nodes[0].tendermint
    stopped = nodes[3]
    stopped_address = stopped.tendermint.validator_key()["address"]

    net.stop(stopped)
    down_from = tm.height()
    name = unique("books")
    written = broadcast_commit(tm, schema_tx(name, book_schema("book")))
    assert written["deliver_tx"].get("code", 0) == 0, written
    tm.wait_for_height(down_from + 5, watch=nodes[:3])
    assert stopped_address not in signers(tm, tm.height())
    expected = info(tm)

    net.start(stopped, timeout=60)
    caught_up = tm.height()
    stopped.tendermint.wait_for_height(caught_up, timeout=60, watch=nodes)
    # The returning node applied the blocks it missed, the schema among them.
    wait_until(lambda: info(stopped.tendermint)["tx"] >= expected["tx"], watch=nodes,
               what="the returning node to count the missed transactions")
    assert name in info(stopped.tendermint)["schema_state"]
    wait_for_signature(tm, stopped_address, caught_up, watch=nodes)


# Killed before the block's write, the node has the block delivered to it again; after it,
# Tendermint replays the block's saved results alone.
REPLAY = {"commit-before-write": "Replay last block using real app",
          "commit-after-write": "Replay last block using mock app"}


@pytest.mark.parametrize("point", list(REPLAY))
def test_crash_in_a_block_with_a_validator_change_is_replayed(net, folder, point):
    admin, nodes = start_chain(net, folder, fault_point=point, timeout_commit="500ms")
    crashing = nodes[1]
    tm, crash_tm = nodes[0].tendermint, crashing.tendermint

    # A key that no process signs with: power 1 leaves the running validators over two thirds.
    newcomer = AdminKey(folder / "newcomer.key").pub_key
    change = envelope("validator", admin.sign_validator(newcomer, 1, 1).strip(),
                      creator=admin.address)
    # The schema gives the block items to write at Commit, where the fault points sit.
    txs = [schema_tx(unique("books"), book_schema("book")), change]
    send_to_every_mempool(nodes, *txs)

    crashing.expected_running = False
    assert crashing.wait_exit(timeout=60) == -signal.SIGKILL, crashing.log_tail()
    crashing.exit_reported = True
    # Its Tendermint loses the application in the middle of the block and stops itself.
    crash_tm.expected_running = False
    assert crash_tm.wait_exit(timeout=60) == 0, crash_tm.log_tail()
    crash_tm.exit_reported = True

    found = [committed(tm, tx, watch=nodes[2:]) for tx in txs]
    assert {f["height"] for f in found} == {found[0]["height"]}
    assert [f["tx_result"].get("code", 0) for f in found] == [0, 0]
    changed_at = int(found[0]["height"])
    tm.wait_for_height(changed_at + 2, watch=nodes[2:])
    assert len(tm.validators(changed_at + 2)) == 5

    with_fault(crashing, None)
    net.start(crashing, timeout=60)
    replays = [line for line in crash_tm.stdout().splitlines() if "Replay last block" in line]
    assert len(replays) == 1 and REPLAY[point] in replays[0], crash_tm.log_tail()

    # Back in agreement: it follows the chain past the block (a different validator set or app
    # hash would stop it there) and holds the change exactly once.
    crash_tm.wait_for_height(tm.height() + 2, timeout=60, watch=nodes)
    assert crash_tm.validators(changed_at + 2) == tm.validators(changed_at + 2)
    wait_until(lambda: info(crash_tm)["tx"] == info(tm)["tx"], watch=nodes,
               what="the restarted node to count every transaction once")
    crashing_address = crash_tm.validator_key()["address"]
    wait_for_signature(tm, crashing_address, tm.height(), watch=nodes)

    # The restarted node knows the applied sequence number: a reuse is refused there, the next
    # one passes.
    reuse = envelope("validator", admin.sign_validator(newcomer, 5, 1).strip(),
                     creator=admin.address)
    assert crash_tm.rpc("check_tx", tx=reuse).get("code", 0) == 400
    removal = admin.update_validator(crashing, newcomer, 0, seq=2)
    assert removal["code"] == 0, removal
    removed_at = tx_height(crash_tm, removal["tx"])
    tm.wait_for_height(removed_at + 2, watch=nodes)
    assert len(tm.validators(removed_at + 2)) == 4
