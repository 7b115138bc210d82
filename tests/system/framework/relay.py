"""An HTTP server of the test process that stands where the node expects Tendermint's RPC: it
records every connection and request, and per request forwards it to a real upstream, holds it
until released, delays the upstream's answer, answers it itself, streams an answer that never
ends or never answers at all.

Also the raw side of HTTP for tests that must send what no client library sends: reading one
answer from a socket, and building answers byte by byte.
"""

import asyncio
import json
import socket
import threading
from dataclasses import dataclass, field
from urllib.parse import parse_qs, urlsplit

# --- what the rule of a relay decides for one request ---


@dataclass(frozen=True)
class Forward:
    """Send the request to the upstream and its answer back (the default)."""


@dataclass(frozen=True)
class Hold:
    """Keep the request waiting until release(), then forward it."""


@dataclass(frozen=True)
class Delay:
    """Forward the request at once, but write the upstream's answer back only after seconds."""
    seconds: float


@dataclass(frozen=True)
class Reply:
    """Write raw (a whole HTTP answer) back, then close the connection."""
    raw: bytes


@dataclass(frozen=True)
class Stall:
    """Write raw (nothing, or the start of an answer), then nothing more until the peer goes."""
    raw: bytes = b""


@dataclass(frozen=True)
class Stream:
    """Write head, then chunk over and over until most bytes of it are out or the peer goes: an
    answer that never ends (an endless chunk-size line, trailer or body). HttpRelay.streamed
    counts what was written of it."""
    head: bytes
    chunk: bytes
    most: int

    def __post_init__(self):
        if not self.chunk:
            raise ValueError("a stream needs a chunk to repeat")


@dataclass
class Request:
    method: str
    target: str
    headers: list[tuple[str, str]]
    body: bytes = field(repr=False)

    def header(self, name: str) -> str | None:
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    @property
    def path(self) -> str:
        return urlsplit(self.target).path

    def query(self, name: str) -> str | None:
        values = parse_qs(urlsplit(self.target).query).get(name)
        return values[0] if values else None

    def recorded(self) -> "Request":
        """The request as the relay keeps it: a large body only by its length."""
        if len(self.body) <= _RECORDED_BODY:
            return self
        return Request(self.method, self.target,
                       [*self.headers, ("X-Recorded-Body-Length", str(len(self.body)))], b"")

    def rpc_method(self) -> str | None:
        """The JSON-RPC method of a POST body, if it is one call."""
        try:
            call = json.loads(self.body)
        except ValueError:
            return None
        return call.get("method") if isinstance(call, dict) else None


# Hop-by-hop headers, and those the relay sets itself when it forwards.
_NOT_FORWARDED = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                  "content-length", "te", "upgrade"}

# Request bodies above this size are recorded by their length only.
_RECORDED_BODY = 1 << 20


