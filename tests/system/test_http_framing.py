"""How the API reads a chunked request body's framing from a hostile client: a chunk-size line
or a trailer section that never ends is refused with 400 long before the client is done, the
node's memory staying where it was, and a trailer field never becomes a request header.

One node with its Tendermint serves the module; it does not index, so nothing here needs
Elasticsearch. Every connection goes to the node's loopback port and sends a bounded amount.
"""

import json
import socket
from pathlib import Path
from types import SimpleNamespace

import pytest
import requests

from framework import LocalNet
from framework.chain import book_schema, committed, compact, doc_tx, schema_tx, tx_hash, unique
from framework.relay import read_answer
from framework.util import wait_until

MIB = 1 << 20
# What a client sends at most of one endless line or trailer.
MOST = 256 * MIB
BLOCK = b"e" * (256 * 1024)


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    net = LocalNet(tmp_path_factory.mktemp("framing"), None)
    node = net.add_node("framing", index_mode="off")
    try:
        net.start(node)
        wait_until(node.api_answers, what="the HTTP API", watch=[node, node.tendermint])
        node.tendermint.wait_for_height(1)
        yield SimpleNamespace(node=node, tm=node.tendermint)
    finally:
        net.stop_all()


def _resident(node) -> int:
    """The node's resident memory in bytes."""
    for line in Path(f"/proc/{node.popen.pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS line")


def _chunked_head(path: str, **headers) -> bytes:
    extra = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Transfer-Encoding: chunked\r\n{extra}\r\n").encode()


def _stream_endless(node, start: bytes) -> tuple[bytes, int]:
    """Sends `start` and then BLOCK over and over until the node answers or closes, or MOST bytes
    are out. Returns what came back and how much was sent."""
    sent = 0
    got = b""
    with socket.create_connection(("127.0.0.1", node.api_port), timeout=15) as s:
        s.sendall(start)
        while sent < MOST and b"\r\n\r\n" not in got:
            try:
                sent += s.send(BLOCK)
            except (BrokenPipeError, ConnectionResetError, TimeoutError):
                break
            s.setblocking(False)
            try:
                got += s.recv(65536)
            except BlockingIOError:
                pass
            except ConnectionResetError:
                break
            finally:
                s.setblocking(True)
        s.settimeout(15)
        try:
            while True:
                more = s.recv(65536)
                if not more:
                    break
                got += more
        except (ConnectionResetError, TimeoutError):
            pass
    return got, sent


@pytest.mark.parametrize("start", [
    pytest.param(b"1;", id="endless chunk extension"),
    pytest.param(b"3\r\nabc\r\n0\r\nX-Trailer: ", id="endless trailer field"),
])
def test_endless_framing_is_refused_and_holds_no_memory(chain, start):
    node = chain.node
    before = _resident(node)
    got, sent = _stream_endless(node, _chunked_head("/v1/put_doc") + start)
    assert got.startswith(b"HTTP/1.1 400 Bad Request\r\n"), got[:200]
    assert b"Connection: close" in got
    assert sent < MOST
    assert _resident(node) - before < 64 * MIB
    # The node serves on.
    assert requests.get(node.api_url + "/", timeout=10).status_code < 500


def test_a_trailer_never_becomes_the_creator(chain):
    node, tm = chain.node, chain.tm
    name = unique("framing")
    schema = requests.post(node.api_url + "/v1/create_schema",
                           data=json.dumps({"schema_name": name, "data": book_schema(name)}),
                           timeout=30)
    assert schema.json()["code"] == 0, schema.text
    committed(tm, schema_tx(name, compact(book_schema(name)), creator=""))

    doc = {"id": "d1", "title": "trailed"}
    body = json.dumps({"schema_name": name, "doc_data": doc}).encode()
    request = (_chunked_head("/v1/put_doc", Connection="close") + f"{len(body):x}\r\n".encode()
               + body + b"\r\n0\r\naccess_token: mallory\r\nX-Real-IP: 10.9.9.9\r\n\r\n")
    with socket.create_connection(("127.0.0.1", node.api_port), timeout=30) as s:
        s.sendall(request)
        answer = read_answer(s)
    assert answer.status == 200, answer
    written = answer.json()
    assert written["code"] == 0, written
    # The document is written with no creator: the trailer's token was not taken as a header.
    plain = doc_tx(name, doc, creator="")
    assert written["tx"] == tx_hash(plain)
    assert written["tx"] != tx_hash(doc_tx(name, doc, creator="mallory"))
    assert committed(tm, plain)["tx_result"]["code"] == 0
    access_log = Path(node.config["app"]["public_log_path"])
    assert "10.9.9.9" not in node.read_log()
    assert "10.9.9.9" not in (access_log.read_text() if access_log.exists() else "")
