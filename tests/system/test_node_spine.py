"""The node's spine against real peers: start-up and its failures, blocks through both ABCI
transports, Info, shutdown on a signal and restart from the saved state."""

import json
import os
import re
import signal
import socket
import subprocess
import time
from dataclasses import dataclass, field
from typing import Callable

import pytest
import requests

from framework import (Process, admin_binary, dump_toml, free_port, node_binary, node_config,
                       wait_until)

# --- start-up failures: the binary alone, with a crafted configuration and HOME ---------------


def _edit(**changes):
    """A configuration edit: changes maps "table.key" to a new value, or to None to drop the
    key; a bare table name mapped to None drops the whole table."""
    def apply(cfg, home):
        for path, value in changes.items():
            table, _, key = path.partition(".")
            if not key:
                del cfg[table]
            elif value is None:
                del cfg[table][key]
            else:
                cfg[table][key] = value.format(home=home) if isinstance(value, str) else value
        return dump_toml(cfg)
    return apply


def _db_path_is_a_file(cfg, home):
    (home / "not-a-dir").write_text("")
    cfg["app"]["db_path"] = str(home / "not-a-dir")
    return dump_toml(cfg)


def _config_is_a_fifo(cfg, home):
    """No writer will ever come: a node that opens it for reading waits for ever."""
    os.mkfifo(home / "config.toml")


def _config_too_large(cfg, home):
    """Valid TOML up front, then blanks past 16 MiB (sparse: it costs no disk)."""
    path = home / "config.toml"
    path.write_text(dump_toml(cfg))
    os.truncate(path, 16 * 1024 * 1024 + 1)


USAGE = ["config file name", "show norvask version"]


@dataclass
class StartCase:
    id: str
    args: list
    status: int
    # (stream, text): text must occur in the stream ("stdout", "stderr" or "log"); a compiled
    # pattern must match it. "{home}" in a text is the case's HOME.
    expect: list
    # (stream, text) pairs that must not occur.
    absent: list = field(default_factory=list)
    # Returns the text of {home}/config.toml, or None when it made the file itself.
    config: Callable | None = field(default_factory=_edit)
    occupy: str | None = None  # "abci" or "prom": something else listens there first


CFG = "$HOME/config.toml"  # passed unexpanded: the node expands it

