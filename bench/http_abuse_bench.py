#!/usr/bin/env python3
"""Resident memory of the node while hostile clients, and a hostile upstream, try to make its
HTTP API hold more than its memory budget.

Not run in CI. Run from the repository root after scripts/setup and scripts/build (the node is
NORVASK_BIN, else build/norvask):

    python3 bench/http_abuse_bench.py                        # every class, default counts
    python3 bench/http_abuse_bench.py --only 4,7 --non-readers 40 --large-bodies 40
    NORVASK_BIN=build-c/norvask python3 bench/http_abuse_bench.py --body-timeout 60

One node is started in a temporary folder with the API's default limits (api_memory_budget
256 MiB, api_address_share 25 %, ...), indexing off (no Elasticsearch is needed) and no
Tendermint: its tendermint_addr is a fake of this script on 127.0.0.1, which answers
broadcast_tx_sync with success, streams the answers the classes below need and stops any endless
answer after 64 MiB or when the node hangs up. The one limit changed is api_body_timeout, 10 s
instead of 60 s (--body-timeout), so that class 4 ends sooner; the output says so. The soft
open-file limit is raised to 16384 (or the hard limit) for the clients and the node.

The classes run one after another, each bounded in time, every client on loopback:

1. endless chunk extension: --ext-conns connections each POST /v1/put_doc with
   "Transfer-Encoding: chunked" and a chunk-size line "1;e=v;e=v;..." that never ends (each stops
   at 64 MiB, or when answered or closed);
2. endless trailer: the same with a last chunk "0" and a trailer section that never ends (half
   the connections one endless field, half endless 1 KiB fields);
3a. upstream chunk extension: --proxy-clients clients GET /v1/chain/endless_extension, whose
   chunked answer from the fake has a chunk-size line that never ends;
3b. upstream trailer: the same with a trailer section that never ends (alternately one field,
   many fields);
4. non-readers: --non-readers connections (receive buffer shrunk to 4 KiB) each GET
   /v1/chain/big?size=30000000, a 30 MB answer from the fake, and read nothing until
   api_body_timeout and 5 s more have passed since the last answer began to arrive, while a
   normal client (as in class 5) posts beside them; then all are read for 3 s, to tell whether
   the node closed them;
5. slow uploads: --slow-uploads connections from 127.0.0.3 and up each declare a 16 MiB body and
   send one byte every --trickle seconds (starting again when cut), for --slow-seconds, while a
   normal client on 127.0.0.2 posts 1 KiB documents every 100 ms; its 503s are counted;
6. head floods: --heads connections spread over --flood-addresses addresses 127.0.0.10 and up,
   each sending --head-kib KiB of a head that never ends (1 KiB header fields);
7. large bodies: --large-bodies connections over --flood-addresses addresses POST /v1/put_doc
   with 15 MiB bodies at once.

The node's VmRSS is sampled every 20 ms from /proc. Per class the script prints start (VmRSS
before the class), peak (the highest sample, and VmHWM after resetting it to the current size
before the class when the kernel allows it), settled (VmRSS --settle seconds after the class ended
and every client was closed) and the answers counted by HTTP status (or how the connection ended
without one), with one message of each. A final table says whether each class met its aim: peak
under 512 MiB and settled within 100 MB of start. The figures are printed, never judged.
"""

import argparse
import asyncio
import collections
import logging
import os
import re
import select
import shutil
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchutil import RssSampler, proc_status_kib, raise_nofile, reset_peak_rss  # noqa: E402
from framework import NorvaskNode, node_binary  # noqa: E402
from framework.util import port_open, wait_until  # noqa: E402

KIB = 1024
MIB = 1024 * 1024
PEAK_AIM_KIB = 512 * 1024                 # 512 MiB
SETTLED_AIM_KIB = 100_000_000 // 1024     # 100 MB
ENDLESS_CAP = 64 * MIB                    # bytes sent by one endless sender, either side
PIECE = 64 * KIB
SLOW_DECLARED = 16 * MIB                  # the API's default body limit
LARGE_BODY = 15 * MIB
BIG_ANSWER = 30_000_000
NON_READER_RCVBUF = 4096
WANTED_DESCRIPTORS = 16384
CLASS_LIMIT = 90.0                        # seconds any class may take before its clients go

