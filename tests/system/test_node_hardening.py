"""The node against hostile input and faults of its surroundings: oversized requests to the
metrics port, a standard error closed under it, and a socket file left behind by a crash. Each
node runs alone (no Tendermint, indexing off): what matters is that the process goes on."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest
import requests

from framework import Process, dump_toml, free_port, node_binary, node_config, wait_until
from framework.util import port_open, wait_for_port


def _config(home, **tendermint):
    home.mkdir(exist_ok=True)
    ports = {"abci_port": free_port(), "api_port": free_port(), "prom_port": free_port()}
    cfg = node_config(home, **ports, tendermint_addr="http://127.0.0.1:1",
                      es_hosts=["127.0.0.1:1"], index_mode="off")
    cfg["tendermint"].update(tendermint)
    (home / "config.toml").write_text(dump_toml(cfg))
    return cfg, ports


def _start(home, name="norvask"):
    node = Process(name, home, [str(node_binary()), "-config", str(home / "config.toml")],
                   env={**os.environ, "HOME": str(home)})
    return node.start()


def _raw_request(port: int, data: bytes) -> bytes:
    """Sends data and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    return out


def test_metrics_port_survives_oversized_and_malformed_requests(folder):
    cfg, ports = _config(folder, app_transport="socket")
    node = _start(folder)
    try:
        wait_for_port(ports["abci_port"], watch=[node])
        prom = ports["prom_port"]
        big = b"a" * (70 * 1024)
        # One such request used to throw out of the HTTP parser and abort the process.
        for request, status in [
            (b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + big + b"\r\n\r\n", b"431"),
            (b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + big + b": 1\r\n\r\n", b"431"),
            (b"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"1\r\nx\r\n0\r\nX-Trailer: " + big + b"\r\n\r\n", b"200"),
            (b"GET /metrics HTTP/1.1\r\nBad Header\r\n\r\n", b"400"),
        ]:
            answer = _raw_request(prom, request)
            assert answer.startswith(b"HTTP/1.1 " + status), answer[:200]
            node.check_alive()
        assert requests.get(f"http://127.0.0.1:{prom}/metrics", timeout=10).status_code == 200
    finally:
        node.stop(signal.SIGTERM)


def test_closed_standard_error_does_not_end_the_node(folder):
    """`norvask ... 2>&1 | head -1` at debug level: every line goes to standard error, whose
    reader is gone after the first. The node must keep serving and stop cleanly on a signal."""
    cfg, ports = _config(folder, app_transport="socket")
    text = (folder / "config.toml").read_text().replace('log_level = "info"',
                                                         'log_level = "debug"')
    (folder / "config.toml").write_text(text)
    proc = subprocess.Popen([str(node_binary()), "-config", str(folder / "config.toml")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env={**os.environ, "HOME": str(folder)})
    try:
        first = proc.stderr.readline()
        assert b"init config=" in first, first
        proc.stderr.close()  # what `head -1` does after its line
        # Start-up goes on logging; a connection adds a line after the reader is surely gone.
        wait_until(lambda: proc.poll() is not None or port_open(ports["abci_port"]),
                   what="the ABCI port")
        assert proc.poll() is None, f"node ended with status {proc.returncode}"
        with socket.create_connection(("127.0.0.1", ports["abci_port"]), timeout=5):
            pass
        wait_until(lambda: "Connection was closed by client" in (folder / "app.log").read_text(),
                   what="the node to log the connection")
        assert proc.poll() is None, f"node ended with status {proc.returncode}"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
        assert "captured terminated, exiting..." in (folder / "app.log").read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def _unix_socket_answers(path) -> bool:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        return s.connect_ex(str(path)) == 0


@pytest.fixture
def socket_path():
    """A unix socket path short enough for sun_path (108 bytes), which test folders are not."""
    short = Path(tempfile.mkdtemp(prefix="nv-", dir="/tmp"))
    yield short / "abci.sock"
    shutil.rmtree(short, ignore_errors=True)


@pytest.mark.parametrize("transport", ["socket", "grpc"])
def test_restart_after_a_crash_takes_over_the_socket_file(folder, socket_path, transport):
    path = socket_path
    _config(folder, app_transport=transport, app_addr=f"unix://{path}")
    node = _start(folder)
    wait_until(lambda: _unix_socket_answers(path), watch=[node], what="the ABCI socket")
    node.kill()  # SIGKILL: the socket file stays behind
    assert path.is_socket() and not _unix_socket_answers(path)

    node.start()
    try:
        wait_until(lambda: _unix_socket_answers(path), watch=[node], what="the ABCI socket")
        # A second node (its own store and ports) must not take the path over while the first
        # one serves on it.
        other = folder / "intruder"
        _config(other, app_transport=transport, app_addr=f"unix://{path}")
        second = _start(other, name="intruder")
        assert second.wait_exit(timeout=30) == 1
        assert "bind: address already in use" in second.stderr()
        assert _unix_socket_answers(path)
    finally:
        node.stop(signal.SIGTERM)