START_CASES = [
    StartCase("version-ignores-broken-config", ["-v", "-config", CFG], 0,
              [("stdout", re.compile(r"\Aversion: .* build_time: .* git_commit: .*\Z"))],
              config=lambda cfg, home: "[app\nnot toml at all"),
    StartCase("config-missing", ["-config", "$HOME/absent/config.toml"], 2,
              [("stderr", "config file not exist: path=$HOME/absent/config.toml")],
              config=None),
    StartCase("config-not-toml", ["-config", CFG], 2,
              [("stderr", "config parse error: path={home}/config.toml err=")],
              config=lambda cfg, home: "[app]\nlog_level = \n"),
    StartCase("integer-given-as-text", ["-config", CFG], 2,
              [("stderr", "config parse error: path={home}/config.toml err=")],
              config=_edit(**{"es.retry_times": "3"})),
    StartCase("text-given-as-integer", ["-config", CFG], 2,
              [("stderr", "config parse error: path={home}/config.toml err=")],
              config=_edit(**{"tendermint.app_addr": 26658})),
    StartCase("log-level-unknown", ["-config", CFG], 1,
              [("stderr", "failed to init log: err="), ("stderr", "loud")],
              config=_edit(**{"app.log_level": "loud"})),
    StartCase("app-table-missing", ["-config", CFG], 1,
              [("stderr", "failed to init log: err=")], config=_edit(app=None)),
    StartCase("log-directory-missing", ["-config", CFG], 1,
              [("stderr", "failed to init log: err=")],
              config=_edit(**{"app.log_path": "{home}/missing/app.log"})),
    # The file is not read: /dev/zero would grow without end, a pipe would block for ever.
    StartCase("config-is-a-device", ["-config", "/dev/zero"], 2,
              [("stderr", "config parse error: path=/dev/zero err=read /dev/zero: not a regular "
                          "file")], config=None),
    StartCase("config-is-a-fifo", ["-config", CFG], 2,
              [("stderr", "config parse error: path={home}/config.toml err=read "
                          "{home}/config.toml: not a regular file")],
              config=_config_is_a_fifo),
    StartCase("config-too-large", ["-config", CFG], 2,
              [("stderr", "config parse error: path={home}/config.toml err=read "
                          "{home}/config.toml: file larger than 16777216 bytes")],
              config=_config_too_large),
    # Numbers that sized a list of two billion waits, or wrapped into "no time limit".
    StartCase("es-retry-times-absurd", ["-config", CFG], 2,
              [("stderr", "es.retry_times = 2000000000 is out of range [0, 100]")],
              config=_edit(**{"es.retry_times": 2000000000})),
    StartCase("es-time-out-past-int32", ["-config", CFG], 2,
              [("stderr", "es.time_out = 2147483648 is out of range [0, 3600000]")],
              config=_edit(**{"es.time_out": 2147483648})),
    StartCase("es-retry-interval-negative", ["-config", CFG], 2,
              [("stderr", "es.retry_interval = -1 is out of range [0, 60000]")],
              config=_edit(**{"es.retry_interval": -1})),
    # Fatal start-up entries reach standard error whatever the level, not only the log file.
    StartCase("transport-unknown", ["-config", CFG], 1,
              [("log", "failed to create acbi server err="), ("log", "unknown server type quic"),
               ("stderr", "failed to create acbi server err=unknown server type quic")],
              config=_edit(**{"tendermint.app_transport": "quic"})),
    StartCase("transport-unknown-debug-level", ["-config", CFG], 1,
              [("log", "failed to create acbi server err="),
               ("stderr", "failed to create acbi server err="),
               ("stderr", "unknown server type quic")],
              config=_edit(**{"tendermint.app_transport": "quic", "app.log_level": "debug"})),
    StartCase("abci-address-in-use-socket", ["-config", CFG], 1,
              [("log", "failed to start acbi server err="),
               ("stderr", "failed to start acbi server err=listen tcp 127.0.0.1:"),
               ("stderr", "bind: address already in use")],
              config=_edit(**{"tendermint.app_transport": "socket"}), occupy="abci"),
    StartCase("abci-address-in-use-grpc", ["-config", CFG], 1,
              [("log", "failed to start acbi server err="),
               ("stderr", "bind: address already in use")],
              config=_edit(**{"tendermint.app_transport": "grpc"}), occupy="abci"),
    # A port past 65535 once listened on that port modulo 65536, without a word.
    StartCase("abci-port-out-of-range-socket", ["-config", CFG], 1,
              [("stderr", "failed to start acbi server err=listen tcp: address 99999: invalid "
                          "port")],
              config=_edit(**{"tendermint.app_transport": "socket",
                              "tendermint.app_addr": "tcp://127.0.0.1:99999"})),
    StartCase("abci-port-out-of-range-grpc", ["-config", CFG], 1,
              [("stderr", "failed to start acbi server err=listen tcp: address 65537: invalid "
                          "port")],
              config=_edit(**{"tendermint.app_transport": "grpc",
                              "tendermint.app_addr": "tcp://127.0.0.1:65537"})),
    StartCase("abci-unix-path-unwritable", ["-config", CFG], 1,
              [("stderr", "failed to start acbi server err=listen unix {home}/missing/abci.sock: "
                          "bind: no such file or directory")],
              config=_edit(**{"tendermint.app_transport": "socket",
                              "tendermint.app_addr": "unix://{home}/missing/abci.sock"})),
    StartCase("metrics-address-in-use", ["-config", CFG], 2,
              [("stderr", "failed to start prometheus: ")], occupy="prom"),
    StartCase("store-path-is-a-file", ["-config", CFG], 2,
              [("stderr", "init tm db error: ")], config=_db_path_is_a_file),
    StartCase("search-host-unusable", ["-config", CFG], 2,
              [("stderr", "connect Client failed")],
              config=_edit(**{"app.index_mode": "es", "es.hosts": ["es-node:9200"]})),
    StartCase("unknown-option", ["-bogus"], 2, [("stderr", u) for u in USAGE], config=None),
    StartCase("help", ["-h"], 0, [("stderr", u) for u in USAGE], config=None),
]


