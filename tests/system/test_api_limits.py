"""The HTTP API under hostile clients and a hostile or slow upstream: the chain proxy reaches
only the configured Tendermint and bounds what it reads from it, request metrics keep a bounded
set of series, calls held upstream never stall other requests, request bodies in flight are
held within the memory budget, idle and slow connections are closed, connections beyond the limit are refused, and a
write whose outcome is unknown names the transaction to look up.

Four nodes serve the module: `chain`, with its Tendermint behind a relay of the test; `faked`,
whose Tendermint is a fake of the test; `bare`, with no Tendermint at all and short connection
time limits; and `narrow`, with no Tendermint and room for 20 connections. None of them
indexes: nothing here needs Elasticsearch.
"""

import base64
import concurrent.futures
import contextlib
import json
import os
import random
import re
import resource
import select
import signal
import socket
import subprocess
import time
import uuid
from types import SimpleNamespace

import pytest
import requests

from framework import LocalNet, NorvaskNode, dump_toml, free_port, node_binary, node_config
from framework.chain import book_schema, compact, doc_tx, schema_tx, tx_hash, unique
from framework.relay import (Answer, Delay, HttpRelay, Hold, Reply, Stall, http_answer,
                             read_answer)
from framework.util import wait_until

MIB = 1 << 20
JSON_TYPE = {"Content-Type": "application/json"}


def post(node, path, body, **headers):
    return requests.post(node.api_url + path, data=json.dumps(body), headers=headers, timeout=30)


def get(node, path, **params):
    return requests.get(node.api_url + path, params=params, timeout=30)


def connect(node, timeout: float = 15.0) -> socket.socket:
    return socket.create_connection(("127.0.0.1", node.api_port), timeout=timeout)


def exchange(node, data: bytes, timeout: float = 30.0) -> Answer | None:
    """Sends raw bytes on a new connection and reads one answer (None: closed without one)."""
    with connect(node, timeout) as s:
        s.sendall(data)
        try:
            return read_answer(s)
        except ConnectionResetError:
            return None


