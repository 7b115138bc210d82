"""The ledger against real peers: schemas and documents sent to Tendermint, checked where they
land (the node's store byte for byte, Elasticsearch, the counters of Info)."""

import base64
import json
import re
import uuid

from framework.chain import (broadcast_commit, broadcast_sync, commit_in_one_block, compact,
                             doc_tx, envelope, info, schema_tx)
from framework.store import Store


def unique(stem: str) -> str:
    """A schema name of its own: the session's Elasticsearch outlives every node."""
    return f"{stem}{uuid.uuid4().hex[:8]}"


def start(net, **node_args):
    node = net.add_node(**node_args)
    # Blocks far enough apart that a batch sent right after one is delivered in the next.
    node.tendermint.timeout_commit = "300ms"
    return net.start(node)


def store_of(node) -> Store:
    return Store(node.config["app"]["db_path"])


def go_json(value) -> bytes:
    """The node's JSON: compact, map keys sorted, <, >, & and U+2028/9 escaped, UTF-8 kept."""
    text = json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode()


def error_lines(node) -> list[str]:
    return [line for line in node.read_log().splitlines() if " level=error " in line]


def commit(tm, tx: bytes) -> dict:
    """Sends tx with broadcast_tx_commit and checks that it was admitted and delivered."""
    result = broadcast_commit(tm, tx)
    assert result["check_tx"].get("code", 0) == 0, result
    assert result["deliver_tx"].get("code", 0) == 0, result
    return result


def es_doc(elasticsearch, index: str, doc_id: str):
    """The _source of a document, or None when the index lacks it."""
    answer = elasticsearch.request("GET", f"/{index}/_doc/{doc_id}")
    if answer.status_code == 404:
        return None
    answer.raise_for_status()
    return answer.json()["_source"]


def field(name, type_, **attrs):
    return {"name": name, "type": type_, **attrs}


def record(name, *fields):
    return {"type": "record", "name": name, "fields": list(fields)}


def book_schema(name):
    return record(name, field("id", "string", primary=True, index={"type": "keyword"}),
                  field("title", "string", index={"type": "text"}), field("year", "long"))


def book(doc_id, title="Dune", year=1965):
    return {"id": doc_id, "title": title, "year": year}


# --- schemas -----------------------------------------------------------------------------------


def test_schema_is_stored_as_sent_and_its_index_gets_the_derived_mapping(net, elasticsearch):
    node = start(net)
    tm = node.tendermint
    indexed, plain, refused = unique("indexed"), unique("plain"), unique("refused")
    # (name, schema text as sent, properties of the index, or None: the cluster refuses the
    # mapping, so there is no index).
    cases = [
        # White space kept; only top-level fields with "index" are mapped, a nested record's
        # own "index" attributes are not.
        (indexed, '{ "type" : "record", "name": "book",\n  "fields": [\n'
                  '    {"name": "id", "type": "string", "primary": true,'
                  ' "index": {"type": "keyword"}},\n'
                  '    {"name": "title", "type": "string", "index": {"type": "text"}},\n'
                  '    {"name": "year", "type": "long"},\n'
                  '    {"name": "meta", "type": {"type": "record", "name": "meta", "fields": ['
                  '{"name": "tag", "type": "string", "index": {"type": "keyword"}}]}}\n  ] }',
         {"id": {"type": "keyword"}, "title": {"type": "text"}}),
        (plain, compact(record("plain", field("id", "string", primary=False))), {}),
        (refused, compact(record("refused", field("id", "string", primary=True,
                                                  index="keyword"))), None),
    ]
    results = commit_in_one_block(tm, *(schema_tx(name, text) for name, text, _ in cases))

    token = base64.b64encode(b"token").decode()
    alice = base64.b64encode(b"alice").decode()
    for result in results:
        assert result.get("code", 0) == 0, result
        assert result["events"] == [{"type": "schema", "attributes": [
            {"key": token, "value": alice, "index": True}]}]

    store = store_of(node)
    assert store.scan(b"_s:") == {f"_s:{name}".encode(): text.encode()
                                  for name, text, _ in cases}
    node.wait_indexed()
    for name, _, properties in cases:
        answer = elasticsearch.request("GET", f"/{name}/_mapping")
        if properties is None:
            assert answer.status_code == 404, answer.text
        else:
            assert answer.status_code == 200, answer.text
            assert answer.json()[name]["mappings"].get("properties", {}) == properties

    # The refused mapping costs its index, not the stored schema (checked above), and leaves
    # an error entry.
    assert any("DoESCreateSchemaAction get index mapping error: " in line
               for line in error_lines(node)), node.read_log()


