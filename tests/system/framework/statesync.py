"""Chains whose genesis chooses the state hash, and nodes that join them by state sync."""

import json

from .admin import run_admin
from .util import wait_until

SCHEME = "lthash16-blake2b/1"


def hashed_chain(net, count: int, *, snapshot_interval: int = 10, keep: int = 5,
                 **chain_args):
    """count validators (not started) of a chain whose genesis chooses the state hash, taking a
    snapshot every snapshot_interval blocks and keeping the newest keep."""
    chain_args.setdefault("timeout_commit", "200ms")
    nodes = net.add_validators(count, **chain_args)
    genesis = json.loads(nodes[0].tendermint.genesis_path.read_text())
    genesis["app_state"] = {"state_hash": SCHEME}
    for node in nodes:
        node.tendermint.genesis_path.write_text(json.dumps(genesis, indent=2))
        take_snapshots(node, snapshot_interval, keep)
    return nodes


def take_snapshots(node, interval: int = 10, keep: int = 5):
    node.config["app"]["snapshot_interval"] = interval
    node.config["app"]["snapshot_keep_recent"] = keep


def app_hash_at(tm, height: int) -> str:
    """The app hash the chain agreed on after block height: the next block's header holds it."""
    return tm.block(height + 1)["header"]["app_hash"]


def state_sync_from(node, servers, trust_tm):
    """Configures node's Tendermint to state-sync from servers' RPC, trusting trust_tm's latest
    block."""
    height = trust_tm.height()
    trust = trust_tm.rpc("block", height=height)["block_id"]["hash"]
    node.tendermint.set_config({
        ("statesync", "enable"): "true",
        ("statesync", "rpc_servers"): json.dumps(
            ",".join(s.tendermint.rpc_url for s in servers)),
        ("statesync", "trust_height"): str(height),
        ("statesync", "trust_hash"): json.dumps(trust),
        ("statesync", "trust_period"): '"168h0m0s"',
        ("statesync", "discovery_time"): '"5s"',
    })


def snapshot_hashes(node) -> dict[int, str]:
    """Height to hash of the snapshots the node keeps, as norvask-admin snapshots lists them."""
    out = run_admin("snapshots", "--config", str(node.config_path))
    lines = out.stdout.splitlines()
    if lines and lines[0].startswith("no snapshots in "):
        return {}
    assert lines and lines[0].split() == ["HEIGHT", "CHUNKS", "BYTES", "HASH"], out.stdout
    return {int(row[0]): row[3] for row in (line.split() for line in lines[1:]) if row}


def snapshot_heights(node) -> list[int]:
    """The heights of the snapshots the node keeps."""
    return list(snapshot_hashes(node))


def wait_for_snapshot(node, above: int, timeout: float = 60.0) -> int:
    """Waits until node keeps a snapshot above the given height; its height."""
    def listed():
        heights = snapshot_heights(node)
        return (max(heights),) if heights and max(heights) > above else None
    return wait_until(listed, timeout=timeout, watch=[node, node.tendermint],
                      what=f"a snapshot above height {above}")[0]


def caught_up(tm, height: int, timeout: float = 600.0, watch=()):
    """Waits until tm has left block sync and reached height."""
    def done():
        s = tm.status()["sync_info"]
        return not s["catching_up"] and int(s["latest_block_height"]) >= height
    wait_until(done, timeout=timeout, interval=0.2, watch=[tm, *tm.watch_also, *watch],
               what=f"{tm.name} to catch up to height {height}")


def agree(a_tm, b_tm, watch):
    """Both Tendermints reach a common height with the same app hash there; that height."""
    height = a_tm.height() + 2
    b_tm.wait_for_height(height, timeout=120, watch=watch)
    a_tm.wait_for_height(height + 1, timeout=60, watch=watch)
    b_tm.wait_for_height(height + 1, timeout=60, watch=watch)
    assert app_hash_at(a_tm, height) == app_hash_at(b_tm, height) != ""
    return height