def _listen(port: int) -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


@pytest.mark.parametrize("case", START_CASES, ids=lambda c: c.id)
def test_startup_failures(folder, case):
    home = folder
    ports = {"abci": free_port(), "api": free_port(), "prom": free_port()}
    cfg = node_config(home, abci_port=ports["abci"], api_port=ports["api"],
                      prom_port=ports["prom"], tendermint_addr="http://127.0.0.1:1",
                      es_hosts=["127.0.0.1:1"], index_mode="off")
    if case.config is not None:
        text = case.config(cfg, home)
        if text is not None:
            (home / "config.toml").write_text(text)
    blocker = _listen(ports[case.occupy]) if case.occupy else None
    node = Process("norvask", home, [str(node_binary()), *case.args],
                   env={**os.environ, "HOME": str(home)})
    try:
        node.start()
        status = node.wait_exit(timeout=30)
    finally:
        node.kill()
        if blocker:
            blocker.close()

    log_path = home / "app.log"
    streams = {"stdout": node.stdout(), "stderr": node.stderr(),
               "log": log_path.read_text() if log_path.exists() else ""}
    report = f"exit status {status}\n" + "".join(
        f"--- {name}:\n{text}\n" for name, text in streams.items())
    assert status == case.status, report
    for stream, text in case.expect:
        if isinstance(text, re.Pattern):
            assert text.search(streams[stream]), f"{stream} does not match {text.pattern}\n{report}"
        else:
            text = text.format(home=home)
            assert text in streams[stream], f"{stream} lacks {text!r}\n{report}"
    for stream, text in case.absent:
        assert text not in streams[stream], f"{stream} holds {text!r}\n{report}"
    # Only a missing file at the default path is ever replaced by the defaults.
    assert not (home / ".norvask").exists(), report


# The built-in defaults as the node writes them on first start: an empty line before each table,
# tables and keys in alphabetical order, keys indented by two spaces.
DEFAULT_CONFIG = """
[app]
  abci_max_response_bytes = 4000000
  api_address_share = 25
  api_body_rate_grace = 10
  api_body_timeout = 60
  api_header_timeout = 20
  api_idle_timeout = 60
  api_max_body_size = 16777216
  api_max_chunk_line = 4096
  api_max_connections = 4096
  api_max_trailer_size = 8192
  api_max_upstream_answer = 67108864
  api_memory_budget = 268435456
  api_min_body_rate = 1024
  api_server_addr = ":26659"
  chain_max_body_bytes = 1000000
  chain_max_tx_bytes = 1048576
  chain_proxy_concurrency = 16
  chain_proxy_timeout = 60
  db_min_free_bytes = 268435456
  db_path = "$HOME/.norvask/data"
  index_check_interval = 60
  index_mode = "es"
  index_wait_timeout = 10
  log_level = "info"
  log_path = "$HOME/.norvask/app.log"
  mempool_max_txs_bytes = 1073741824
  mempool_size = 5000
  prom_addr = ":26661"
  public_log_path = "$HOME/.norvask/public.log"
  search_concurrency = 8
  search_max_filters = 1024
  search_max_terms = 1024
  search_max_window = 10000
  search_queue_timeout = 10
  snapshot_interval = 1000
  snapshot_keep_recent = 2
  snapshot_restore_margin = 536870912
  snapshot_serve_hold = 600
  validator_admin_pub_key = "gfEOm7W2ZR9z0ORqWam9ykituU0ehwlW3KRYNw2TM34="

[es]
  enable_gzip = false
  hosts = ["127.0.0.1:9200"]
  retry_interval = 0
  retry_times = 0
  show_info_log = false
  show_trace_log = false
  time_out = 0

[tendermint]
  app_addr = "tcp://127.0.0.1:26658"
  app_transport = "grpc"
  tendermint_addr = "http://0.0.0.0:26657"
"""


