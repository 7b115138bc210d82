"""Ledger transactions: envelopes as the HTTP API writes them, sent straight to Tendermint."""

import base64
import hashlib
import json
import uuid

import requests

from .tendermint import RPCError, TendermintNode
from .util import wait_until


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"))


def unique(stem: str) -> str:
    """stem with 8 random hex digits: a name no other test uses."""
    return f"{stem}{uuid.uuid4().hex[:8]}"


def book_schema(name):
    """A small record schema: a primary keyword id and a text title."""
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}}]}


def envelope(kind: str, body: str, creator: str = "alice") -> bytes:
    """The envelope's bytes; body is the body's JSON text, kept as given."""
    return f'{{"type":{compact(kind)},"creator":{compact(creator)},"body":{body}}}'.encode()


def schema_tx(name: str, data, creator: str = "alice") -> bytes:
    """A schema creation; data is the schema as a JSON value, or its exact text."""
    text = data if isinstance(data, str) else compact(data)
    return envelope("schema", f'{{"schema_name":{compact(name)},"data":{text}}}', creator)


def doc_tx(schema: str, doc, creator: str = "alice") -> bytes:
    """A document write; doc is the document as a JSON value, or its exact text."""
    text = doc if isinstance(doc, str) else compact(doc)
    return envelope("doc", f'{{"schema_name":{compact(schema)},"doc_data":{text}}}', creator)


def tx_hash(tx: bytes) -> str:
    return hashlib.sha256(tx).hexdigest().upper()


def _post(tm: TendermintNode, calls: list[tuple[str, dict]], timeout: float = 30) -> list:
    """One JSON-RPC request (a batch when there are several calls); results in call order."""
    body = [{"jsonrpc": "2.0", "id": i, "method": method, "params": params}
            for i, (method, params) in enumerate(calls)]
    answer = requests.post(tm.rpc_url + "/", json=body if len(body) > 1 else body[0],
                           timeout=timeout).json()
    answers = sorted(answer, key=lambda a: a["id"]) if isinstance(answer, list) else [answer]
    results = []
    for a in answers:
        if "error" in a:
            raise RPCError(a["error"])
        results.append(a["result"])
    return results


def _b64(tx: bytes) -> str:
    return base64.b64encode(tx).decode()


def broadcast_commit(tm: TendermintNode, tx: bytes) -> dict:
    """broadcast_tx_commit: {check_tx, deliver_tx, hash, height}."""
    return _post(tm, [("broadcast_tx_commit", {"tx": _b64(tx)})])[0]


def broadcast_sync(tm: TendermintNode, *txs: bytes) -> list[dict]:
    """broadcast_tx_sync of every tx in one HTTP request, so that the ones CheckTx admits are
    in the mempool together and normally go into one block; {code, data, log, hash} each."""
    return _post(tm, [("broadcast_tx_sync", {"tx": _b64(tx)}) for tx in txs])


def committed(tm: TendermintNode, tx: bytes, timeout: float = 30.0, watch=()) -> dict:
    """Waits until tx is in a committed block: {height, index, tx_result, ...} as the tx route
    gives it."""
    def lookup():
        try:
            return tm.rpc("tx", hash=bytes.fromhex(tx_hash(tx)))
        except RPCError:
            return None
    return wait_until(lookup, timeout=timeout, watch=[tm, *tm.watch_also, *watch],
                      what=f"tx {tx_hash(tx)[:12]} to be committed")


def send_after_next_block(tm: TendermintNode, *txs: bytes) -> list[dict]:
    """broadcast_sync right after Tendermint stored a new block: the next proposal is then a
    whole timeout_commit away, so the txs that CheckTx admits all go into that one block."""
    height = tm.height()
    wait_until(lambda: tm.height() > height, interval=0.005, watch=[tm, *tm.watch_also],
               what="a new block")
    return broadcast_sync(tm, *txs)


def commit_in_one_block(tm: TendermintNode, *txs: bytes) -> list[dict]:
    """Sends the txs as send_after_next_block does, checks that CheckTx admitted each and that
    they were delivered in one block, in the order given; their tx results in that order."""
    checks = send_after_next_block(tm, *txs)
    assert [c["code"] for c in checks] == [0] * len(txs), checks
    found = [committed(tm, tx) for tx in txs]
    heights = {f["height"] for f in found}
    assert len(heights) == 1, f"txs landed in blocks {sorted(heights)}, not in one"
    assert [f["index"] for f in found] == sorted(f["index"] for f in found)
    return [f["tx_result"] for f in found]


def info(tm: TendermintNode) -> dict:
    """The counters of the node's Info answer."""
    return json.loads(tm.abci_info()["data"])


def bulk_load(tm: TendermintNode, make_tx, count: int, *, senders: int = 8, batch: int = 50,
              in_flight: int = 2000, timeout: float = 1800.0) -> float:
    """Sends make_tx(0) .. make_tx(count - 1) to tm's mempool from several threads, in batches
    of broadcast_tx_sync, and waits until the node's Info counts count more transactions. Every
    transaction must pass CheckTx. At most in_flight admitted transactions wait for a block at
    any time: Tendermint 0.34 drops a transaction that CheckTx admitted when its mempool filled up
    meanwhile, although it answered code 0. The seconds it took."""
    import threading
    import time

    start = time.monotonic()
    base = info(tm)["tx"]
    numbers = iter(range(count))
    lock = threading.Lock()
    failures: list[str] = []
    admitted_total = [0]
    committed = [0]
    done = threading.Event()

    def count_committed():
        # One reader of the node's counters for every sender, a few times a second: each Info
        # call reads the store, and a flood of them would slow the node's blocks down.
        while not done.wait(0.25):
            try:
                committed[0] = info(tm)["tx"] - base
            except (requests.RequestException, ValueError, RPCError):
                pass

    def sender():
        session = requests.Session()
        while not failures:
            with lock:
                todo = [n for _, n in zip(range(batch), numbers)]
            if not todo:
                return
            while todo and not failures:
                while admitted_total[0] - committed[0] > in_flight and not failures:
                    time.sleep(0.05)
                    if time.monotonic() - start > timeout:
                        failures.append("timed out")
                body = [{"jsonrpc": "2.0", "id": n, "method": "broadcast_tx_sync",
                         "params": {"tx": _b64(make_tx(n))}} for n in todo]
                try:
                    answers = session.post(tm.rpc_url + "/", json=body, timeout=60).json()
                except (requests.RequestException, ValueError):
                    answers = []
                answers = answers if isinstance(answers, list) else [answers]
                admitted = set()
                for a in answers:
                    if "result" in a and a["result"].get("code", 0) == 0:
                        admitted.add(a["id"])
                    elif "result" in a:
                        failures.append(f"tx {a['id']} refused: {a['result']}")
                    elif "already exists in cache" in str(a.get("error")):
                        admitted.add(a["id"])
                with lock:
                    admitted_total[0] += len(admitted)
                todo = [n for n in todo if n not in admitted]
                if todo:
                    time.sleep(0.05)  # mempool full: let a block drain it

    counter = threading.Thread(target=count_committed, daemon=True)
    counter.start()
    threads = [threading.Thread(target=sender, daemon=True) for _ in range(senders)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    counter.join()
    assert not failures, failures[:3]
    wait_until(lambda: info(tm)["tx"] >= base + count, timeout=timeout, interval=0.5,
               watch=[tm, *tm.watch_also],
               what=f"{count} transactions to be committed")
    return time.monotonic() - start
