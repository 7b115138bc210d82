"""The API's memory budget and per-address shares under hostile clients and a hostile upstream:
clients that never read their answers hold the budget only until the write deadline and never
make the node hold more than its budget's worth of further answers; slow uploads and floods of
endless heads from one address leave other addresses served; an upstream answer whose framing
never ends is cut off early through the chain proxy; and every answer the server makes by
itself shows in the access log and the request metrics.

One node serves the module, with a fake of the test where its Tendermint would be; it does not
index, so nothing here needs Elasticsearch. Every client is on loopback, where any 127.x.y.z is
a client address of its own, and sends a bounded amount. Tests that measure the node's resident
memory run before those that make it hold the most.
"""

import collections
import concurrent.futures
import re
import resource
import selectors
import signal
import socket
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
import requests

from framework import NorvaskNode
from framework.relay import Answer, HttpRelay, Reply, Stream, http_answer, read_answer
from framework.util import wait_until

KIB = 1 << 10
MIB = 1 << 20
BUDGET = 64 * MIB
SHARE = BUDGET // 4  # api_address_share = 25
BODY_TIMEOUT = 5     # seconds for a body, and for an answer to be written
GRACE = 2            # seconds before a body slower than api_min_body_rate is cut
UPSTREAM_MOST = 32 * MIB
PROXY_TIMEOUT = 30
JSON_TYPE = {"Content-Type": "application/json"}
PUT_DOC = b'{"schema_name":"absent","doc_data":{"id":"1","title":"x"}}'


def _padded_json(size: int) -> bytes:
    """A JSON-RPC answer of exactly size bytes."""
    frame = b'{"jsonrpc":"2.0","id":-1,"result":{"pad":""}}'
    return frame[:-3] + b"x" * (size - len(frame)) + frame[-3:]


_CHUNKED_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
# What the fake writes at most of an answer that never ends: far more than any limit of the node.
STREAM_MOST = 256 * MIB
ENDLESS = {
    "/endless_ext": Stream(_CHUNKED_HEAD + b"1;", b"e" * (64 * KIB), STREAM_MOST),
    "/endless_trailer": Stream(_CHUNKED_HEAD + b"2\r\n{}\r\n0\r\nX-Trailer: ",
                               b"e" * (64 * KIB), STREAM_MOST),
    "/endless_body": Stream(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            b"Connection: close\r\n\r\n[", b" " * (64 * KIB), STREAM_MOST),
}


def _fake_tendermint(r):
    """Answers by path: /big?size= a JSON body of that size, the ENDLESS paths an answer that
    never ends; anything else (a broadcast of a put_doc among them) a 404."""
    if r.path == "/big":
        return Reply(http_answer(200, _padded_json(int(r.query("size"))), headers=JSON_TYPE))
    if r.path in ENDLESS:
        return ENDLESS[r.path]
    return Reply(http_answer(404, "404 page not found"))


@pytest.fixture(scope="module")
def budget(tmp_path_factory):
    """The node, its fake Tendermint `fake`, and `rss` (the node's resident memory in bytes). The
    budget is 64 MiB, an address may hold a quarter of it; a body has 5 s, and after 2 s must
    keep 1 KiB/s on average; an upstream answer may be 32 MiB."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 16384 if hard == resource.RLIM_INFINITY else min(hard, 16384)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    try:
        with HttpRelay(rule=_fake_tendermint) as fake:
            folder = tmp_path_factory.mktemp("budget")
            node = NorvaskNode(folder / "budget", name="budget", es_hosts=[],
                               tendermint_addr=fake.url, index_mode="off")
            node.config["app"].update(
                api_memory_budget=BUDGET, api_address_share=25, api_body_timeout=BODY_TIMEOUT,
                api_min_body_rate=1024, api_body_rate_grace=GRACE,
                api_max_upstream_answer=UPSTREAM_MOST, chain_proxy_timeout=PROXY_TIMEOUT,
                # The fake takes transactions of any size.
                chain_max_tx_bytes=32 << 20, chain_max_body_bytes=64 << 20)
            node.start()
            try:
                node.wait_for_ready()
                wait_until(lambda: _served(node), what="the HTTP API", watch=[node])
                yield SimpleNamespace(node=node, fake=fake, rss=lambda: _resident(node))
            finally:
                node.stop(signal.SIGTERM, expect=0)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def _resident(node) -> int:
    for line in Path(f"/proc/{node.popen.pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * KIB
    raise AssertionError("no VmRSS line")


# --- raw clients ---


def connect(node, source: str = "127.0.0.1", timeout: float = 15.0,
            rcvbuf: int | None = None) -> socket.socket:
    """A connection to the API from the client address `source`; rcvbuf caps what the kernel
    takes in for a client that does not read."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf is not None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", node.api_port))
    except BaseException:
        s.close()
        raise
    return s


