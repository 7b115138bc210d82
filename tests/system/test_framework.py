"""The harness itself, against Tendermint's built-in application: a chain comes up with the
harness's configuration, and a process that dies fails a wait at once with its logs."""

import json
import signal

import pytest

from framework import ProcessError, TendermintNode


def test_tendermint_with_builtin_app_makes_blocks(folder):
    tm = TendermintNode(folder / "tm", proxy_app="kvstore").init()
    tm.start()
    try:
        tm.wait_for_ready()
        height = tm.wait_for_height(3)
        info = tm.abci_info()
        assert int(info["last_block_height"]) >= 3
        assert json.loads(info["data"]) == {"size": 0}
        assert tm.rpc("block", height=height)["block"]["header"]["height"] == str(height)
    finally:
        tm.stop(signal.SIGTERM, expect=0)


def test_wait_fails_fast_with_logs_when_process_dies(folder):
    tm = TendermintNode(folder / "tm", proxy_app="kvstore").init()
    genesis = tm.home / "config" / "genesis.json"
    genesis.write_text(genesis.read_text().replace('"chain_id"', '"chain_idx"'))
    tm.start()
    with pytest.raises(ProcessError) as failure:
        tm.wait_for_ready(timeout=120)
    assert "exited unexpectedly" in str(failure.value)
    assert "chain_id" in str(failure.value)  # Tendermint's own complaint, from its log tail
    assert tm.returncode != 0