INVALID_NAMES = ["", "Book", "bOOK", "a\\b", "a/b", "a*b", "a?b", 'a"b', "a<b", "a>b", "a|b",
                 "a,b", "a#b", "a:b", "a b", "-a", "_a", "+a", ".", "..", "x" * 256,
                 "\u00e9" * 128]  # 256 bytes in 128 characters


def test_schema_names_the_cluster_refuses_and_taken_names_are_refused(net, elasticsearch):
    node = start(net)
    tm = node.tendermint
    taken = unique("taken")
    commit(tm, schema_tx(taken, book_schema("taken")))
    before = info(tm)

    cases = [(name, schema_tx(name, book_schema("b")), f"invalid schema name: {name}")
             for name in INVALID_NAMES]
    # The name is tested before the schema text.
    cases += [(taken, schema_tx(taken, book_schema("again")), f"the schema {taken} already exist"),
              (taken, schema_tx(taken, '"nonsense"'), f"the schema {taken} already exist")]
    answers = broadcast_sync(tm, *(tx for _, tx, _ in cases))
    for (name, _, log), answer in zip(cases, answers):
        assert (answer["code"], answer["log"]) == (400, log), name

    # Names at the edge of what the cluster takes are accepted, 255 bytes included.
    suffix = uuid.uuid4().hex[:8]
    edge = ["a-b_c.d+" + suffix, ".dot" + suffix, "x" * 247 + suffix,
            "\u00e9" * 123 + suffix + "x"]
    assert [len(name.encode()) for name in edge[2:]] == [255, 255]
    results = commit_in_one_block(tm, *(schema_tx(name, book_schema("edge")) for name in edge))
    assert [r.get("code", 0) for r in results] == [0] * len(edge)
    node.wait_indexed()
    for name in edge:
        assert elasticsearch.request("HEAD", f"/{name}").status_code == 200, name

    assert set(store_of(node).scan(b"_s:")) == {f"_s:{n}".encode() for n in [taken, *edge]}
    assert info(tm)["tx"] == before["tx"] + len(edge)


# --- documents ---------------------------------------------------------------------------------


def test_documents_are_stored_compact_and_indexed_under_their_primary_value(net, elasticsearch):
    node = start(net)
    tm = node.tendermint
    books, nums = unique("books"), unique("nums")
    nums_schema = record(
        "num", field("n", "long", primary=True, index={"type": "long"}),
        field("note", ["null", "string"], default=None),
        field("lang", "string", default="en"),
        field("_creator", "string"))
    commit_in_one_block(tm, schema_tx(books, book_schema("book")), schema_tx(nums, nums_schema))

    # (schema, creator, document as sent, its id, the document as stored and indexed)
    cases = [
        (books, "alice", '{ "id": "b1",\n "title": "Dune <&>", "year": 1965 }', "b1",
         {"id": "b1", "title": "Dune <&>", "year": 1965}),
        (books, "alice", compact(book("b2", "Solaris \u00e9\u2028", -1)), "b2",
         {"id": "b2", "title": "Solaris \u00e9\u2028", "year": -1}),
        # Defaults fill absent fields, a union keeps its branch, "_creator" is the envelope's.
        (nums, "bob", compact({"n": 42, "note": {"string": "x"}, "_creator": "mallory"}), "42",
         {"n": 42, "note": {"string": "x"}, "lang": "en", "_creator": "bob"}),
        (nums, "bob", compact({"n": -5, "note": None, "lang": "fr", "_creator": ""}), "-5",
         {"n": -5, "note": None, "lang": "fr", "_creator": "bob"}),
    ]
    results = commit_in_one_block(tm, *(doc_tx(schema, doc, creator)
                                        for schema, creator, doc, _, _ in cases))
    assert [r.get("code", 0) for r in results] == [0] * len(cases), results
    assert [r["events"][0]["type"] for r in results] == ["doc"] * len(cases)

    store = store_of(node)
    expected = {}
    node.wait_indexed()
    for schema, creator, _, doc_id, stored in cases:
        full = {**stored, "_schema_name": schema, "_creator": creator}
        expected[f"_d:_{schema}_{doc_id}".encode()] = go_json(full)
        assert es_doc(elasticsearch, schema, doc_id) == full, (schema, doc_id)
    assert store.scan(b"_d:") == expected