def request(method: str, target: str, body: bytes | None = None, **headers) -> bytes:
    """A request's bytes; header names are given with "_" for "-". A body is sent with its
    length, unless the headers declare one."""
    fields = {"Host": "127.0.0.1", **{k.replace("_", "-"): v for k, v in headers.items()}}
    if body is not None:
        fields.setdefault("Content-Length", str(len(body)))
    head = "".join(f"{k}: {v}\r\n" for k, v in fields.items())
    return f"{method} {target} HTTP/1.1\r\n{head}\r\n".encode() + (body or b"")


def exchange(node, data: bytes, source: str = "127.0.0.1",
             timeout: float = 15.0) -> Answer | None:
    """Sends data on a new connection from `source` and reads one answer (None: closed without
    one)."""
    with connect(node, source, timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            return read_answer(s)
        except ConnectionResetError:
            return None


STATUS = request("GET", "/v1/get_schema?schema_name=x", Connection="close")


def _served(node, source: str = "127.0.0.1") -> bool:
    """Whether a cheap request from `source` is answered by the router."""
    answer = exchange(node, STATUS, source)
    return answer is not None and answer.status == 200 and answer.json()["code"] == 505


def assert_busy(answer: Answer | None, what: str, closes: bool = True):
    """A refusal for now: 503 with Retry-After, closing the connection when the server made it
    by itself (`closes`); the chain proxy's own refusal keeps the connection."""
    assert answer is not None, f"{what}: closed without an answer"
    assert answer.status == 503, (what, answer)
    assert answer.headers.get("retry-after") == "1", (what, answer.headers)
    if closes:
        assert answer.headers.get("connection", "").lower() == "close", (what, answer.headers)


def _answer_of(data: bytes) -> Answer | None:
    """The answer at the start of data, as far as its head goes (None: no whole head)."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Answer(int(lines[0].split(" ", 2)[1]), headers, body)


def _settled(read, timeout: float = 10.0):
    """read()'s value once it stays the same for half a second."""
    deadline = time.monotonic() + timeout
    last = read()
    while True:
        time.sleep(0.5)
        now = read()
        if now == last:
            return now
        if time.monotonic() > deadline:
            raise TimeoutError(f"still changing after {timeout} s: {now}")
        last = now


# --- an upstream whose answer never ends ---


@pytest.mark.parametrize("path, status, most_streamed", [
    # The chunk-size line and trailer are cut long before the answer limit.
    ("/endless_ext", 502, 12 * MIB),
    ("/endless_trailer", 502, 12 * MIB),
    # A body without framing runs into the answer limit (its client holds nothing else, so its
    # address's share of the budget does not cut it first).
    ("/endless_body", 502, UPSTREAM_MOST + 12 * MIB),
])
def test_an_endless_upstream_answer_is_cut_off(budget, path, status, most_streamed):
    node, fake = budget.node, budget.fake
    before_rss, before_streamed = budget.rss(), fake.streamed
    # Within the proxy's time limit: a call cut only by it would time out here.
    answer = requests.get(f"{node.api_url}/v1/chain{path}", timeout=PROXY_TIMEOUT / 2)
    assert answer.status_code == status, answer.text[:300]
    if status == 503:
        assert answer.headers.get("Retry-After") == "1", answer.headers
    body = answer.json()
    assert set(body) == {"jsonrpc", "error"} and body["jsonrpc"] == "2.0", body
    assert body["error"]["code"] == 500, body
    assert body["error"]["message"].startswith("failed to request tendermint. err="), body
    # The node gave up on the upstream: the fake stops writing once it has gone.
    streamed = _settled(lambda: fake.streamed) - before_streamed
    assert streamed < most_streamed, f"the fake wrote {streamed >> 20} MiB of {path}"
    grown = budget.rss() - before_rss
    assert grown < 48 * MIB, f"resident memory grew by {grown >> 20} MiB"
    assert _served(node)
    node.check_alive()


# --- floods of endless heads ---


def _flood(node, source: str, sizes: list[int], quiet: float = 1.0) -> list[dict]:
    """Opens a connection from `source` per size and sends on each an unfinished head of that
    many bytes, all at once, as far as the node takes them, until nothing moves for `quiet`
    seconds. Per connection: its socket (left open), bytes sent, bytes read, whether it was
    closed."""
    template = b"GET /v1/get_schema?schema_name=x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(
        b"X-Pad-%05d: %s\r\n" % (i, b"p" * 8000) for i in range(max(sizes) // 8000 + 1))
    heads = memoryview(template)
    flows = []
    with selectors.DefaultSelector() as sel:
        try:
            for size in sizes:
                s = connect(node, source)
                s.setblocking(False)
                flow = {"sock": s, "size": size, "sent": 0, "got": b"", "closed": False}
                flows.append(flow)
                sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, flow)
            moved = time.monotonic()
            while sel.get_map() and time.monotonic() - moved < quiet:
                for key, events in sel.select(0.1):
                    flow, s = key.data, key.fileobj
                    try:
                        if events & selectors.EVENT_READ:
                            data = s.recv(65536)
                            flow["got"] += data
                            flow["closed"] = not data
                        elif flow["sent"] < flow["size"]:
                            end = min(flow["sent"] + 65536, flow["size"])
                            flow["sent"] += s.send(heads[flow["sent"]:end])
                    except BlockingIOError:
                        continue
                    except (BrokenPipeError, ConnectionResetError):
                        flow["closed"] = True
                    moved = time.monotonic()
                    if flow["closed"]:
                        sel.unregister(s)
                    elif flow["sent"] == flow["size"] and events & selectors.EVENT_WRITE:
                        sel.modify(s, selectors.EVENT_READ, flow)
        except BaseException:
            for flow in flows:
                flow["sock"].close()
            raise
    return flows


def test_a_flood_of_endless_heads_is_held_to_its_address_share(budget):
    node = budget.node
    before = budget.rss()
    # 200 heads of 200 to 900 KiB, none finished: about 110 MiB were they all held.
    sizes = [200 * KIB + (i * 7919 * 37) % (700 * KIB) for i in range(200)]
    flows = _flood(node, "127.0.0.3", sizes)
    try:
        answered = [f for f in flows if f["got"]]
        for f in answered:
            assert_busy(_answer_of(f["got"]), f"a head of {f['size']} bytes")
        held = [f for f in flows if not f["got"] and not f["closed"]]
        assert answered, "no head of the flood was refused"
        # What the node still reads for the address (a connection's head may take one read
        # past the share; its buffer counts with its spare room).
        taken = sum(f["sent"] for f in held)
        assert taken <= SHARE + 2 * MIB, \
            f"{len(held)} open connections of the address sent {taken >> 20} MiB"
        grown = budget.rss() - before
        assert grown < 48 * MIB, f"resident memory grew by {grown >> 20} MiB"
        # Other addresses are served beside the flood.
        assert _served(node, "127.0.0.1")
        assert _served(node, "127.0.0.4")
    finally:
        for f in flows:
            f["sock"].close()
    # Once the flood's connections are gone, its address is served again.
    wait_until(lambda: _served(node, "127.0.0.3"), timeout=10, watch=[node],
               what="a request of the flooding address")
    node.check_alive()


# --- slow uploads ---


def _readable(s: socket.socket, seconds: float) -> bool:
    """Whether the node has answered or closed within `seconds`."""
    with selectors.DefaultSelector() as sel:
        sel.register(s, selectors.EVENT_READ)
        return bool(sel.select(seconds))


def _trickle_upload(node, source: str, length: int) -> dict:
    """Declares a put_doc body of `length` bytes, then sends it a byte a second until the node
    answers or closes: the answer, the seconds from the end of the head, the bytes sent."""
    with connect(node, source, timeout=BODY_TIMEOUT + 10) as s:
        s.sendall(request("POST", "/v1/put_doc", Content_Type="application/json",
                          Content_Length=length))
        start = time.monotonic()
        sent = 0
        while sent < length and not _readable(s, 1.0 if sent else 0):
            try:
                s.sendall(b" ")
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += 1
        try:
            answer = read_answer(s)
        except ConnectionResetError:
            answer = None
        return {"answer": answer, "after": time.monotonic() - start, "sent": sent}


def test_slow_uploads_from_one_address_leave_others_served(budget):
    node = budget.node
    # Eight uploads at a time from one address, each declaring 10 MiB (80 MiB together, past
    # the whole budget were bodies counted as declared) and sending a byte a second.
    declared = 10 * MIB
    until = time.monotonic() + 10

    def slow():
        rounds = []
        while time.monotonic() < until:
            rounds.append(_trickle_upload(node, "127.0.0.2", declared))
        return rounds

    served = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        uploads = [pool.submit(slow) for _ in range(8)]
        while time.monotonic() < until:
            answer = exchange(node, request("POST", "/v1/put_doc", PUT_DOC, Connection="close",
                                            Content_Type="application/json"))
            served[answer.status if answer is not None else None] += 1
            time.sleep(0.1)
        rounds = [r for upload in uploads for r in upload.result()]

    assert served and not served.keys() & {503, None}, served
    assert len(rounds) >= 8
    for r in rounds:
        answer = r["answer"]
        assert answer is not None and answer.status == 408, r
        assert answer.headers.get("connection", "").lower() == "close", r
        # Cut by the pace once the grace time passed, not by the body's time limit.
        assert GRACE - 0.2 <= r["after"] < BODY_TIMEOUT, r
    node.check_alive()


# --- clients that do not read ---


def _read_to_end(s: socket.socket) -> tuple[int, bool]:
    """Reads until the node closes: the bytes read and whether it closed."""
    got = 0
    try:
        while data := s.recv(1 << 20):
            got += len(data)
    except ConnectionResetError:
        pass
    except TimeoutError:
        return got, False
    return got, True


def test_clients_that_do_not_read_hold_the_budget_until_the_write_deadline(budget):
    node, fake = budget.node, budget.fake
    size = 24 * MIB
    big = request("GET", f"/v1/chain/big?size={size}")
    before_rss = budget.rss()
    asked = len(fake.requests_to("/big"))
    idle = []
    try:
        # Two answers of 24 MiB, each to an address of its own (each above an address's share,
        # but holding nothing else), leave no room in the 64 MiB budget for a third: each client
        # sees its answer begin and reads no further.
        for i in (1, 2):
            idle.append(connect(node, f"127.0.1.{i}", timeout=BODY_TIMEOUT + 10,
                                rcvbuf=16 * KIB))
            idle[-1].sendall(big)
            assert idle[-1].recv(12, socket.MSG_PEEK) == b"HTTP/1.1 200", i
        last_begun = time.monotonic()

        holding = budget.rss()
        # The answers held, and the copies each was made from, which the allocator may keep.
        assert holding - before_rss < 4 * BUDGET, \
            f"resident memory grew by {(holding - before_rss) >> 20} MiB"

        # While they hold it, no other large answer is made: the proxy gives up reading one once
        # it would pass the budget. Cheap requests still fit and are served.
        for i in range(3, 9):
            assert_busy(exchange(node, big, f"127.0.1.{i}"), f"a large answer for 127.0.1.{i}",
                        closes=False)
        assert _served(node)
        assert len(fake.requests_to("/big")) - asked == 8
        grown = budget.rss() - holding
        assert grown < 16 * MIB, f"the refused grew resident memory by {grown >> 20} MiB"
        node.check_alive()

        # Past the write deadline the connections are closed, their answers unfinished.
        time.sleep(max(0.0, last_begun + BODY_TIMEOUT + 1 - time.monotonic()))
        for i, s in enumerate(idle, 1):
            got, was_closed = _read_to_end(s)
            assert was_closed, f"127.0.1.{i}: still open {BODY_TIMEOUT} s after its answer began"
            assert got < size, f"127.0.1.{i}: the whole answer was written ({got} bytes)"
    finally:
        for s in idle:
            s.close()

    # What they held is free again.
    wait_until(lambda: _served(node), timeout=10, watch=[node], what="a cheap request")
    answer = exchange(node, request("GET", f"/v1/chain/big?size={size}", Connection="close"),
                      "127.0.1.4", timeout=30)
    assert answer is not None and answer.status == 200, answer
    assert len(answer.body) == size
    node.check_alive()


@pytest.mark.parametrize("sources, most", [
    # An address may hold a quarter of the budget: one answer, which holds nothing else.
    pytest.param(["127.0.2.1"] * 6, 1, id="six from one address"),
    # Three answers fill the budget.
    pytest.param([f"127.0.2.{i}" for i in range(1, 10)], 3, id="nine from nine addresses"),
])
def test_large_answers_asked_at_once_are_held_within_the_budget(budget, sources, most):
    node = budget.node
    size = 24 * MIB
    big = request("GET", f"/v1/chain/big?size={size}")
    before_rss = budget.rss()
    idle = []
    try:
        for source in sources:
            idle.append(connect(node, source, timeout=BODY_TIMEOUT + 10, rcvbuf=16 * KIB))
        # Every request is out before the first answer is made; no client reads on.
        for s in idle:
            s.sendall(big)
        begun = [s.recv(12, socket.MSG_PEEK) for s in idle]
        made = begun.count(b"HTTP/1.1 200")
        grown = budget.rss() - before_rss
        assert made <= most, (f"{made} answers of {size >> 20} MiB made at once for "
                              f"{len(set(sources))} addresses with a budget of {BUDGET >> 20} "
                              f"MiB; resident memory grew by {grown >> 20} MiB")
        assert grown < 4 * BUDGET, f"resident memory grew by {grown >> 20} MiB"
        for s, start in zip(idle, begun):
            if start != b"HTTP/1.1 200":
                assert_busy(read_answer(s), "a large answer past the budget", closes=False)
        node.check_alive()
    finally:
        for s in idle:  # unread answers: the node's writes fail, their bytes are free
            s.close()
    wait_until(lambda: _served(node), timeout=10, watch=[node], what="a cheap request")
    node.check_alive()


# --- refusals on record ---

_ACCESS = re.compile(r'\[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +\S+ \| +(\S+) \| '
                     r'(\S*) +"(.*)"')
_LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def _access_lines(node, client: str) -> list[tuple[int, str, str]]:
    """(status, method, target) of every access log line of the client address."""
    path = Path(node.config["app"]["public_log_path"])
    text = path.read_text(errors="replace") if path.exists() else ""
    return [(int(m[1]), m[3], m[4]) for m in map(_ACCESS.fullmatch, text.splitlines())
            if m and m[2] == client]


def _refusals_counted(node) -> collections.Counter:
    """The request counter's refusals by status and method."""
    counted = collections.Counter()
    for line in node.metrics().text.splitlines():
        if not line.startswith("norvask_apiserver_request_count{"):
            continue
        labels, _, value = line.partition("{")[2].rpartition("} ")
        labels = dict(_LABEL.findall(labels))
        if labels.get("path") == "<refused>":
            counted[(int(labels["status"]), labels["method"])] += float(value)
    return counted


def test_answers_the_server_makes_itself_are_logged_and_counted(budget):
    node = budget.node
    client = "127.0.0.9"  # no other test sends from it
    before = _refusals_counted(node)
    cases = [
        # (what, sent, status, method and target in the log)
        ("a malformed request line", b"GET / HTP/1.1\r\nHost: a\r\n\r\n", 400, None),
        ("a header field of 70 KiB",
         request("GET", "/v1/app_status", X_Big="b" * (70 * KIB)), 431, None),
        ("a body over the limit", request("POST", "/v1/put_doc", Content_Length=1 << 30), 413,
         ("POST", "/v1/put_doc")),
        ("a body that stops", request("POST", "/v1/put_doc?x=1", Content_Length=100) + b"{",
         408, ("POST", "/v1/put_doc?x=1")),
    ]
    for what, data, status, _ in cases:
        answer = exchange(node, data, client)
        assert answer is not None and answer.status == status, (what, answer)
    # Heads beyond the address's share.
    flows = _flood(node, client, [900 * KIB] * 24)
    for f in flows:
        f["sock"].close()
    busy = sum(1 for f in flows if f["got"])
    assert busy, "no head beyond the share was refused"

    def logged():
        lines = _access_lines(node, client)
        statuses = collections.Counter(status for status, _, _ in lines)
        return lines if statuses[503] >= busy and len(statuses) == 5 else None
    try:
        lines = wait_until(logged, timeout=10, what="the refusals in the access log")
    except TimeoutError:
        pytest.fail(f"access log lines of {client}: {_access_lines(node, client)}")
    statuses = collections.Counter(status for status, _, _ in lines)
    assert statuses == {400: 1, 431: 1, 413: 1, 408: 1, 503: statuses[503]}, statuses
    for _, _, status, request_line in cases:
        if request_line is not None:
            assert [(m, t) for s, m, t in lines if s == status] == [request_line], lines

    counted = _refusals_counted(node) - before
    by_status = collections.Counter()
    for (status, _), n in counted.items():
        by_status[status] += n
    assert by_status == statuses, (counted, statuses)
    assert counted[(408, "POST")] == 1 and counted[(413, "POST")] == 1, counted
    node.check_alive()