class HttpRelay:
    """An HTTP/1.1 server on 127.0.0.1 run by an event loop on a thread of its own.

    upstream is the base URL requests are forwarded to (None: the rule must answer every
    request itself). rule(request) returns one of Forward, Hold, Delay, Reply, Stall, Stream, or
    None for Forward; it runs on the relay's thread and may be replaced at any time. Each
    connection carries one request: every answer ends with the connection closed. At most
    upstream_slots forwarded requests are under way at once; held ones take no slot until
    released.
    """

    def __init__(self, upstream: str | None = None, rule=None, *, upstream_slots: int = 64):
        self.rule = rule or (lambda request: None)
        self._upstream = None
        if upstream is not None:
            parts = urlsplit(upstream)
            self._upstream = (parts.hostname, parts.port or 80)
        self._slots_count = upstream_slots
        self._lock = threading.Lock()
        self.connections = 0
        self.requests: list[Request] = []
        self.held = 0
        # Bytes written after the heads of Stream answers, over all connections.
        self.streamed = 0
        self.port = None
        self._loop = None
        self._thread = None
        self._server = None
        self._gate = None
        self._tasks: set[asyncio.Task] = set()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> "HttpRelay":
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self._loop)
            self._loop.call_soon(ready.set)
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="http-relay", daemon=True)
        self._thread.start()
        ready.wait(10)
        asyncio.run_coroutine_threadsafe(self._listen(), self._loop).result(10)
        return self

    async def _listen(self):
        self._gate = asyncio.Event()
        self._slots = asyncio.Semaphore(self._slots_count)
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=4096,
                                                  limit=1 << 20)
        self.port = self._server.sockets[0].getsockname()[1]

    def release(self):
        """Lets every request held so far go on; later ones are held again."""
        def open_gate():
            self._gate.set()
            self._gate = asyncio.Event()
        self._loop.call_soon_threadsafe(open_gate)

    def requests_to(self, path: str) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def stop(self):
        if self._loop is None:
            return

        async def shut():
            self._server.close()
            self._gate.set()
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)

        try:
            asyncio.run_coroutine_threadsafe(shut(), self._loop).result(10)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            self._loop.close()
            self._loop = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- on the relay's thread ---

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        task = asyncio.current_task()
        self._tasks.add(task)
        with self._lock:
            self.connections += 1
        try:
            request = await _read_request(reader)
            if request is None:
                return
            with self._lock:
                self.requests.append(request.recorded())
            action = self.rule(request) or Forward()
            if isinstance(action, Reply):
                writer.write(action.raw)
                await writer.drain()
            elif isinstance(action, Stall):
                writer.write(action.raw)
                await writer.drain()
                while await reader.read(65536):
                    pass
            elif isinstance(action, Stream):
                writer.write(action.head)
                await writer.drain()
                sent = 0
                while sent < action.most and not writer.is_closing():
                    piece = action.chunk[:action.most - sent]
                    writer.write(piece)
                    sent += len(piece)
                    with self._lock:
                        self.streamed += len(piece)
                    await writer.drain()
            else:
                if isinstance(action, Hold):
                    gate = self._gate
                    self.held += 1
                    try:
                        await gate.wait()
                    finally:
                        self.held -= 1
                answer = await self._forward(request)
                if isinstance(action, Delay):
                    await asyncio.sleep(action.seconds)
                writer.write(answer)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                ValueError):
            pass  # a peer that went away or sent no HTTP: nothing to answer
        except asyncio.CancelledError:
            pass  # the relay stops
        finally:
            self._tasks.discard(task)
            writer.close()

    async def _forward(self, request: Request) -> bytes:
        """The upstream's whole answer, or b"" when it gave none."""
        if self._upstream is None:
            raise ValueError("no upstream to forward to")
        head = [f"{request.method} {request.target} HTTP/1.1"]
        head += [f"{n}: {v}" for n, v in request.headers if n.lower() not in _NOT_FORWARDED]
        if request.body or request.method not in ("GET", "HEAD"):
            head.append(f"Content-Length: {len(request.body)}")
        head.append("Connection: close")
        async with self._slots:
            reader, writer = await asyncio.open_connection(*self._upstream, limit=1 << 20)
            try:
                try:
                    writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
                    writer.write(request.body)
                    await writer.drain()
                except ConnectionError:
                    pass  # the upstream may answer before it has read the whole body
                try:
                    return await reader.read(-1)
                except ConnectionError:
                    return b""
            finally:
                writer.close()


async def _read_request(reader: asyncio.StreamReader) -> Request | None:
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as exc:
        if not exc.partial:
            return None
        raise
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
    request = Request(method, target, headers, b"")
    if (request.header("Transfer-Encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            body += await reader.readexactly(size)
            await reader.readexactly(2)
            if size == 0:
                break
    else:
        body = await reader.readexactly(int(request.header("Content-Length") or 0))
    request.body = body
    return request


# --- the client side ---


@dataclass
class Answer:
    status: int
    headers: dict[str, str]  # names in lower case
    body: bytes

    def json(self):
        return json.loads(self.body)


def http_answer(status: int, body: bytes | str = b"", *, reason: str = "X",
                headers: dict | None = None, framing: str = "length") -> bytes:
    """A whole answer that closes its connection. framing: "length" (Content-Length),
    "chunked" (chunks of at most 1000 bytes) or "close" (the body ends with the connection)."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"HTTP/1.1 {status} {reason}", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    if framing == "length":
        lines.append(f"Content-Length: {len(body)}")
        payload = body
    elif framing == "chunked":
        lines.append("Transfer-Encoding: chunked")
        payload = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 1000]), body[i:i + 1000])
                           for i in range(0, len(body), 1000)) + b"0\r\n\r\n"
    elif framing == "close":
        payload = body
    else:
        raise ValueError(framing)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + payload


def read_answer(sock: socket.socket) -> Answer | None:
    """Reads one answer (head, then a body by Content-Length, chunks or the connection's end).
    None when the connection closes before any byte comes; the socket's time-out applies to
    each read."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            if not data:
                return None
            raise ConnectionError(f"connection closed inside an answer's head: {data[:200]!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()

    def more() -> bytes:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside an answer's body")
        return chunk

    if "content-length" in headers:
        length = int(headers["content-length"])
        while len(rest) < length:
            rest += more()
        body = rest[:length]
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += more()
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                rest += more()
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
    elif status in (204, 304) or 100 <= status < 200:
        body = b""
    else:
        body = rest
        while chunk := sock.recv(65536):
            body += chunk
    return Answer(status, headers, body)
