"""A minimal ABCI socket client: speaks to a node's ABCI listener as a consensus engine would (or
as a hostile one might), for the snapshot calls. Protobuf is written and read by hand: the few
messages needed are small and fixed."""

import hashlib
import socket
import struct

# Request and Response oneof field numbers (tendermint.abci, v0.34).
_REQ_FLUSH, _REQ_OFFER, _REQ_APPLY = 2, 13, 15
_RESP_EXCEPTION, _RESP_FLUSH, _RESP_OFFER, _RESP_APPLY = 1, 3, 14, 16

OFFER_RESULTS = {0: "UNKNOWN", 1: "ACCEPT", 2: "ABORT", 3: "REJECT", 4: "REJECT_FORMAT",
                 5: "REJECT_SENDER"}
APPLY_RESULTS = {0: "UNKNOWN", 1: "ACCEPT", 2: "ABORT", 3: "RETRY", 4: "RETRY_SNAPSHOT",
                 5: "REJECT_SNAPSHOT"}


def _varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _field(number: int, value) -> bytes:
    if isinstance(value, int):
        return _varint(number << 3) + _varint(value)
    return _varint((number << 3) | 2) + _varint(len(value)) + bytes(value)


def _read_varint(buf: bytes, at: int) -> tuple[int, int]:
    n = shift = 0
    while True:
        b = buf[at]
        at += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, at


def _fields(buf: bytes):
    """(number, value) of each field: ints for varints, bytes for length-delimited ones."""
    at = 0
    while at < len(buf):
        key, at = _read_varint(buf, at)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, at = _read_varint(buf, at)
        elif kind == 2:
            size, at = _read_varint(buf, at)
            value, at = buf[at:at + size], at + size
        else:
            raise ValueError(f"wire type {kind} not expected")
        yield number, value


def snapshot_metadata(chunks: list[bytes], *, block_time: int = 0,
                      chunk_size: int | None = None, total: int | None = None) -> bytes:
    """Format 2 metadata describing chunks (or claiming another size and length)."""
    chunk_size = chunk_size if chunk_size is not None else len(chunks[0])
    total = total if total is not None else sum(len(c) for c in chunks)
    return (struct.pack("<qIQ", block_time, chunk_size, total)
            + b"".join(hashlib.sha256(c).digest() for c in chunks))


def snapshot_record(key: bytes, value: bytes) -> bytes:
    return struct.pack("<II", len(key), len(value)) + key + value


class ABCIClient:
    """One ABCI connection to host:port. Each call sends its request and a Flush, then reads
    both answers."""

    def __init__(self, host: str, port: int, timeout: float = 60.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _send(self, number: int, body: bytes):
        msg = _field(number, body)
        self.sock.sendall(_varint(2 * len(msg)) + msg)

    def _read_exactly(self, n: int) -> bytes:
        while len(self.buf) < n:
            got = self.sock.recv(1 << 20)
            if not got:
                raise ConnectionError("the node closed the ABCI connection")
            self.buf += got
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _receive(self) -> tuple[int, bytes]:
        prefix = b""
        while True:
            prefix += self._read_exactly(1)
            if not prefix[-1] & 0x80:
                break
        size, _ = _read_varint(prefix, 0)
        number, body = next(_fields(self._read_exactly(size // 2)))
        if number == _RESP_EXCEPTION:
            raise RuntimeError(f"ABCI exception: {body!r}")
        return number, body

    def _call(self, req: int, body: bytes, resp: int) -> dict:
        self._send(req, body)
        self._send(_REQ_FLUSH, b"")
        number, answer = self._receive()
        assert number == resp, (number, answer)
        assert self._receive()[0] == _RESP_FLUSH
        out: dict = {}
        for n, v in _fields(answer):
            out.setdefault(n, []).append(v)
        return out

    def offer_snapshot(self, *, height: int, chunks: int, metadata: bytes, app_hash: bytes,
                       fmt: int = 2, snapshot_hash: bytes | None = None) -> str:
        snap = (_field(1, height) + _field(2, fmt) + _field(3, chunks)
                + _field(4, snapshot_hash or hashlib.sha256(metadata).digest())
                + _field(5, metadata))
        out = self._call(_REQ_OFFER, _field(1, snap) + _field(2, app_hash), _RESP_OFFER)
        return OFFER_RESULTS[out.get(1, [0])[0]]

    def apply_snapshot_chunk(self, index: int, chunk: bytes, sender: str) -> dict:
        body = (_field(1, index) if index else b"") + _field(2, chunk) + _field(3, sender.encode())
        out = self._call(_REQ_APPLY, body, _RESP_APPLY)
        refetch = []
        for packed in out.get(2, []):
            if isinstance(packed, int):
                refetch.append(packed)
            else:
                at = 0
                while at < len(packed):
                    v, at = _read_varint(packed, at)
                    refetch.append(v)
        return {"result": APPLY_RESULTS[out.get(1, [0])[0]], "refetch_chunks": refetch,
                "reject_senders": [s.decode() for s in out.get(3, [])]}
