"""Searches and reads through the HTTP API against real peers: keyword search with highlights,
facets, sorting and paging, filters, fetch by id, schema reads and the application status, on a
small corpus of books written through the API."""

import json
import uuid

import pytest
import requests

from framework import LocalNet
from framework.store import Store
from framework.util import wait_until

SEA = "sea"
GENRES = ("sf", "classic", "poetry")
AUTHORS = ("le guin", "herbert", "woolf", "calvino", "borges")


def unique(stem: str) -> str:
    return f"{stem}{uuid.uuid4().hex[:8]}"


def book_schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "author", "type": "string", "index": {"type": "keyword"}},
        {"name": "genre", "type": "string", "index": {"type": "keyword"}},
        {"name": "year", "type": "int", "index": {"type": "integer"}}]}


def corpus():
    """25 books: the even ones have "Sea" in their title; genres and authors in turn; one year
    each from 1950 on."""
    books = []
    for i in range(25):
        title = f"The Sea of Story {i}" if i % 2 == 0 else f"Mountain Tales {i}"
        books.append({"id": f"b{i:02d}", "title": title, "author": AUTHORS[i % 5],
                      "genre": GENRES[i % 3], "year": 1950 + i})
    return books


BOOKS = corpus()
SEA_BOOKS = [b for b in BOOKS if "Sea" in b["title"]]


def api_get(node, path, **params):
    return requests.get(node.api_url + path, params=params, timeout=30)


def api_post(node, path, body, **headers):
    data = body if isinstance(body, (str, bytes)) else json.dumps(body)
    return requests.post(node.api_url + path, data=data, headers=headers, timeout=30)


def start(net):
    node = net.add_node()
    node.tendermint.timeout_commit = "300ms"
    net.start(node)
    wait_until(lambda: requests.get(node.api_url + "/", timeout=2) is not None,
               what="the HTTP API", watch=[node, node.tendermint])
    return node


def create_schema(node, name):
    answer = api_post(node, "/v1/create_schema",
                      {"schema_name": name, "data": book_schema(name)}, access_token="alice")
    assert answer.status_code == 200 and answer.json()["code"] == 0, answer.text
    wait_until(lambda: api_get(node, "/v1/get_schema", schema_name=name).json()["code"] == 0,
               what=f"schema {name} committed")


def put_docs(node, name, docs):
    for doc in docs:
        answer = api_post(node, "/v1/put_doc", {"schema_name": name, "doc_data": doc},
                          access_token="alice")
        assert answer.status_code == 200 and answer.json()["code"] == 0, answer.text


def search(node, **params):
    answer = api_get(node, "/v1/search", **params)
    assert answer.status_code == 200, answer.text
    return answer.json()


def complex_search(node, body):
    answer = api_post(node, "/v1/search", body)
    assert answer.status_code == 200, answer.text
    return answer.json()


def result(envelope):
    assert envelope["code"] == 0 and envelope["message"] == "ok", envelope
    return envelope["data"]


def searched(envelope):
    assert envelope.get("tx") == "", envelope
    return result(envelope)


def book_of(source):
    """The book of an indexed document, which also carries its schema and creator."""
    assert source["_creator"] == "alice", source
    return {k: v for k, v in source.items() if k not in ("_schema_name", "_creator")}


def buckets(facet):
    return {b["value"]: b["doc_count"] for b in facet}


@pytest.fixture(scope="module")
def books(tmp_path_factory, elasticsearch):
    """One node holding the corpus under a fresh schema: (node, schema name)."""
    net = LocalNet(tmp_path_factory.mktemp("search"), elasticsearch.url)
    try:
        node = start(net)
        name = unique("books")
        create_schema(node, name)
        put_docs(node, name, BOOKS)
        # Indexed after commit; searchable once the cluster refreshes. Until the indexer has
        # created the index and its shards have started, a search may fail.
        def corpus_indexed():
            envelope = search(node, index=name, query="story mountain", query_field="title")
            return (envelope["code"] == 0
                    and searched(envelope)["meta"]["page"]["total_results"] == len(BOOKS))
        wait_until(corpus_indexed, what="the corpus indexed", timeout=60)
        yield node, name
    finally:
        net.stop_all()