@pytest.mark.parametrize("args", [[], ["-config", "$HOME/.norvask/config.toml"]],
                         ids=["no-config-option", "default-path-given"])
def test_first_start_writes_and_uses_default_config(folder, args):
    home = folder
    node = Process("norvask", home, [str(node_binary()), *args],
                   env={**os.environ, "HOME": str(home)})
    log_path = home / ".norvask" / "app.log"
    node.start()
    try:
        # The defaults' ports (26658, 26659, 26661) may be taken on this machine, so the node
        # may stop later at a bind; what matters here happens before: the file is written,
        # then loaded, and the log opened at the default path.
        wait_until(lambda: node.returncode is not None or
                   (log_path.exists() and "init config=" in log_path.read_text()),
                   what="the start-up log entry")
    finally:
        node.kill()
    config_path = home / ".norvask" / "config.toml"
    assert config_path.exists(), node.log_tail()
    assert config_path.read_text() == DEFAULT_CONFIG
    assert "init config=" in log_path.read_text(), node.log_tail()


# --- the node beside Tendermint ----------------------------------------------------------------

INFO_KEYS = ["document", "height", "schema_state", "size", "tx", "version"]


def info_height(tm) -> int:
    return int(tm.abci_info().get("last_block_height", "0"))


def first_loaded_height(log: str) -> int | None:
    """Height of the chain state in the first "loadState" entry of log (the load at start,
    which comes before any Info), or None when that entry reports a failed load."""
    entry = re.search(r'msg="loadState(.*)', log)
    assert entry, "no loadState entry in the log"
    loaded = re.match(r': .*?height\\?":(\d+)', entry.group(1))
    return int(loaded.group(1)) if loaded else None


@pytest.mark.parametrize("transport", ["socket", "grpc"])
def test_blocks_commit_and_info_reports_committed_height(net, transport):
    node = net.start_node(transport)
    tm = node.tendermint
    wait_until(lambda: info_height(tm) >= 3, watch=[node, tm], what="the node to commit block 3")

    before = tm.height()
    info = tm.abci_info()
    after = tm.height()
    height = int(info["last_block_height"])
    # Tendermint stores a block before the application commits it: the application may be one
    # block behind Tendermint's store, never ahead of it.
    assert before - 1 <= height <= after
    assert tm.rpc("block", height=height)["block"]["header"]["height"] == str(height)

    data = json.loads(info["data"])
    assert list(data) == INFO_KEYS
    assert data == {"document": 0, "height": height, "schema_state": {}, "size": 0, "tx": 0,
                    "version": "0.1.1"}
    assert info["version"] == "0.17.0"
    assert info["app_version"] == "1"
    assert "last_block_app_hash" not in info  # the node reports no application hash

    assert node.metrics().status_code == 200
    other_path = node.metrics_url.removesuffix("/metrics") + "/other"
    assert requests.get(other_path, timeout=10).status_code == 404