# ---- the fake Tendermint ------------------------------------------------------------------


def _block(unit, size=PIECE):
    """unit repeated to about size bytes."""
    return unit * max(1, size // len(unit))


EXTENSION_BLOCK = _block(b"e=v;")
ONE_FIELD_BLOCK = _block(b"a")
FIELD_LINE = b"X-Pad: " + b"a" * 1015 + b"\r\n"  # 1 KiB with its line end
FIELDS_BLOCK = _block(FIELD_LINE)


def endless_trailer(n):
    """The trailer bytes of the n-th endless trailer: (first piece, block repeated after it).
    Even n: one field that never ends; odd n: 1 KiB fields without end."""
    if n % 2 == 0:
        return b"X-Trailer: ", ONE_FIELD_BLOCK
    return b"", FIELDS_BLOCK


class FakeTendermint:
    """An HTTP/1.1 server on 127.0.0.1, run by an event loop on a thread of its own, standing
    where the node expects Tendermint's RPC. Connections are kept alive between answers of known
    length.

    - POST (a JSON-RPC call): broadcast_tx_sync and broadcast_tx_async succeed (code 0), any
      other method has an empty result; the body is read and dropped, but for its id;
    - GET /endless_extension: a chunked answer whose first chunk-size line never ends;
    - GET /endless_trailer: a chunked answer of one chunk, the last chunk and a trailer section
      that never ends;
    - GET /big?size=N: a JSON-RPC answer of N bytes, streamed as the node reads it;
    - any other GET: an empty JSON-RPC result.

    An endless answer stops after ENDLESS_CAP bytes (and its connection is closed) or when the
    node hangs up. sent[path] lists the bytes each endless or big answer got into the socket.
    """

    def __init__(self):
        self.port = None
        self.sent = collections.defaultdict(list)
        self.calls = collections.Counter()
        self._lock = threading.Lock()
        self._loop = None
        self._thread = None
        self._server = None
        self._tasks = set()
        self._trailers = 0

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self._loop)
            self._loop.call_soon(ready.set)
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="fake-tendermint", daemon=True)
        self._thread.start()
        ready.wait(10)
        asyncio.run_coroutine_threadsafe(self._listen(), self._loop).result(10)
        return self

    def stop(self):
        if self._loop is None:
            return

        async def shut():
            self._server.close()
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

    def streamed(self, path):
        """How many answers to path ended since the last take_sent."""
        with self._lock:
            return len(self.sent.get(path, ()))

    def take_sent(self):
        """{path: [bytes per answer]} since the last call, and the calls by path."""
        with self._lock:
            sent, calls = dict(self.sent), dict(self.calls)
            self.sent.clear()
            self.calls.clear()
        return sent, calls

    async def _listen(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=4096,
                                                  limit=1 << 20)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _serve(self, reader, writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            while await self._one(reader, writer):
                pass
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                ValueError, IndexError):
            pass  # the node went away, or sent what this fake does not read
        except asyncio.CancelledError:
            pass
        finally:
            self._tasks.discard(task)
            writer.close()

    async def _one(self, reader, writer):
        """Answers one request; whether the connection may carry another."""
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError:
            return False
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        first = b""
        while length > 0:
            piece = await reader.read(min(length, 1 << 20))
            if not piece:
                return False
            if len(first) < 256:
                first += piece[:256 - len(first)]
            length -= len(piece)
        parts = urlsplit(target)
        with self._lock:
            self.calls[parts.path if method == "GET" else method] += 1
        if method == "POST":
            await self._rpc(writer, first)
            return True
        if parts.path == "/endless_extension":
            await self._endless(writer, parts.path, b"1;", EXTENSION_BLOCK)
            return False
        if parts.path == "/endless_trailer":
            with self._lock:
                n = self._trailers
                self._trailers += 1
            start, block = endless_trailer(n)
            await self._endless(writer, parts.path, b"1\r\n{\r\n0\r\n" + start, block)
            return False
        if parts.path == "/big":
            size = int(parse_qs(parts.query).get("size", ["1000"])[0])
            await self._big(writer, size)
            return True
        await self._json(writer, b'{"jsonrpc":"2.0","id":-1,"result":{}}')
        return True

    async def _json(self, writer, body):
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        await writer.drain()

    async def _rpc(self, writer, first):
        ident = re.search(rb'"id"\s*:\s*(-?\d+)', first)
        call = re.search(rb'"method"\s*:\s*"([^"]*)"', first)
        ident = ident.group(1) if ident else b"-1"
        if call and call.group(1) in (b"broadcast_tx_sync", b"broadcast_tx_async"):
            result = (b'{"code":0,"data":"","log":"","codespace":"","hash":"%s"}'
                      % (b"AB" * 32))
        else:
            result = b"{}"
        await self._json(writer, b'{"jsonrpc":"2.0","id":%s,"result":%s}' % (ident, result))

    async def _endless(self, writer, path, start, block):
        sent = 0
        try:
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n" + start)
            while sent < ENDLESS_CAP and not writer.is_closing():
                writer.write(block)
                sent += len(block)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            with self._lock:
                self.sent[path].append(sent)

    async def _big(self, writer, size):
        frame_head = b'{"jsonrpc":"2.0","id":-1,"result":{"pad":"'
        frame_tail = b'"}}'
        pad = size - len(frame_head) - len(frame_tail)
        sent = 0
        try:
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (size, frame_head))
            block = b"x" * (1 << 20)
            while sent < pad:
                piece = block[:min(len(block), pad - sent)]
                writer.write(piece)
                sent += len(piece)
                await writer.drain()
            writer.write(frame_tail)
            await writer.drain()
        finally:
            with self._lock:
                self.sent["/big"].append(sent)