def test_keyword_search_highlights_counts_facets_and_sorts_descending(books):
    node, name = books
    data = searched(search(node, index=name, query=SEA, query_field=["title", "author"],
                         aggs_field=["genre", "year", "genre"], order_by="year", limit=5))
    assert data["index"] == name
    assert isinstance(data["search_time"], int)
    assert data["meta"]["page"] == {"current_page": 1, "total_pages": 3,
                                    "total_results": len(SEA_BOOKS), "size": 5,
                                    "sorted_by": "year"}
    newest = sorted(SEA_BOOKS, key=lambda b: -b["year"])[:5]
    assert [book_of(item["data"]) for item in data["items"]] == newest
    assert all(item["data"]["_schema_name"] == name for item in data["items"])
    for item in data["items"]:
        assert item["highlight"] == {
            "title": [item["data"]["title"].replace("Sea", "<span>Sea</span>")]}

    # Five buckets at most per field, counted over all hits; one entry for a repeated field.
    assert sorted(data["facet"]) == ["genre", "year"]
    expected = {g: sum(1 for b in SEA_BOOKS if b["genre"] == g) for g in GENRES}
    assert buckets(data["facet"]["genre"]) == expected
    for bucket in data["facet"]["genre"]:
        assert bucket["type"] == "term" and bucket["field"] == "genre"
        assert bucket["from"] == 0 and bucket["to"] == 0
    assert len(data["facet"]["year"]) == 5
    assert all(isinstance(b["value"], int) and b["doc_count"] == 1
               for b in data["facet"]["year"])

    # No hits: one page, no items, no facets of an unknown field.
    none = searched(search(node, index=name, query="nothingmatches", query_field="title",
                         aggs_field="genre"))
    assert none["meta"]["page"]["total_pages"] == 1
    assert none["items"] == []
    assert none["facet"] == {"genre": []}


def test_paging_walks_every_hit_once_and_counts_the_pages_filled(books):
    node, name = books
    seen = []
    for page in (1, 2, 3):
        data = searched(search(node, index=name, query=SEA, query_field="title", order_by="year",
                             limit=5, page=page))
        assert data["meta"]["page"]["current_page"] == page
        seen += [item["data"]["id"] for item in data["items"]]
    assert seen == [b["id"] for b in sorted(SEA_BOOKS, key=lambda b: -b["year"])]
    past = searched(search(node, index=name, query=SEA, query_field="title", limit=5, page=4))
    assert past["items"] == []

    # A total that fills its pages exactly: no empty page is counted.
    exact = searched(search(node, index=name, query=SEA, query_field="title",
                          limit=len(SEA_BOOKS)))
    assert exact["meta"]["page"]["total_pages"] == 1
    # Defaults: ten a page, the first page.
    default = searched(search(node, index=name, query=SEA, query_field="title", limit="", page=""))
    assert default["meta"]["page"]["size"] == 10 and default["meta"]["page"]["current_page"] == 1
    assert len(default["items"]) == 10


def test_filters_narrow_and_values_of_one_field_widen(books):
    node, name = books
    base = {"index": name, "query": SEA, "query_field": ["title"], "aggs_field": ["genre"],
            "limit": 50}
    first = searched(complex_search(node, base))
    assert first["meta"]["page"]["total_results"] == len(SEA_BOOKS)
    sf_bucket = next(b for b in first["facet"]["genre"] if b["value"] == "sf")

    def ids(data):
        return sorted(item["data"]["id"] for item in data["items"])

    def expect(pred):
        return sorted(b["id"] for b in SEA_BOOKS if pred(b))

    # A facet bucket goes back unchanged as a filter.
    sf = searched(complex_search(node, {**base, "filters": [sf_bucket]}))
    assert ids(sf) == expect(lambda b: b["genre"] == "sf")
    assert buckets(sf["facet"]["genre"]) == {"sf": len(ids(sf))}

    ranged = searched(complex_search(node, {**base, "filters": [
        sf_bucket, {"type": "range", "field": "year", "from": 1956, "to": 1968}]}))
    assert ids(ranged) == expect(lambda b: b["genre"] == "sf" and 1956 <= b["year"] <= 1968)
    assert len(ids(ranged)) == 3  # both bounds inclusive: 1956, 1962, 1968

    wider = searched(complex_search(node, {**base, "filters": [
        {"type": "term", "field": "genre", "value": "sf"},
        {"type": "term", "field": "genre", "value": "classic"}]}))
    assert ids(wider) == expect(lambda b: b["genre"] in ("sf", "classic"))

    refused = complex_search(node, {**base, "filters": [
        {"type": "Term", "field": "genre", "value": "sf"}]})
    assert (refused["code"], refused["message"]) == (
        500, "internal error: failed to call abci query2")