@pytest.mark.parametrize("transport,sig,sig_name", [
    ("socket", signal.SIGTERM, "terminated"),
    ("grpc", signal.SIGINT, "interrupt"),
], ids=["socket-SIGTERM", "grpc-SIGINT"])
def test_signal_stops_node_and_restart_resumes_from_saved_state(net, transport, sig, sig_name):
    node = net.start_node(transport)
    tm = node.tendermint
    wait_until(lambda: info_height(tm) >= 3, watch=[node, tm], what="the node to commit block 3")
    committed = info_height(tm)

    net.stop(node, sig)  # Tendermint first, then the node, which must exit with status 0
    log = node.read_log()
    assert f"captured {sig_name}, exiting..." in log
    assert "Error while stopping server" not in log

    net.start(node)
    # The node starts from the state it saved, not from an empty one that Tendermint would
    # have to replay the whole chain into (which would hide the loss behind a good height).
    restarted_log = node.read_log().split(f"captured {sig_name}, exiting...", 1)[1]
    loaded = first_loaded_height(restarted_log)
    assert loaded is not None and loaded >= committed, restarted_log
    resumed = info_height(tm)
    assert resumed >= loaded
    wait_until(lambda: info_height(tm) >= resumed + 2, watch=[node, tm],
               what="blocks after the restart")
    assert tm.height() >= resumed + 2


def test_sighup_reopens_the_log_files_after_rotation(net):
    node = net.start_node(index_mode="off")
    app_log = node.log_path
    public_log = node.log_path.parent / "public.log"
    assert requests.get(f"{node.api_url}/v1/list_schema", timeout=10).status_code == 200
    wait_until(lambda: "/v1/list_schema" in public_log.read_text(), what="the first access line")
    # As logrotate does: move the files away, then signal the node.
    app_log.rename(app_log.with_suffix(".log.1"))
    public_log.rename(public_log.with_suffix(".log.1"))
    os.kill(node.popen.pid, signal.SIGHUP)
    wait_until(lambda: app_log.exists() and "log files reopened" in app_log.read_text(),
               watch=[node], what="the process log reopened")
    assert requests.get(f"{node.api_url}/v1/get_schema", params={"schema_name": "x"},
                        timeout=10).status_code == 200
    wait_until(lambda: public_log.exists() and "/v1/get_schema" in public_log.read_text(),
               watch=[node], what="the access log reopened")
    assert "/v1/get_schema" not in public_log.with_suffix(".log.1").read_text()
    node.check_alive()


def test_sighup_during_start_up_waits_for_the_signal_loop(net):
    # Log rotation may signal a node that is still starting: the hang-up must neither end it
    # nor be lost. The test build's fault point holds start-up for 3 s after the configuration
    # is logged.
    node = net.add_node(index_mode="off")
    node.env["NORVASK_FAULT_POINT"] = "slow-start"
    node.start()
    wait_until(lambda: "init config=" in node.read_log(), watch=[node],
               what="start-up to log its configuration")
    for _ in range(3):
        os.kill(node.popen.pid, signal.SIGHUP)
        time.sleep(0.2)
    node.wait_for_ready()
    wait_until(lambda: "log files reopened" in node.read_log(), watch=[node],
               what="the held hang-up to reopen the logs")
    assert "init config=" in node.read_log()
    node.check_alive()


def test_one_version_everywhere(net):
    line = subprocess.run([str(node_binary()), "-v"], capture_output=True, text=True,
                          timeout=30).stdout
    m = re.fullmatch(r"version: (\S+) build_time: \S* git_commit: (\S*)", line)
    assert m, line
    version, commit = m.groups()
    assert re.fullmatch(r"\d+\.\d+\.\d+(\+\S+)?", version), version
    admin = subprocess.run([str(admin_binary()), "--version"], capture_output=True, text=True,
                           timeout=30)
    assert admin.returncode == 0 and admin.stdout.startswith(f"norvask-admin {version} "), admin
    node = net.start_node(index_mode="off")
    build_info = f'norvask_build_info{{commit="{commit}",version="{version}"}} 1'
    assert build_info in node.metrics().text.splitlines(), node.metrics().text
    # Info keeps reporting the project version alone.
    assert node.tendermint.abci_info()["data"].endswith(
        f'"version":"{version.split("+")[0]}"}}')