def test_two_documents_with_one_id_in_one_block_leave_the_later(net, elasticsearch):
    node = start(net)
    tm = node.tendermint
    books = unique("books")
    commit(tm, schema_tx(books, book_schema("book")))
    before = info(tm)

    results = commit_in_one_block(tm, doc_tx(books, book("b1", "first")),
                                  doc_tx(books, book("b1", "second"), creator="bob"))
    assert [r.get("code", 0) for r in results] == [0, 0]

    later = {**book("b1", "second"), "_schema_name": books, "_creator": "bob"}
    assert store_of(node).scan(b"_d:") == {f"_d:_{books}_b1".encode(): go_json(later)}
    node.wait_indexed()
    assert es_doc(elasticsearch, books, "b1") == later
    after = info(tm)
    assert after["document"] == before["document"] + 2
    assert after["schema_state"][books]["count"] == before["schema_state"][books]["count"] + 2


def test_document_refusals_at_check_tx(net):
    node = start(net)
    tm = node.tendermint
    books = unique("books")
    commit(tm, schema_tx(books, book_schema("book")))
    before = info(tm)

    # (case, tx, code, CheckTx log or None where the text is the decoder's own)
    cases = [
        ("schema-missing", doc_tx(unique("nosuch"), book("b1")), 400, "failed get schema"),
        ("unknown-field", doc_tx(books, {**book("b2"), "isbn": "x"}), 400, None),
        ("field-missing-without-default", doc_tx(books, {"id": "b3", "title": "t"}), 400, None),
        ("wrong-kind", doc_tx(books, book("b4", year="1965")), 400, None),
        ("long-with-fraction", doc_tx(books, book("b5", year=1.5)), 400, None),
        ("empty-primary", doc_tx(books, book("")), 400, "parse primary value error"),
        ("envelope-not-json", b'{"type":"doc",', 501, ""),
        ("type-not-registered", envelope("simple_search", "{}"), 501, ""),
    ]
    answers = broadcast_sync(tm, *(tx for _, tx, _, _ in cases))
    for (case, _, code, log), answer in zip(cases, answers):
        assert answer["code"] == code, (case, answer)
        if log is not None:
            assert answer["log"] == log, (case, answer)
        else:
            assert answer["log"], (case, answer)

    # A later block shows that none of them reached the chain.
    commit(tm, doc_tx(books, book("ok")))
    after = info(tm)
    assert (after["tx"], after["document"]) == (before["tx"] + 1, before["document"] + 1)
    assert list(store_of(node).scan(b"_d:")) == [f"_d:_{books}_ok".encode()]


def test_document_key_taken_by_another_schema_is_refused(net, elasticsearch):
    node = start(net)
    tm = node.tendermint
    stem = unique("k")
    a_b, a = f"{stem}_a_b", f"{stem}_a"  # "_d:_" + a_b + "_c" == "_d:_" + a + "_b_c"
    commit_in_one_block(tm, schema_tx(a_b, book_schema("ab")), schema_tx(a, book_schema("a")))
    commit(tm, doc_tx(a_b, book("c", "first")))
    key = f"_d:_{a_b}_c"

    answer = broadcast_sync(tm, doc_tx(a, book("b_c")))[0]
    assert (answer["code"], answer["log"]) == (400, f"document key {key} is taken by schema {a_b}")
    # The schema that holds the key may rewrite it.
    commit(tm, doc_tx(a_b, book("c", "second")))

    # Within one block: both pass CheckTx against the committed store; delivery refuses the
    # second, whose key the first already holds.
    before = info(tm)
    results = commit_in_one_block(tm, doc_tx(a, book("b_e", "first of the block")),
                                  doc_tx(a_b, book("e", "second of the block")))
    assert [r.get("code", 0) for r in results] == [0, 400], results
    after = info(tm)
    assert (after["tx"], after["document"]) == (before["tx"] + 1, before["document"] + 1)

    store = store_of(node)
    assert store.scan(b"_d:") == {
        key.encode(): go_json({**book("c", "second"), "_schema_name": a_b, "_creator": "alice"}),
        f"_d:_{a_b}_e".encode(): go_json({**book("b_e", "first of the block"),
                                          "_schema_name": a, "_creator": "alice"}),
    }
    node.wait_indexed()
    assert es_doc(elasticsearch, a, "b_c") is None
    assert es_doc(elasticsearch, a_b, "e") is None
    assert es_doc(elasticsearch, a, "b_e")["title"] == "first of the block"