def test_search_failures(books):
    node, name = books
    missing = search(node, index=unique("missing"), query=SEA, query_field="title")
    assert missing["code"] == 500
    assert missing["message"].startswith("internal error: failed to call abci query.err=")
    assert "no such index" in missing["message"]

    for index in ("*", f"{name},other", ".security"):
        widened = search(node, index=index, query=SEA, query_field="title")
        assert widened["code"] == 500
        assert widened["message"] == ("internal error: failed to call abci query.err="
                                      f"invalid index name: {index}")

    bad = api_get(node, "/v1/search", index=name, limit="abc")
    assert bad.status_code == 400
    assert bad.json()["message"].startswith("invalid argument: ")


def test_get_docs_returns_every_requested_document(books):
    node, name = books
    wanted = [b["id"] for b in BOOKS[:15]]
    answer = api_post(node, "/v1/get_docs", {"schema_name": name, "doc_ids": wanted})
    assert answer.status_code == 200
    data = result(answer.json())
    assert data["total"] == 15
    assert {k: book_of(v) for k, v in data["hits"].items()} == {b["id"]: b for b in BOOKS[:15]}

    partly = result(api_post(node, "/v1/get_docs",
                             {"schema_name": name, "doc_ids": ["b00", "nope"]}).json())
    assert partly["total"] == 1
    assert {k: book_of(v) for k, v in partly["hits"].items()} == {"b00": BOOKS[0]}

    too_many = api_post(node, "/v1/get_docs",
                        {"schema_name": name, "doc_ids": [f"x{i}" for i in range(10001)]})
    assert too_many.status_code == 400
    assert too_many.json()["code"] == 400
    assert too_many.json()["message"] == "invalid argument: at most 10000 doc_ids"

    unbound = api_post(node, "/v1/get_docs", {"schema_name": name})
    assert unbound.status_code == 400
    assert unbound.json()["message"].startswith("invalid argument: ")


def test_schema_reads_and_app_status(net):
    node = start(net)
    good = unique("books")
    create_schema(node, good)

    answer = api_get(node, "/v1/get_schema", schema_name=good).json()
    assert answer["code"] == 0
    assert answer["data"] == book_schema(good)
    absent = api_get(node, "/v1/get_schema", schema_name="absent").json()
    assert (absent["code"], absent["message"]) == (505, "SchemaNotExist")
    missing_name = api_get(node, "/v1/get_schema")
    assert missing_name.status_code == 400
    assert missing_name.json()["message"].startswith("Key: ")

    status = result(api_get(node, "/v1/app_status").json())
    # The state's fields in their order, then the search index's progress.
    assert list(status) == ["size", "height", "tx", "document", "app_hash", "schema_state",
                            "indexing"]
    assert set(status["indexing"]) == {"committed_height", "indexed_height", "searchable_height",
                                       "lag_seconds"}
    assert status["indexing"]["committed_height"] >= status["height"]
    assert status["app_hash"] is None
    assert status["height"] >= 1 and status["tx"] == 1
    assert good in status["schema_state"]

    # Stored values that are not objects: left out of the list, an internal error when read.
    net.stop(node)
    store = Store(node.config["app"]["db_path"])
    store.put(b"_s:text", b'"just text"')
    store.put(b"_s:list", b"[1,2]")
    net.start(node)
    wait_until(lambda: api_get(node, "/v1/list_schema").json()["code"] == 0,
               what="the HTTP API after restart", watch=[node])

    listed = result(api_get(node, "/v1/list_schema").json())
    assert listed == {good: book_schema(good)}
    assert api_get(node, "/v1/get_schema", schema_name="text").json()["message"] == \
        "InternalError"
    assert "unmarshal schema error: " in node.read_log()

    status = result(api_get(node, "/v1/app_status").json())
    assert status["tx"] == 1  # the chain state survived the restart