def closed(sock: socket.socket) -> bool:
    """Whether the peer has closed the connection (waits up to the socket's time-out)."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def rpc_error(answer: requests.Response) -> str:
    """The message of the chain proxy's JSON-RPC error object, checking the object's form."""
    body = answer.json()
    assert set(body) == {"jsonrpc", "error"} and body["jsonrpc"] == "2.0", body
    assert set(body["error"]) == {"code", "message"} and body["error"]["code"] == 500, body
    return body["error"]["message"]


@contextlib.contextmanager
def ruled(relay: HttpRelay, rule):
    relay.rule = rule
    try:
        yield relay
    finally:
        relay.rule = lambda request: None


def _serving(node):
    def answers():
        return get(node, "/v1/get_schema", schema_name="x").status_code == 200
    watch = [node] + ([node.tendermint] if hasattr(node, "tendermint") else [])
    wait_until(answers, what=f"the HTTP API of {node.name}", watch=watch)


# --- the nodes of the module ---


@pytest.fixture(scope="module")
def descriptors():
    """Enough open files for a thousand client connections, the relay's two sides of each, and
    the nodes started after this (they inherit the limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 16384 if hard == resource.RLIM_INFINITY else min(hard, 16384)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield max(soft, want)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.fixture(scope="module")
def chain(tmp_path_factory, descriptors):
    """A node and its Tendermint, the node calling Tendermint's RPC through `relay`, which
    forwards every request unless a test gives it a rule. What clients make the node hold is
    bounded at 20 MiB, a body at 16 MiB; every client is on loopback, so one address may hold
    it all; writes of any body size are sent. A thousand chain-proxy calls may be under way at once."""
    net = LocalNet(tmp_path_factory.mktemp("chain"), None)
    node = net.add_node("chain", index_mode="off")
    tm = node.tendermint
    relay = HttpRelay(upstream=tm.rpc_url).start()
    node.config["tendermint"]["tendermint_addr"] = relay.url
    # Bodies of up to 16 MiB reach the relay, whose rules answer for Tendermint: the node's
    # mirror of the engine's transaction limits is raised past them.
    node.config["app"].update(api_max_body_size=16 * MIB, api_memory_budget=20 * MIB,
                              api_address_share=100, chain_proxy_concurrency=1000,
                              chain_max_tx_bytes=32 * MIB, chain_max_body_bytes=64 * MIB)
    try:
        net.start(node)
        _serving(node)
        tm.wait_for_height(1)
        yield SimpleNamespace(node=node, tm=tm, relay=relay)
    finally:
        try:
            net.stop_all()
        finally:
            relay.stop()


def _padded_json(size: int) -> bytes:
    """A JSON-RPC answer of exactly size bytes."""
    frame = b'{"jsonrpc":"2.0","id":-1,"result":{"pad":""}}'
    return frame[:-3] + b"x" * (size - len(frame)) + frame[-3:]


MOVED_JSON = {"jsonrpc": "2.0", "id": -1, "result": {"moved": True}}


def _fake_tendermint(elsewhere_port: int):
    """Answers by path: /moved?status=&body=text|json redirects to another origin, /big?size=
    &framing= answers a JSON body of that size, /silent never answers, /partial sends a head
    and part of its body, then nothing."""
    def rule(r):
        if r.path == "/moved":
            body = compact(MOVED_JSON) if r.query("body") == "json" else "moved elsewhere"
            return Reply(http_answer(int(r.query("status")), body, headers={
                "Location": f"http://127.0.0.1:{elsewhere_port}/x", **JSON_TYPE}))
        if r.path == "/big":
            return Reply(http_answer(200, _padded_json(int(r.query("size"))), headers=JSON_TYPE,
                                     framing=r.query("framing")))
        if r.path == "/silent":
            return Stall()
        if r.path == "/partial":
            return Stall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000\r\n\r\n{\"jsonrpc\":")
        return Reply(http_answer(404, "404 page not found"))
    return rule


def _lone_node(folder, name: str, tendermint_addr: str, **app) -> NorvaskNode:
    node = NorvaskNode(folder / name, name=name, es_hosts=[], tendermint_addr=tendermint_addr,
                       index_mode="off")
    node.config["app"].update(app)
    node.start()
    try:
        node.wait_for_ready()
        _serving(node)
    except BaseException:
        node.kill()
        raise
    return node


@pytest.fixture(scope="module")
def faked(tmp_path_factory, descriptors):
    """A node whose Tendermint is `fake` (see _fake_tendermint); `elsewhere` is the other origin
    its redirects name. Answers above 4096 bytes are refused, a proxied call ends after 1 s."""
    with HttpRelay(rule=lambda r: Reply(http_answer(200, '{"elsewhere":true}'))) as elsewhere, \
            HttpRelay(rule=_fake_tendermint(elsewhere.port)) as fake:
        node = _lone_node(tmp_path_factory.mktemp("faked"), "faked", fake.url,
                          api_max_upstream_answer=4096, chain_proxy_timeout=1)
        try:
            yield SimpleNamespace(node=node, fake=fake, elsewhere=elsewhere)
        finally:
            node.stop(signal.SIGTERM, expect=0)


@pytest.fixture(scope="module")
def bare(tmp_path_factory, descriptors):
    """A node with no Tendermint (a closed port) and 2 s for a head, a body and idleness."""
    node = _lone_node(tmp_path_factory.mktemp("bare"), "bare", f"http://127.0.0.1:{free_port()}",
                      api_idle_timeout=2, api_header_timeout=2, api_body_timeout=2)
    try:
        yield node
    finally:
        node.stop(signal.SIGTERM, expect=0)


@pytest.fixture(scope="module")
def narrow(tmp_path_factory, descriptors):
    """A node that takes at most 20 connections and leaves idle ones open for an hour: only a
    client's close gives a connection's slot back within a test."""
    node = _lone_node(tmp_path_factory.mktemp("narrow"), "narrow",
                      f"http://127.0.0.1:{free_port()}", api_max_connections=20,
                      api_address_share=100, api_idle_timeout=3600, api_header_timeout=600)
    try:
        yield node
    finally:
        node.stop(signal.SIGTERM, expect=0)


# --- settings ---

RANGES = [
    ("api_max_connections", 1, 1000000),
    ("api_header_timeout", 1, 600),
    ("api_body_timeout", 1, 3600),
    ("api_idle_timeout", 1, 3600),
    ("api_max_body_size", 1, 1073741824),
    ("api_memory_budget", 16777216, 17179869184),  # from api_max_body_size (default)
    ("api_address_share", 1, 100),
    ("api_min_body_rate", 0, 1073741824),
    ("api_body_rate_grace", 0, 3600),
    ("api_max_chunk_line", 64, 1048576),
    ("api_max_trailer_size", 64, 1048576),
    ("chain_proxy_timeout", 1, 3600),
    ("chain_proxy_concurrency", 1, 65536),
    ("api_max_upstream_answer", 1024, 1073741824),
    ("index_wait_timeout", 1, 600),
    ("search_max_filters", 1, 65536),
    ("search_max_terms", 1, 65536),
    ("search_max_window", 1, 2147483647),
    ("search_concurrency", 1, 1024),
    ("search_queue_timeout", 0, 600),
]
OUT_OF_RANGE = [({key: value}, f"app.{key} = {value} is out of range [{low}, {high}]")
                for key, low, high in RANGES for value in (low - 1, high + 1)] + [
    ({"api_max_body_size": 4096, "api_body_bytes_in_flight": 4095},
     "app.api_memory_budget = 4095 is out of range [4096, 17179869184]"),
]


@pytest.mark.parametrize("values, message", OUT_OF_RANGE,
                         ids=[",".join(f"{k}={v}" for k, v in c[0].items()) for c in OUT_OF_RANGE])
def test_a_limit_out_of_range_stops_start_up(folder, values, message):
    config = node_config(folder, abci_port=free_port(), api_port=free_port(),
                         prom_port=free_port(), tendermint_addr="http://127.0.0.1:1",
                         es_hosts=[], index_mode="off")
    config["app"].update(values)
    (folder / "config.toml").write_text(dump_toml(config))
    done = subprocess.run([str(node_binary()), "-config", str(folder / "config.toml")],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
                          env={**os.environ, "HOME": str(folder)})
    assert done.returncode == 2, done.stderr
    assert message in done.stderr


# --- the chain proxy ---


def test_the_chain_proxy_reaches_only_the_configured_tendermint(chain):
    node, tm = chain.node, chain.tm
    with HttpRelay(rule=lambda r: Reply(http_answer(200, '{"fake":true}',
                                                    headers=JSON_TYPE))) as fake:
        at = f"127.0.0.1:{fake.port}"
        # (method, request target, whether the answer must be Tendermint's /status); every
        # request also names the fake in its Host header.
        cases = [
            ("GET", "/v1/chain/status", True),
            ("GET", f"http://aa@{at}/v1/chain/status", True),
            ("GET", f"http://{at}/v1/chain/status", True),
            ("GET", f"http://127.0.0.1:{node.api_port}@{at}/v1/chain/status", True),
            ("GET", f"//{at}/v1/chain/status", False),
            ("GET", f"/v1/chain/status@{at}", False),
            ("GET", f"/v1/chain/status?x=@{at}", False),
            ("GET", f"/v1/chain/%2F%2F{at}%2Fstatus", False),
            ("GET", f"HTTP://aa@{at}/v1/chain/status", False),
            ("GET", f"https://aa@{at}/v1/chain/status", False),
            ("CONNECT", at, False),
        ]
        for method, target, is_status in cases:
            answer = exchange(node, f"{method} {target} HTTP/1.1\r\nHost: {at}\r\n"
                                    "Connection: close\r\n\r\n".encode())
            if is_status:
                assert answer is not None and answer.status == 200, (target, answer)
                assert answer.json()["result"]["node_info"]["moniker"] == tm.name, target
            elif answer is not None:
                assert b"fake" not in answer.body, (target, answer)
        node.check_alive()
        assert (fake.connections, fake.requests) == (0, [])


def test_the_chain_proxy_passes_the_query_string(chain):
    block = get(chain.node, "/v1/chain/block", height=1)
    assert block.status_code == 200
    assert block.json()["result"]["block"]["header"]["height"] == "1"
    assert "/block?height=1" in [r.target for r in chain.relay.requests_to("/block")]


def test_redirects_of_tendermint_are_relayed_not_followed(faked):
    node, fake, elsewhere = faked.node, faked.fake, faked.elsewhere
    cases = [(method, status, body) for status in (301, 302, 303, 307, 308)
             for method, body in (("GET", "text"), ("GET", "json"))]
    cases += [("POST", 307, "text"), ("POST", 308, "json")]
    for method, status, body in cases:
        answer = requests.request(method, f"{node.api_url}/v1/chain/moved",
                                  params={"status": status, "body": body},
                                  data="tx=0x00" if method == "POST" else None,
                                  allow_redirects=False, timeout=30)
        case = (method, status, body)
        if body == "json":
            assert answer.status_code == 200, case
            assert answer.json() == MOVED_JSON, case
        else:  # not JSON: the proxy cannot re-emit it
            assert (answer.status_code, answer.content) == (500, b""), case
    assert len(fake.requests_to("/moved")) == len(cases)
    assert (elsewhere.connections, elsewhere.requests) == (0, [])


def test_tendermint_answers_beyond_the_limit_are_refused(faked):
    node = faked.node
    for framing in ("length", "chunked", "close"):
        answer = get(node, "/v1/chain/big", size=5000, framing=framing)
        assert answer.status_code == 502, (framing, answer.text)
        assert rpc_error(answer).startswith("failed to request tendermint. err="), framing
    fits = get(node, "/v1/chain/big", size=3000, framing="chunked")
    assert fits.status_code == 200
    assert fits.content == _padded_json(3000)
    node.check_alive()


def test_a_tendermint_that_does_not_answer_is_given_up(faked):
    node = faked.node
    for path in ("silent", "partial"):
        answer = get(node, f"/v1/chain/{path}")
        assert answer.status_code == 500, (path, answer.text)
        assert rpc_error(answer).startswith("failed to request tendermint. err="), path
    assert get(node, "/v1/get_schema", schema_name="x").json()["code"] == 505
    node.check_alive()


# --- metrics ---

ROUTE_LABELS = {
    "/", "/v1/openapi.json", "/ui/:file", "/v1/create_schema", "/v1/put_doc",
    "/v1/admin/update_validator", "/v1/get_schema", "/v1/list_schema", "/v1/app_status",
    "/v1/get_docs", "/v1/search", "/v1/chain/:method", "<unmatched>", "<refused>",
}
_LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def _api_series(node) -> dict[frozenset, float]:
    """Every series of the API's metrics: labels (with the name as __name__) to value."""
    series = {}
    for line in node.metrics().text.splitlines():
        if not line.startswith("norvask_apiserver_"):
            continue
        if "{" in line:
            name, _, rest = line.partition("{")
            labels, _, value = rest.rpartition("} ")
        else:
            name, _, value = line.partition(" ")
            labels = ""
        series[frozenset([("__name__", name), *_LABEL.findall(labels)])] = float(value)
    return series


def test_request_metrics_label_routes_not_paths(chain):
    node = chain.node
    rng = random.Random()
    tokens = []

    def random_path():
        token = uuid.uuid4().hex[:12]
        tokens.append(token)
        return rng.choice([f"/{token}", f"/v1/{token}", f"/v1/{token}/x?y={token}",
                           f"/v1/get_schema/{token}", f"/{token}/v1/chain/status"])

    with requests.Session() as session:
        for path in ["/v1/chain/status", "/v1/chain/block?height=1",
                     "/v1/get_schema?schema_name=x"]:
            assert session.get(node.api_url + path, timeout=30).status_code == 200, path
        assert session.get(node.api_url + random_path(), timeout=30).status_code == 404
        before = _api_series(node)
        for _ in range(499):
            path = random_path()
            assert session.get(node.api_url + path, timeout=30).status_code == 404, path
    after = _api_series(node)

    assert set(after) == set(before), sorted(set(after) - set(before))[:5]
    paths = {dict(labels).get("path") for labels in after} - {None}
    assert paths <= ROUTE_LABELS, sorted(paths - ROUTE_LABELS)[:5]
    assert {"/v1/chain/:method", "/v1/get_schema", "<unmatched>"} <= paths

    def unmatched(series):
        return sum(v for labels, v in series.items()
                   if dict(labels) == {"__name__": "norvask_apiserver_request_count",
                                       "code": "0", "method": "GET", "path": "<unmatched>",
                                       "status": "404"})
    assert unmatched(after) - unmatched(before) == 499
    text = node.metrics().text
    assert not [t for t in tokens if t in text]


# --- a slow upstream ---

HELD = "/unconfirmed_txs?limit=7"


def test_calls_held_upstream_do_not_stall_the_api(chain, descriptors):
    node, tm, relay = chain.node, chain.tm, chain.relay
    count = 1000
    assert descriptors >= 4 * count
    clients = []
    try:
        with ruled(relay, lambda r: Hold() if r.target == HELD else None):
            request = (f"GET /v1/chain{HELD} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Connection: close\r\n\r\n").encode()
            try:
                for _ in range(count):
                    clients.append(connect(node, timeout=60))
                    clients[-1].sendall(request)
                try:
                    wait_until(lambda: relay.held >= count, timeout=60, watch=[node, tm],
                               what=f"the relay to hold {count} calls")
                except TimeoutError:
                    pytest.fail(f"the relay holds {relay.held} of {count} calls")

                # Answered beside them: a read of the store, and a call of Tendermint through
                # the same relay.
                schema = requests.get(node.api_url + "/v1/get_schema",
                                      params={"schema_name": "x"}, timeout=10)
                assert (schema.status_code, schema.json()) == \
                    (200, {"code": 505, "message": "SchemaNotExist"})
                status = requests.get(node.api_url + "/v1/app_status", timeout=10)
                assert status.status_code == 200 and status.json()["code"] == 0, status.text
                assert status.json()["data"]["height"] >= 1
                assert relay.held == count
            finally:
                relay.release()
        for client in clients:
            answer = read_answer(client)
            assert answer is not None and answer.status == 200, answer
            assert answer.json()["result"]["n_txs"] == "0"
    finally:
        for client in clients:
            client.close()
    assert len(relay.requests_to("/unconfirmed_txs")) >= count


# --- request bodies in flight ---


def _upload_head(length: int) -> bytes:
    return (f"POST /v1/put_doc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode()


def _big_doc(size: int) -> bytes:
    frame = b'{"schema_name":"big","doc_data":{"id":"b1","title":""}}'
    return frame[:-3] + b"x" * (size - len(frame)) + frame[-3:]


def _send_until_answered(s: socket.socket, data: bytes) -> Answer | None:
    """Sends data, stopping early if the node answers first; the answer."""
    try:
        for at in range(0, len(data), 256 * 1024):
            if select.select([s], [], [], 0)[0]:
                break
            s.sendall(data[at:at + 256 * 1024])
    except (BrokenPipeError, ConnectionResetError):
        pass
    try:
        return read_answer(s)
    except ConnectionResetError:
        return None


def _upload(node, body: bytes) -> Answer | None:
    """Sends a whole upload, stopping early if the node answers first."""
    with connect(node, timeout=60) as s:
        return _send_until_answered(s, _upload_head(len(body)) + body)


def test_request_bodies_in_flight_are_bounded(chain):
    node = chain.node
    body = _big_doc(15 * MIB)
    first = connect(node, timeout=60)
    try:
        # More than the socket buffers of both ends hold: once sent, the node is reading it.
        first.sendall(_upload_head(len(body)) + body[:12 * MIB])
        time.sleep(0.5)  # the node reads what the socket buffers still held of it
        for _ in range(2):
            # Bodies count as they arrive: this one is taken until it would pass the budget.
            with connect(node) as other:
                refused = _send_until_answered(other, _upload_head(len(body)) + body)
                assert refused is not None and refused.status == 503, refused
                assert refused.headers.get("retry-after") == "1", refused.headers
                assert refused.headers.get("connection", "").lower() == "close", refused.headers
                assert closed(other)
        # Beside it: a small body fits, a request without one goes on.
        small = post(node, "/v1/put_doc", {"schema_name": unique("absent"),
                                           "doc_data": {"id": "1", "title": "x"}})
        assert small.status_code == 200 and small.json()["code"] == 500, small.text
        assert get(node, "/v1/app_status").json()["code"] == 0

        first.sendall(body[12 * MIB:])
        done = read_answer(first)
        # Tendermint refuses a transaction of this size: an error envelope.
        assert done is not None and done.status == 200, done
        assert done.json()["code"] != 0
    finally:
        first.close()

    # The first body no longer counts once answered (the release may trail the answer's
    # bytes by a moment, so a refusal is tried again).
    answers = []

    def accepted():
        answers.append(_upload(node, body))
        return answers[-1] if answers[-1] is not None and answers[-1].status != 503 else None

    def upload_accepted(after: str) -> Answer:
        answers.clear()
        try:
            return wait_until(accepted, timeout=30, what=f"a 15 MiB upload {after}")
        except TimeoutError:
            pytest.fail(f"a 15 MiB upload {after} is still refused: {answers[-1]}")

    again = upload_accepted("after the first was answered")
    assert again.status == 200 and again.json()["code"] != 0, again

    # Nor does a body its client gave up halfway (the body time limit is a minute away).
    with connect(node, timeout=60) as abandoned:
        abandoned.sendall(_upload_head(len(body)) + body[:12 * MIB])
    again = upload_accepted("after one was abandoned halfway")
    assert again.status == 200 and again.json()["code"] != 0, again


# --- writes whose outcome is unknown ---


def _broadcast_late(request):
    if request.method == "POST" and request.rpc_method() == "broadcast_tx_sync":
        return Delay(2.0)
    return None


def _committed_through(node, tx: bytes) -> dict:
    def lookup():
        answer = get(node, "/v1/chain/tx", hash="0x" + tx_hash(tx)).json()
        return answer.get("result")
    return wait_until(lookup, timeout=30, what=f"tx {tx_hash(tx)[:12]} to be committed")


def test_a_write_whose_outcome_is_unknown_names_its_transaction(chain):
    node = chain.node
    name = unique("late")
    schema_text = compact(book_schema(name))
    doc = {"id": "d1", "title": "late"}
    writes = [
        ("/v1/create_schema", {"schema_name": name, "data": book_schema(name)},
         schema_tx(name, schema_text, creator="dave")),
        ("/v1/put_doc", {"schema_name": name, "doc_data": doc},
         doc_tx(name, compact(doc), creator="dave")),
    ]
    with ruled(chain.relay, _broadcast_late):
        for path, body, tx in writes:
            answer = post(node, path, body, access_token="dave")
            assert answer.status_code == 200, (path, answer.text)
            envelope = answer.json()
            assert set(envelope) == {"code", "message", "tx"}, envelope
            assert envelope["code"] == 504, envelope
            assert re.fullmatch(r"[0-9A-F]{64}", envelope["tx"]), envelope
            assert envelope["tx"] == tx_hash(tx)
            assert f"/v1/chain/tx?hash=0x{envelope['tx']}" in envelope["message"]
            assert "unknown" in envelope["message"].lower(), envelope
            # The write went through: the document's schema must be there before it.
            found = _committed_through(node, tx)
            assert base64.b64decode(found["tx"]) == tx
            assert found["tx_result"].get("code", 0) == 0, found
    assert get(node, "/v1/get_schema", schema_name=name).json()["data"] == book_schema(name)


def test_writes_that_surely_failed_answer_500(chain, bare):
    lacks_primary = {"type": "record", "name": "n", "fields": [{"name": "id", "type": "string"}]}
    cases = [
        ("CheckTx refuses the document", chain.node, "/v1/put_doc",
         {"schema_name": unique("absent"), "doc_data": {"id": "1", "title": "x"}}),
        ("CheckTx refuses the schema", chain.node, "/v1/create_schema",
         {"schema_name": unique("noprimary"), "data": lacks_primary}),
        ("Tendermint unreachable", bare, "/v1/put_doc",
         {"schema_name": "s", "doc_data": {"id": "1", "title": "x"}}),
        ("Tendermint unreachable", bare, "/v1/create_schema",
         {"schema_name": unique("s"), "data": book_schema("s")}),
    ]
    for what, node, path, body in cases:
        answer = post(node, path, body)
        assert answer.status_code == 200, (what, path, answer.text)
        assert answer.json()["code"] == 500, (what, path, answer.text)


# --- idle, slow and surplus connections ---


def test_idle_connections_are_closed_silently(bare):
    fresh = connect(bare)
    used = connect(bare)
    try:
        used.sendall(b"GET /v1/get_schema?schema_name=x HTTP/1.1\r\nHost: a\r\n\r\n")
        answer = read_answer(used)
        assert answer.status == 200 and answer.json()["code"] == 505
        assert answer.headers.get("connection", "").lower() != "close"
        for what, sock in [("a connection that sent nothing", fresh),
                           ("a kept-alive connection after its answer", used)]:
            try:
                assert sock.recv(1) == b"", what
            except TimeoutError:
                pytest.fail(f"{what} is still open after {sock.gettimeout()} s")
    finally:
        fresh.close()
        used.close()


def _trickle(sock: socket.socket, data: bytes) -> tuple[Answer | None, int]:
    """Sends data one byte a second, stopping once the node answers or closes. The answer
    (None: closed without one) and how many bytes were never sent."""
    for at in range(len(data)):
        if select.select([sock], [], [], 1.0 if at else 0)[0]:
            break
        try:
            sock.sendall(data[at:at + 1])
        except (BrokenPipeError, ConnectionResetError):
            return None, len(data) - at
    else:
        at = len(data)
    try:
        return read_answer(sock), len(data) - at
    except ConnectionResetError:
        return None, len(data) - at


def _post_head(length: int) -> bytes:
    return (f"POST /v1/put_doc HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


SLOW = [
    # (what, sent at once, then sent a byte a second, whether only a 408 will do)
    ("head a byte a second", b"", b"GET / HTTP/1.1\r\nHost: a\r\nX-Slow: 1\r\n\r\n", False),
    ("body stalled at 10 of 100 bytes", _post_head(100) + b"{" * 10, b"", True),
    ("body a byte a second", _post_head(40), b" " * 40, True),
]


def test_slow_heads_and_bodies_are_cut_off(bare):
    def run(case):
        what, at_once, trickled, _ = case
        with connect(bare, timeout=15) as s:
            s.sendall(at_once)
            answer, unsent = _trickle(s, trickled)
            return answer, unsent, closed(s)

    with concurrent.futures.ThreadPoolExecutor(len(SLOW)) as pool:
        results = list(pool.map(run, SLOW))
    for (what, _, trickled, needs_408), (answer, unsent, was_closed) in zip(SLOW, results):
        if trickled:
            assert unsent > 0, f"{what}: the whole request got through"
        assert was_closed, what
        if answer is None:
            assert not needs_408, f"{what}: closed without an answer"
            continue
        assert answer.status == 408, (what, answer)
        assert answer.headers.get("connection", "").lower() == "close", (what, answer.headers)


def test_connections_beyond_the_limit_are_refused(narrow):
    limit = 20
    ask = b"GET /v1/get_schema?schema_name=x HTTP/1.1\r\nHost: a\r\n\r\n"

    def admit() -> list[socket.socket]:
        """Opens connections, each asking once and kept open after its answer, up to the first
        one the node refuses; the ones admitted."""
        held = []
        for _ in range(limit + 5):
            s = connect(narrow)
            s.sendall(ask)
            try:
                answer = read_answer(s)
            except ConnectionResetError:
                answer = None
            if answer is None or answer.status != 200:
                s.close()
                break
            held.append(s)
        return held

    admitted = []

    def fill() -> list[socket.socket] | None:
        held = admit()
        admitted.append(len(held))
        if len(held) >= limit:
            return held
        for s in held:
            s.close()
        return None

    # Every earlier connection was closed by its client; idle ones stay open for an hour, so
    # only those closes can have made room.
    for round_ in (1, 2):  # the second finds every slot of the first given back
        try:
            held = wait_until(fill, timeout=15, what=f"{limit} connections to be admitted")
        except TimeoutError:
            pytest.fail(f"round {round_}: at most {max(admitted)} connections admitted, not "
                        f"{limit}, though every earlier one was closed by its client")
        try:
            assert len(held) == limit, f"{len(held)} connections admitted, not {limit}"
            with connect(narrow) as extra:
                refused = read_answer(extra)
                if refused is not None:
                    assert refused.status == 503, refused
                    assert refused.headers.get("content-type", "").startswith("text/plain")
                    assert refused.headers.get("retry-after") == "1", refused.headers
                    assert refused.headers.get("connection", "").lower() == "close"
                assert closed(extra)
            for s in held[:5]:
                s.close()
            wait_until(lambda: get(narrow, "/v1/get_schema", schema_name="x").status_code == 200,
                       timeout=15, what="an answer once five connections closed")
        finally:
            for s in held:
                s.close()
    narrow.check_alive()


# --- the chain proxy: hop-by-hop headers, upgrades, HEAD, odd redirects, bounded calls ---

FAKE_STATUS = {"jsonrpc": "2.0", "id": -1, "result": {"fake": True}}
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "te", "trailer", "upgrade",
              "proxy-authorization", "proxy-authenticate", "transfer-encoding"}


def _hop_tendermint(r):
    """/upgraded switches protocols and then says nothing, HEAD gets a head naming a body it does
    not carry, /odd?to= redirects there on the same origin, /hold is held until released (then
    forwarded), anything else answers FAKE_STATUS with hop-by-hop headers of its own."""
    if r.path == "/upgraded":
        return Stall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\n\r\n")
    if r.method == "HEAD":
        return Reply(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 1000\r\n\r\n")
    if r.path == "/odd":
        return Reply(http_answer(302, compact(MOVED_JSON),
                                 headers={"Location": r.query("to"), **JSON_TYPE}))
    if r.path == "/hold":
        return Hold()
    return Reply(http_answer(200, compact(FAKE_STATUS), headers={
        **JSON_TYPE, "Connection": "X-Inner", "X-Inner": "1", "Keep-Alive": "timeout=5",
        "Upgrade": "h2c", "Trailer": "X-T", "Proxy-Authenticate": "Basic"}))


@pytest.fixture(scope="module")
def hops(tmp_path_factory, descriptors):
    """A node whose Tendermint is a fake answering as _hop_tendermint, with 2 chain-proxy calls
    under way at most and 2 s for a call or a wait for one."""
    with HttpRelay(rule=lambda r: Reply(http_answer(200, compact(FAKE_STATUS),
                                                    headers=JSON_TYPE))) as behind, \
            HttpRelay(upstream=behind.url, rule=_hop_tendermint) as fake:
        node = _lone_node(tmp_path_factory.mktemp("hops"), "hops", fake.url,
                          chain_proxy_timeout=2, chain_proxy_concurrency=2)
        try:
            yield SimpleNamespace(node=node, fake=fake)
        finally:
            node.stop(signal.SIGTERM, expect=0)


def _chain_get(path: str, **headers) -> bytes:
    lines = [f"GET /v1/chain{path} HTTP/1.1", "Host: 127.0.0.1",
             *(f"{k.replace('_', '-')}: {v}" for k, v in headers.items())]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def test_hop_by_hop_headers_go_neither_way(hops):
    node, fake = hops.node, hops.fake
    answer = exchange(node, _chain_get(
        "/status", Connection="X-Secret, keep-alive", X_Secret="1", Keep_Alive="timeout=5",
        TE="trailers", Trailer="X-T", Proxy_Authorization="Basic YTpi",
        Proxy_Connection="keep-alive", Upgrade="h2c", X_End="1"))
    assert answer is not None and answer.status == 200, answer
    assert answer.json() == FAKE_STATUS
    assert not {"x-inner", "keep-alive", "upgrade", "trailer", "proxy-authenticate"} & \
        set(answer.headers), answer.headers
    sent = {name.lower() for name, _ in fake.requests_to("/status")[-1].headers}
    assert not (HOP_BY_HOP | {"x-secret"}) & sent, sent
    assert "x-end" in sent


def test_the_proxy_never_switches_protocols(hops):
    node, fake = hops.node, hops.fake
    # A WebSocket handshake is refused before it goes anywhere.
    asked = len(fake.requests)
    handshake = exchange(node, _chain_get(
        "/websocket", Connection="Upgrade", Upgrade="websocket", Sec_WebSocket_Version="13",
        Sec_WebSocket_Key=base64.b64encode(os.urandom(16)).decode()))
    assert handshake is not None and handshake.status == 400, handshake
    assert "WebSocket" in handshake.json()["message"]
    assert len(fake.requests) == asked
    # A Tendermint that switches anyway is refused, and its connection is not used again: the
    # next calls are answered (on a switched connection they would wait for their time limit).
    switched = get(node, "/v1/chain/upgraded")
    assert switched.status_code == 502, switched.text
    assert "101 Switching Protocols" in rpc_error(switched)
    for _ in range(3):
        assert get(node, "/v1/chain/status").json() == FAKE_STATUS
    node.check_alive()


def test_head_is_answered_without_a_body(hops):
    node = hops.node
    with requests.Session() as session:
        for _ in range(3):  # the node's pooled connection stays in step
            head = session.head(node.api_url + "/v1/chain/status", timeout=10)
            assert head.status_code == 200, head
            assert head.headers["Content-Type"].startswith("application/json")
            assert head.content == b""
            status = session.get(node.api_url + "/v1/chain/status", timeout=10)
            assert status.json() == FAKE_STATUS


def test_a_redirect_to_an_ill_formed_location_is_not_followed(hops):
    node, fake = hops.node, hops.fake
    # (Location, whether it is followed): one that is not a URI reference is never written into
    # a request line; the redirect's own body is the answer.
    cases = [("/status", True), ("/status x", False), ("/status\tx", False),
             ("/caf\u00e9", False), ("/status%zz", False)]
    for location, followed in cases:
        before = len(fake.requests)
        answer = get(node, "/v1/chain/odd", to=location)
        assert answer.status_code == 200, (location, answer.text)
        assert answer.json() == (FAKE_STATUS if followed else MOVED_JSON), location
        targets = [r.target for r in fake.requests[before:]]
        assert len(targets) == (2 if followed else 1), (location, targets)


def test_chain_proxy_calls_beyond_the_limit_wait_for_a_slot(hops):
    node, fake = hops.node, hops.fake
    hold = _chain_get("/hold", Connection="close")
    status = _chain_get("/status", Connection="close")
    sockets = []

    def send(data: bytes) -> socket.socket:
        sockets.append(connect(node))
        sockets[-1].sendall(data)
        return sockets[-1]

    def reached(path: str) -> int:
        return len(fake.requests_to(path))

    try:
        # Two calls hold both slots; a third waits and goes on once they are answered.
        holders = [send(hold) for _ in range(2)]
        wait_until(lambda: fake.held == 2, timeout=10, what="two held calls")
        asked = reached("/status")
        waiting = send(status)
        time.sleep(0.5)
        assert (fake.held, reached("/status")) == (2, asked)
        fake.release()
        for s in holders + [waiting]:
            answer = read_answer(s)
            assert answer is not None and answer.status == 200, answer
        assert reached("/status") == asked + 1

        # Two more wait behind two held ones: a call after them still waits when its 2 s pass,
        # and is answered 503 without reaching Tendermint.
        first = [send(hold) for _ in range(2)]
        wait_until(lambda: fake.held == 2, timeout=10, what="two held calls")
        queued = [send(hold) for _ in range(2)]
        time.sleep(0.3)
        assert (fake.held, reached("/hold")) == (2, 4)
        started = time.monotonic()
        busy = read_answer(send(status))
        assert busy is not None and busy.status == 503, busy
        assert busy.headers.get("retry-after") == "1", busy.headers
        assert time.monotonic() - started > 1.0
        assert reached("/status") == asked + 1
        # The first two ran out of time; the queued two got their slots and are held now.
        for s in first:
            assert read_answer(s).status == 500
        wait_until(lambda: reached("/hold") == 6, timeout=10, what="the queued calls held")
        fake.release()
        for s in queued:
            answer = read_answer(s)
            assert answer is not None and answer.status == 200, answer
    finally:
        fake.release()
        for s in sockets:
            s.close()
    node.check_alive()


def test_an_upgrade_leaves_the_proxy_in_step_with_tendermint(chain, tmp_path):
    """The real Tendermint, called directly (the test's relay drops upgrades itself): after a
    WebSocket handshake through the proxy and a HEAD, every call is answered."""
    direct = _lone_node(tmp_path, "direct", chain.tm.rpc_url)
    try:
        handshake = exchange(direct, _chain_get(
            "/websocket", Connection="Upgrade", Upgrade="websocket", Sec_WebSocket_Version="13",
            Sec_WebSocket_Key=base64.b64encode(os.urandom(16)).decode()))
        assert handshake is not None and handshake.status == 400, handshake
        # Another protocol's upgrade is dropped and the call relayed as a plain one.
        h2c = exchange(direct, _chain_get("/status", Connection="Upgrade, HTTP2-Settings",
                                          Upgrade="h2c", HTTP2_Settings="AAMAAABkAAQAAP__"))
        assert h2c is not None and h2c.status == 200, h2c
        with requests.Session() as session:
            head = session.head(direct.api_url + "/v1/chain/status", timeout=10)
            assert (head.status_code, head.content) == (200, b"")
            for i in range(20):
                status = session.get(direct.api_url + "/v1/chain/status", timeout=10)
                assert status.status_code == 200, (i, status.text)
                assert status.json()["result"]["node_info"]["moniker"] == chain.tm.name
    finally:
        direct.stop(signal.SIGTERM, expect=0)