def test_documents_the_cluster_refuses_are_logged_and_counted(net, elasticsearch):
    node = start(net)
    tm = node.tendermint
    books = unique("books")
    # "year" is text to the schema but a number to the index: the cluster takes "1965" and
    # refuses "unknown".
    schema = record("book", field("id", "string", primary=True, index={"type": "keyword"}),
                    field("year", "string", index={"type": "long"}))
    commit(tm, schema_tx(books, schema))
    results = commit_in_one_block(tm, doc_tx(books, {"id": "good", "year": "1965"}),
                                  doc_tx(books, {"id": "bad", "year": "unknown"}))
    assert [r.get("code", 0) for r in results] == [0, 0]

    node.wait_indexed()
    assert es_doc(elasticsearch, books, "good")["year"] == "1965"
    assert es_doc(elasticsearch, books, "bad") is None
    # The store keeps both: the index write is the only one refused.
    assert set(store_of(node).scan(b"_d:")) == {f"_d:_{books}_good".encode(),
                                                 f"_d:_{books}_bad".encode()}

    refusals = [line for line in error_lines(node) if books in line and "bad" in line]
    assert len(refusals) == 1, node.read_log()
    assert "failed to parse field [year]" in refusals[0]
    assert not [line for line in error_lines(node) if books in line and "good" in line]
    metric = re.search(r"^norvask_abci_elasticsearch_refused_documents_total(?:\{\})? (\S+)$",
                       node.metrics().text, re.M)
    assert metric and float(metric.group(1)) == 1, node.metrics().text


# --- chain state -------------------------------------------------------------------------------

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")


def test_info_counts_delivered_transactions_documents_and_schema_items(net):
    node = start(net)
    tm = node.tendermint
    first, second = unique("first"), unique("second")

    commit(tm, schema_tx(first, book_schema("first")))
    commit_in_one_block(tm, doc_tx(first, book("b1")), doc_tx(first, book("b2")))
    # A new schema beside a document of an existing one, and a refused document that counts
    # nowhere.
    results = commit_in_one_block(tm, schema_tx(second, book_schema("second")),
                                  doc_tx(first, book("b1", "again")))
    assert [r.get("code", 0) for r in results] == [0, 0]
    assert broadcast_sync(tm, doc_tx(second, book("bad-year", year="x")))[0]["code"] == 400

    answer = tm.abci_info()
    data = json.loads(answer["data"])
    assert list(data) == ["document", "height", "schema_state", "size", "tx", "version"]
    assert data["height"] == int(answer["last_block_height"])
    assert {k: data[k] for k in ("document", "size", "tx", "version")} == {
        "document": 3, "size": 0, "tx": 5, "version": "0.1.1"}
    assert {name: entry["count"] for name, entry in data["schema_state"].items()} == {
        first: 4, second: 1}
    for entry in data["schema_state"].values():
        assert list(entry) == ["count", "last_update_time"]
        assert RFC3339.match(entry["last_update_time"]), entry
        assert not entry["last_update_time"].startswith("0001-"), entry

    # The stored record behind Info: the state's own field order, no application hash.
    stored = json.loads(store_of(node).get(b"stateKey"))
    assert list(stored) == ["size", "height", "tx", "document", "app_hash", "schema_state"]
    assert stored["app_hash"] is None
    assert stored["height"] >= data["height"]
    assert {k: stored[k] for k in ("size", "tx", "document", "schema_state")} == {
        k: data[k] for k in ("size", "tx", "document", "schema_state")}


# --- index mode off ----------------------------------------------------------------------------


def test_index_mode_off_stores_schemas_and_documents_without_indexing(net, elasticsearch):
    node = start(net, index_mode="off")
    tm = node.tendermint
    books = unique("books")
    commit(tm, schema_tx(books, book_schema("book")))
    commit(tm, doc_tx(books, book("b1")))
    # Names the cluster would refuse are refused all the same.
    answer = broadcast_sync(tm, schema_tx("Books", book_schema("book")))[0]
    assert (answer["code"], answer["log"]) == (400, "invalid schema name: Books")

    store = store_of(node)
    assert store.get(f"_s:{books}".encode()) == compact(book_schema("book")).encode()
    assert store.scan(b"_d:") == {f"_d:_{books}_b1".encode(): go_json(
        {**book("b1"), "_schema_name": books, "_creator": "alice"})}
    assert elasticsearch.request("HEAD", f"/{books}").status_code == 404
    data = info(tm)
    assert (data["tx"], data["document"], data["schema_state"][books]["count"]) == (2, 1, 2)
