"""Ledger rules for what the store and the index could not keep apart or hold, sent through a real
Tendermint: numbers beyond 64 bits, ids the index refuses or merges, two schemas of one name in a
block, schemas wider than an index takes. Each refusal is code 400 with the rule in CheckTx's log,
and the same 400 in DeliverTx."""

from framework.chain import (broadcast_commit, committed, compact, doc_tx, envelope, schema_tx,
                             send_after_next_block, unique)
from framework.store import Store


def start(net):
    node = net.add_node()
    # Blocks far enough apart that a batch sent right after one is delivered in the next.
    node.tendermint.timeout_commit = "300ms"
    return net.start(node)


def accepted(tm, tx: bytes):
    result = broadcast_commit(tm, tx)
    assert result["check_tx"].get("code", 0) == 0, result
    assert result["deliver_tx"].get("code", 0) == 0, result


def refused(tm, tx: bytes) -> str:
    """CheckTx's log of a transaction it refuses with 400 (broadcast_tx_commit then stops)."""
    result = broadcast_commit(tm, tx)
    assert result["check_tx"].get("code", 0) == 400, result
    return result["check_tx"]["log"]


def record(name, *fields):
    return {"type": "record", "name": name, "fields": list(fields)}


def test_documents_the_index_could_not_keep_apart_or_hold_are_refused(net):
    node = start(net)
    tm = node.tendermint
    nums, blobs = unique("nums"), unique("blobs")
    accepted(tm, schema_tx(nums, record(
        "n", {"name": "id", "type": "string", "primary": True},
        {"name": "d", "type": "double", "default": 0}, {"name": "l", "type": "long", "default": 0})))
    accepted(tm, schema_tx(blobs, record("b", {"name": "k", "type": "bytes", "primary": True})))

    def doc(schema, text):  # the document as exact text: Python's JSON has no numbers this big
        return envelope("doc", f'{{"schema_name":{compact(schema)},"doc_data":{text}}}')

    widest, too_long = "x" * 512, "\u00e9" * 256 + "a"  # 513 bytes in 257 characters
    accepted(tm, doc(nums, '{"id":"big","d":18446744073709551616}'))
    accepted(tm, doc_tx(nums, {"id": widest}))
    accepted(tm, doc_tx(blobs, {"k": "\u00c3\u00a9"}))  # the two bytes of é: valid UTF-8

    cases = [
        (doc(nums, '{"id":"l","l":100000000000000000000}'),
         'cannot decode field "l": 100000000000000000000 is out of range for long'),
        (doc(nums, '{"id":"inf","d":1e400}'),
         'cannot decode field "d": 1e400 is out of range for double'),
        (b'{"type":"doc","creator":"alice","n":-100000000000000000000,"body":'
         + f'{{"schema_name":{compact(nums)},"doc_data":{{"id":"x"}}}}}}'.encode(),
         "number -100000000000000000000 does not fit in 64 bits: only a document's fields take "
         "such numbers"),
        (doc_tx(nums, {"id": too_long}),
         "document id is 513 bytes long; the index takes ids of at most 512 bytes"),
        (doc_tx(blobs, {"k": "a\u00ff"}),
         "document id is not valid UTF-8 (byte 1): the index cannot keep it apart from other "
         "ids"),
    ]
    for tx, log in cases:
        assert refused(tm, tx) == log, tx

    docs = Store(node.config["app"]["db_path"]).scan(b"_d:")
    assert docs[f"_d:_{nums}_big".encode()] == (
        b'{"_creator":"alice","_schema_name":"' + nums.encode()
        + b'","d":18446744073709552000,"id":"big","l":0}')
    assert sorted(docs) == sorted([f"_d:_{nums}_big".encode(), f"_d:_{nums}_{widest}".encode(),
                                   f"_d:_{blobs}_\u00e9".encode()])


def test_a_schema_name_taken_earlier_in_the_block_is_refused(net):
    node = start(net)
    tm = node.tendermint
    name = unique("twice")
    first = record("first", {"name": "id", "type": "string", "primary": True,
                             "index": {"type": "keyword"}})
    second = record("second", {"name": "id", "type": "long", "primary": True,
                               "index": {"type": "long"}})
    txs = [schema_tx(name, first), schema_tx(name, second)]
    # CheckTx sees the committed store alone: both enter the mempool, and one block.
    checks = send_after_next_block(tm, *txs)
    assert [c["code"] for c in checks] == [0, 0], checks
    found = [committed(tm, tx) for tx in txs]
    assert found[0]["height"] == found[1]["height"]
    assert [f["tx_result"].get("code", 0) for f in found] == [0, 400]

    store = Store(node.config["app"]["db_path"])
    assert store.get(f"_s:{name}".encode()) == compact(first).encode()
    assert (f"err=the schema {name} is taken by an earlier transaction of this block"
            in node.read_log())


def wide_schema(name, fields):
    return record(name, {"name": "f0", "type": "long", "primary": True},
                  *({"name": f"f{i}", "type": "long"} for i in range(1, fields)))


def test_a_schema_wider_than_an_index_takes_is_refused(net, elasticsearch):
    """Besides its 996 long fields, each document brings "_schema_name" and "_creator", strings
    that the index maps as text with a keyword sub-field: 1000 fields, the cluster's limit."""
    node = start(net)
    tm = node.tendermint
    name = unique("wide")
    assert refused(tm, schema_tx(name, wide_schema(name, 997))) == (
        "schema needs more than 1000 fields in its index, the most an index takes")
    accepted(tm, schema_tx(name, wide_schema(name, 996)))

    doc = {f"f{i}": i for i in range(996)}
    accepted(tm, doc_tx(name, doc))
    node.wait_indexed()
    answer = elasticsearch.request("GET", f"/{name}/_doc/0")
    assert answer.status_code == 200, answer.text
    assert answer.json()["_source"] == {**doc, "_schema_name": name, "_creator": "alice"}