# ---- hostile clients --------------------------------------------------------------------------


class Tally:
    """Answers counted by kind, with the first message of each kind."""

    def __init__(self):
        self.counts = collections.Counter()
        self.messages = {}
        self.sent = []  # request bytes each sending connection got out before it stopped

    def add(self, key, message=""):
        self.counts[key] += 1
        self.messages.setdefault(key, message)


# The clients use plain non-blocking sockets through the event loop (sock_sendall, sock_recv),
# not transports: a transport reads ahead into a buffer of its own, and drops what the node
# answered once a write fails, as one does when the node refuses and closes.


async def connect(port, source="127.0.0.1"):
    """A new non-blocking socket connected from source to the node's API."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setblocking(False)
        sock.bind((source, 0))
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    except BaseException:
        sock.close()
        raise
    return sock


async def read_answer(sock):
    """(kind, message) of the answer on sock: "HTTP <status>" with the start of its body, or
    how the connection ended without one."""
    loop = asyncio.get_running_loop()
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = await loop.sock_recv(sock, 65536)
        except ConnectionError as exc:
            chunk, error = None, type(exc).__name__
        else:
            error = "closed"
        if not chunk:
            return f"{error} {'inside an answer' if data else 'without answer'}", ""
        data += chunk
        if len(data) > MIB:
            return "answer head over 1 MiB", ""
    head, _, body = data.partition(b"\r\n\r\n")
    try:
        status = int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return "not HTTP", head[:100].decode("latin-1")
    key = f"HTTP {status}"
    retry = re.search(rb"(?im)^retry-after:\s*(\S+)", head)
    if retry:
        key += f" Retry-After {retry.group(1).decode()}"
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    want = min(int(length.group(1)), 4096) if length else 0
    try:
        while len(body) < want:
            chunk = await loop.sock_recv(sock, 65536)
            if not chunk:
                break
            body += chunk
    except ConnectionError:
        pass
    return key, body[:100].decode("utf-8", "replace")


async def finish(answer, sock, seconds):
    """The outcome of answer within seconds ("no answer by the deadline" after), then the
    socket closed."""
    try:
        return await asyncio.wait_for(answer, max(0.1, seconds))
    except asyncio.TimeoutError:
        return "no answer by the deadline", ""
    finally:
        sock.close()


async def sender(port, tally, head, start, block, *, source="127.0.0.1", cap=ENDLESS_CAP,
                 deadline, piece_view=None):
    """One connection that sends head, start, then block again and again (or the slices of
    piece_view, once) until the node answers or closes, cap bytes went or the deadline passes;
    then reads the answer until the deadline. The outcome goes to tally."""
    loop = asyncio.get_running_loop()
    try:
        sock = await connect(port, source)
    except OSError as exc:
        tally.add(f"connect failed: {type(exc).__name__}", str(exc))
        return
    answer = asyncio.ensure_future(read_answer(sock))
    note = ""
    sent = 0
    try:
        pieces = ([piece_view[o:o + PIECE] for o in range(0, len(piece_view), PIECE)]
                  if piece_view is not None else None)
        await asyncio.wait_for(loop.sock_sendall(sock, head + start),
                               max(0.1, deadline - time.monotonic()))
        sent = len(start)
        while not answer.done():
            if pieces is not None:
                if not pieces:
                    break
                piece = pieces.pop(0)
            elif sent >= cap:
                note = " (cap reached)"
                break
            else:
                piece = block
            await asyncio.wait_for(loop.sock_sendall(sock, piece),
                                   max(0.1, deadline - time.monotonic()))
            sent += len(piece)
    except (ConnectionError, OSError):
        pass  # refused: the answer may still be there to read
    except asyncio.TimeoutError:
        note = " (deadline while sending)"
    tally.sent.append(sent)
    key, message = await finish(answer, sock, deadline - time.monotonic())
    tally.add(key + note, message)


def chunked_put_head(port):
    return (f"POST /v1/put_doc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\naccess_token: bench\r\n"
            f"Transfer-Encoding: chunked\r\n\r\n").encode()


def put_head(port, length):
    return (f"POST /v1/put_doc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\naccess_token: bench\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def put_body(size, name):
    """A put_doc envelope of exactly size bytes."""
    head = f'{{"schema_name":"x","doc_data":{{"id":"{name}","text":"'
    tail = '"}}'
    return (head + "a" * (size - len(head) - len(tail)) + tail).encode()


def get_head(port, target):
    return f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


def loopback(n):
    return f"127.0.0.{n}"


async def normal_client(port, done, tally):
    """A well-behaved client on 127.0.0.2 beside the hostile ones: until done(), a put_doc of
    1 KiB on a connection of its own every 100 ms, its answers in tally as "normal client: ...";
    a line saying how many posts it made and when, from its start, they were answered 503."""
    loop = asyncio.get_running_loop()
    body = put_body(1024, "normal")
    request = put_head(port, len(body)) + body
    began = time.monotonic()
    posts = 0
    refused = []
    while not done():
        try:
            sock = await connect(port, loopback(2))
        except OSError as exc:
            key, message = f"connect failed: {type(exc).__name__}", str(exc)
        else:
            answer = asyncio.ensure_future(read_answer(sock))
            try:
                await loop.sock_sendall(sock, request)
            except (ConnectionError, OSError):
                pass
            key, message = await finish(answer, sock, 10)
        posts += 1
        if key.startswith("HTTP 503"):
            refused.append(time.monotonic() - began)
        tally.add(f"normal client: {key}", message)
        await asyncio.sleep(0.1)
    when = f", from {refused[0]:.1f} s to {refused[-1]:.1f} s" if refused else ""
    return f"normal client (127.0.0.2): {posts} posts, {len(refused)} answered 503{when}"


# ---- the classes ------------------------------------------------------------------------------
# Each is a coroutine (port, args, fake, tally) -> list of notes; it closes every client it
# opened before it returns.


async def endless_extension(port, args, fake, tally):
    deadline = time.monotonic() + CLASS_LIMIT
    await asyncio.gather(*(sender(port, tally, chunked_put_head(port), b"1;", EXTENSION_BLOCK,
                                  deadline=deadline) for _ in range(args.ext_conns)))
    return [f"{args.ext_conns} connections, chunk-size line '1;e=v;e=v;...' up to "
            f"{ENDLESS_CAP // MIB} MiB each"]


async def endless_trailer_api(port, args, fake, tally):
    deadline = time.monotonic() + CLASS_LIMIT
    clients = []
    for n in range(args.ext_conns):
        start, block = endless_trailer(n)
        clients.append(sender(port, tally, chunked_put_head(port), b"0\r\n" + start, block,
                              deadline=deadline))
    await asyncio.gather(*clients)
    return [f"{args.ext_conns} connections, last chunk then an endless trailer (half one "
            f"field, half 1 KiB fields) up to {ENDLESS_CAP // MIB} MiB each"]


async def proxied(port, args, fake, tally, path):
    deadline = time.monotonic() + CLASS_LIMIT
    await asyncio.gather(*(sender(port, tally, get_head(port, f"/v1/chain{path}"), b"", b"",
                                  deadline=deadline, piece_view=memoryview(b""))
                           for _ in range(args.proxy_clients)))
    sent, calls = fake.take_sent()
    per_call = sent.get(path, [])
    notes = [f"{args.proxy_clients} clients GET /v1/chain{path}; the fake got {calls.get(path, 0)} "
             f"calls"]
    if per_call:
        notes.append(f"the fake wrote before the node hung up (kernel buffers included): at most "
                     f"{max(per_call) / KIB:.0f} KiB, median "
                     f"{sorted(per_call)[len(per_call) // 2] / KIB:.0f} KiB per call"
                     f"{'; some reached the cap' if max(per_call) >= ENDLESS_CAP else ''}")
    return notes


async def upstream_extension(port, args, fake, tally):
    return await proxied(port, args, fake, tally, "/endless_extension")


async def upstream_trailer(port, args, fake, tally):
    return await proxied(port, args, fake, tally, "/endless_trailer")


async def non_readers(port, args, fake, tally):
    # Plain sockets: an event loop's transport would read into its own buffer.
    request = get_head(port, f"/v1/chain/big?size={BIG_ANSWER}")
    socks = []
    for _ in range(args.non_readers):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, NON_READER_RCVBUF)
        sock.settimeout(10)
        try:
            sock.connect(("127.0.0.1", port))
            sock.sendall(request)
        except OSError as exc:
            tally.add(f"connect failed: {type(exc).__name__}", str(exc))
            sock.close()
            continue
        socks.append(sock)
    began = time.monotonic()
    limit = began + CLASS_LIMIT + args.body_timeout
    # An answer has begun once its socket has something to read (nothing is read yet).
    begun = {}
    watch = select.poll()
    for sock in socks:
        watch.register(sock, select.POLLIN)

    def held_long_enough():
        # Until body_timeout and 5 s more have passed since the last answer began, or the
        # class's limit.
        now = time.monotonic()
        if len(begun) < len(socks):
            for fd, _ in watch.poll(0):
                begun.setdefault(fd, now - began)
                watch.unregister(fd)
            if len(begun) < len(socks):
                return now >= limit
        return now >= min(began + max(begun.values()) + args.body_timeout + 5, limit)

    normal = await normal_client(port, held_long_enough, tally)
    hold = time.monotonic() - began
    # Only now is anything read, for at most 3 s in all: the status line of what reached each
    # socket, and whether the node closed the connection (EOF) or still sends.
    first = {sock.fileno(): b"" for sock in socks}
    got = dict.fromkeys(first, 0)
    ended = {}
    by_fd = {sock.fileno(): sock for sock in socks}
    watch = select.poll()
    for sock in socks:
        watch.register(sock, select.POLLIN)
    stop_at = time.monotonic() + 3
    while len(ended) < len(socks) and time.monotonic() < stop_at:
        for fd, _ in watch.poll(max(0, stop_at - time.monotonic()) * 1000):
            try:
                chunk = by_fd[fd].recv(1 << 20)
            except OSError as exc:
                chunk, ended[fd] = b"", f"{type(exc).__name__} from the node"
            if not chunk:
                ended.setdefault(fd, "closed by the node")
                watch.unregister(fd)
                continue
            first[fd] += chunk[:max(0, 64 - len(first[fd]))]
            got[fd] += len(chunk)
    for fd, sock in by_fd.items():
        status = (f"HTTP {first[fd].split(b' ', 2)[1].decode()}"
                  if first[fd].startswith(b"HTTP/1.") else "no answer")
        whole = "whole answer" if got[fd] >= BIG_ANSWER else "answer cut short"
        tally.add(f"{status}, {ended.get(fd, 'still open after the hold')} ({whole})")
        sock.close()
    starts = sorted(begun.values())
    sent, calls = fake.take_sent()
    big = sent.get("/big", [])
    return [f"{args.non_readers} connections with SO_RCVBUF {NON_READER_RCVBUF} each GET "
            f"/v1/chain/big?size={BIG_ANSWER} and read nothing for {hold:.0f} s (until "
            f"api_body_timeout {args.body_timeout:g} s + 5 s after the last answer began), "
            f"then read for 3 s",
            f"the fake streamed {len(big)} answers, {sum(big) / MIB:.0f} MiB in all; "
            + (f"{len(starts)} answers began between {starts[0]:.1f} s and {starts[-1]:.1f} s"
               if starts else "no answer began"),
            normal]


async def slow_uploads(port, args, fake, tally):
    stop_at = time.monotonic() + args.slow_seconds
    head = put_head(port, SLOW_DECLARED)

    async def uploader(source):
        loop = asyncio.get_running_loop()
        while time.monotonic() < stop_at:
            try:
                sock = await connect(port, source)
            except OSError as exc:
                tally.add(f"slow upload: connect failed: {type(exc).__name__}", str(exc))
                await asyncio.sleep(args.trickle)
                continue
            answer = asyncio.ensure_future(read_answer(sock))
            try:
                await loop.sock_sendall(sock, head)
                while time.monotonic() < stop_at:
                    done, _ = await asyncio.wait({answer}, timeout=args.trickle)
                    if done:
                        break
                    await loop.sock_sendall(sock, b"a")
            except (ConnectionError, OSError):
                pass
            key, message = await finish(answer, sock, 2)
            if key == "no answer by the deadline":
                key = "still trickling at the end"
            tally.add(f"slow upload: {key}", message)

    sources = [loopback(3 + n % args.slow_addresses) for n in range(args.slow_uploads)]
    normal, *_ = await asyncio.gather(normal_client(port, lambda: time.monotonic() >= stop_at,
                                                    tally),
                                      *(uploader(s) for s in sources))
    return [f"{args.slow_uploads} uploads from {args.slow_addresses} addresses, each declaring "
            f"{SLOW_DECLARED // MIB} MiB and sending a byte every {args.trickle:g} s for "
            f"{args.slow_seconds:g} s",
            normal]


async def head_floods(port, args, fake, tally):
    deadline = time.monotonic() + CLASS_LIMIT
    head = get_head(port, "/v1/get_schema?schema_name=x")[:-2]  # the head stays open
    # 1 KiB header fields up to --head-kib KiB, then nothing: the head never ends.
    fields = memoryview(FIELD_LINE * max(1, args.head_kib * KIB // len(FIELD_LINE)))
    await asyncio.gather(*(sender(port, tally, head, b"", b"",
                                  source=loopback(10 + n % args.flood_addresses),
                                  deadline=deadline, piece_view=fields)
                           for n in range(args.heads)))
    return [f"{args.heads} connections from {args.flood_addresses} addresses, each "
            f"{len(fields) // KIB} KiB of a head that never ends (1 KiB fields)"]


async def large_bodies(port, args, fake, tally):
    deadline = time.monotonic() + CLASS_LIMIT
    body = memoryview(put_body(LARGE_BODY, "large"))
    head = put_head(port, len(body))
    await asyncio.gather(*(sender(port, tally, head, b"", b"",
                                  source=loopback(10 + n % args.flood_addresses),
                                  deadline=deadline, piece_view=body)
                           for n in range(args.large_bodies)))
    sent, calls = fake.take_sent()
    return [f"{args.large_bodies} connections from {args.flood_addresses} addresses POST "
            f"{LARGE_BODY // MIB} MiB bodies at once; the fake got {calls.get('POST', 0)} "
            f"broadcasts"]


CLASSES = [
    ("1", "endless chunk extension", endless_extension),
    ("2", "endless trailer", endless_trailer_api),
    ("3a", "upstream chunk extension", upstream_extension),
    ("3b", "upstream trailer", upstream_trailer),
    ("4", "non-readers", non_readers),
    ("5", "slow uploads", slow_uploads),
    ("6", "head floods", head_floods),
    ("7", "large bodies", large_bodies),
]


# ---- the run ----------------------------------------------------------------------------------


def mib(kib):
    return f"{kib / 1024:.0f} MiB" if kib is not None else "-"


def start_node(folder, fake, args):
    # The node runs in its own folder: a relative NORVASK_BIN is taken from here.
    node = NorvaskNode(folder / "node", name="node", es_hosts=[], tendermint_addr=fake.url,
                       index_mode="off", binary=node_binary().resolve())
    node.config["app"]["api_body_timeout"] = args.body_timeout
    node.start()
    node.wait_for_ready()
    wait_until(lambda: port_open(node.api_port), watch=[node], what="the HTTP API")
    return node


async def warm_up(port):
    """One small put_doc and one proxied call, so that the pools exist before the first start."""
    tally = Tally()
    body = put_body(4096, "warm")
    for request in (put_head(port, len(body)) + body, get_head(port, "/v1/chain/status")):
        sock = await connect(port)
        answer = asyncio.ensure_future(read_answer(sock))
        await asyncio.get_running_loop().sock_sendall(sock, request)
        tally.add(*await finish(answer, sock, 30))
    return tally


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="", help="classes to run, e.g. 1,3a,7 (all by default)")
    parser.add_argument("--ext-conns", type=int, default=64, help="classes 1 and 2")
    parser.add_argument("--proxy-clients", type=int, default=32, help="classes 3a and 3b")
    parser.add_argument("--non-readers", type=int, default=40, help="class 4")
    parser.add_argument("--body-timeout", type=int, default=10,
                        help="api_body_timeout of the node in seconds (its default is 60)")
    parser.add_argument("--slow-uploads", type=int, default=16, help="class 5")
    parser.add_argument("--slow-addresses", type=int, default=4,
                        help="class 5: addresses the slow uploads come from")
    parser.add_argument("--trickle", type=float, default=2.0,
                        help="class 5: seconds between the bytes of a slow upload")
    parser.add_argument("--slow-seconds", type=float, default=20.0, help="class 5's length")
    parser.add_argument("--heads", type=int, default=2000, help="class 6")
    parser.add_argument("--head-kib", type=int, default=900, help="class 6: KiB of each head")
    parser.add_argument("--flood-addresses", type=int, default=8,
                        help="classes 6 and 7: addresses the connections come from")
    parser.add_argument("--large-bodies", type=int, default=40, help="class 7")
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds after a class before 'settled' is read")
    parser.add_argument("--keep", action="store_true", help="keep the run folder")
    args = parser.parse_args()
    args.ext_conns = max(1, min(args.ext_conns, 1000))
    args.proxy_clients = max(1, min(args.proxy_clients, 1000))
    args.non_readers = max(1, min(args.non_readers, 200))
    args.slow_uploads = max(1, min(args.slow_uploads, 1000))
    args.slow_addresses = max(1, min(args.slow_addresses, 6))
    args.heads = max(1, min(args.heads, 5000))
    args.head_kib = max(1, min(args.head_kib, 1023))
    args.flood_addresses = max(1, min(args.flood_addresses, 200))
    args.large_bodies = max(1, min(args.large_bodies, 200))
    args.body_timeout = max(1, min(args.body_timeout, 3600))
    wanted = {c.strip() for c in args.only.split(",") if c.strip()}
    classes = [c for c in CLASSES if not wanted or c[0] in wanted]

    logging.getLogger("asyncio").setLevel(logging.CRITICAL)  # the fake's writes after a hang-up
    descriptors = raise_nofile(WANTED_DESCRIPTORS)
    folder = Path(tempfile.mkdtemp(prefix="norvask-http-abuse-bench-"))
    fake = FakeTendermint().start()
    node = None
    sampler = None
    try:
        node = start_node(folder, fake, args)
        pid = node.popen.pid
        warm = asyncio.run(warm_up(node.api_port))
        print("warm-up: " + ", ".join(f"{k} x{n} ({warm.messages[k][:60]})"
                                      for k, n in warm.counts.items()), flush=True)
        fake.take_sent()
        sampler = RssSampler(pid, interval=0.02).start()
        time.sleep(1.0)
        print(f"node pid {pid}, {os.cpu_count()} cores, open-file limit {descriptors}; API "
              f"limits at their defaults but api_body_timeout = {args.body_timeout:g} s "
              f"(default 60 s)", flush=True)

        results = []
        for ident, name, run in classes:
            start_kib = proc_status_kib(pid, "VmRSS")
            hwm_reset = reset_peak_rss(pid)
            sampler.mark()
            tally = Tally()
            fake.take_sent()
            began = time.monotonic()
            notes = asyncio.run(run(node.api_port, args, fake, tally))
            took = time.monotonic() - began
            peak_kib = max(sampler.peak(), start_kib)
            hwm_kib = proc_status_kib(pid, "VmHWM")
            time.sleep(args.settle)
            node.check_alive()
            settled_kib = proc_status_kib(pid, "VmRSS")
            results.append((ident, name, start_kib, peak_kib, hwm_kib, hwm_reset, settled_kib,
                            took, tally, notes))
            print(f"\nclass {ident} ({name}): start {mib(start_kib)}, peak {mib(peak_kib)}, "
                  f"VmHWM {mib(hwm_kib)}{'' if hwm_reset else '*'}, settled "
                  f"{mib(settled_kib)}, {took:.1f} s", flush=True)
            for line in notes:
                print(f"  {line}")
            if tally.sent and max(tally.sent) > 0:
                ordered = sorted(tally.sent)
                print(f"  sent per connection before it stopped (head excluded): median "
                      f"{ordered[len(ordered) // 2] / KIB:.0f} KiB, "
                      f"max {ordered[-1] / KIB:.0f} KiB")
            for key, n in sorted(tally.counts.items()):
                message = tally.messages.get(key, "")
                print(f"  {n:>5} x {key}" + (f": {message[:100]}" if message else ""),
                      flush=True)

        print(f"\n{'class':<30}{'start':>10}{'peak':>10}{'VmHWM':>10}{'settled':>10}"
              f"{'settled-start':>15}{'seconds':>9}  peak<512MiB  settled within 100 MB")
        for (ident, name, start_kib, peak_kib, hwm_kib, hwm_reset, settled_kib, took, *_
             ) in results:
            top = max(peak_kib, hwm_kib if hwm_reset else 0)
            hwm = mib(hwm_kib) + ("" if hwm_reset else "*")
            print(f"{ident + ' ' + name:<30}{mib(start_kib):>10}{mib(peak_kib):>10}{hwm:>10}"
                  f"{mib(settled_kib):>10}{(settled_kib - start_kib) / 1024:>+11.0f} MiB"
                  f"{took:>9.1f}  {'yes' if top < PEAK_AIM_KIB else 'no':<11}  "
                  f"{'yes' if abs(settled_kib - start_kib) <= SETTLED_AIM_KIB else 'no'}")
        if not all(res[5] for res in results):
            print("* VmHWM could not be reset: it is the high-water mark since the node started, "
                  "and only the samples judge the peak")
    finally:
        if sampler is not None:
            sampler.stop()
        try:
            if node is not None:
                node.stop()
        finally:
            fake.stop()
            if not args.keep:
                shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
