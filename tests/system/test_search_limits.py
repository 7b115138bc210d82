"""What a search may ask of the node and of Elasticsearch: filters and pages beyond the search_*
settings are answered 400 at once, cheap reads keep being answered while heavy searches run, and
searches beyond search_concurrency are answered 503 with Retry-After while Elasticsearch stays
up."""

import json
import threading
import uuid

import pytest
import requests

from framework import LocalNet
from framework.util import wait_until

DOCS = 300
WORDS = ("sea", "salt", "wave", "shore", "tide", "reef", "gull", "foam")


def schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "tag", "type": "string", "index": {"type": "keyword"}},
        {"name": "body", "type": "string", "index": {"type": "text"}}]}


def doc(i):
    """About 8 KB of text in which "sea" recurs, so that every hit carries long highlights."""
    body = " ".join(WORDS[(i + k) % len(WORDS)] for k in range(1600))
    return {"id": f"d{i:04d}", "tag": f"t{i % 8}", "body": body}


def post(node, path, body, timeout=60):
    data = body if isinstance(body, (str, bytes)) else json.dumps(body)
    return requests.post(node.api_url + path, data=data, timeout=timeout)


def get(node, path, timeout=60, **params):
    return requests.get(node.api_url + path, params=params, timeout=timeout)


def ok(answer):
    assert answer.status_code == 200, answer.text[:500]
    envelope = answer.json()
    assert envelope["code"] == 0, str(envelope)[:500]
    return envelope


def refused(answer, setting):
    assert answer.status_code == 400, answer.text[:500]
    envelope = answer.json()
    assert envelope["code"] == 400 and setting in envelope["message"], envelope
    return envelope["message"]


def start(net, **settings):
    node = net.add_node()
    node.tendermint.timeout_commit = "300ms"
    node.config["app"].update(settings)
    net.start(node)
    wait_until(node.api_answers, what="the HTTP API", watch=[node, node.tendermint])
    return node


@pytest.fixture(scope="module")
def corpus(tmp_path_factory, elasticsearch):
    """One node with DOCS documents of about 8 KB each under a fresh schema: (net, node, name)."""
    net = LocalNet(tmp_path_factory.mktemp("search-limits"), elasticsearch.url)
    try:
        node = start(net)
        name = f"tides{uuid.uuid4().hex[:8]}"
        ok(post(node, "/v1/create_schema", {"schema_name": name, "data": schema(name)}))
        wait_until(lambda: get(node, "/v1/get_schema", schema_name=name).json()["code"] == 0,
                   what="the schema committed")
        for i in range(DOCS):
            ok(post(node, "/v1/put_doc", {"schema_name": name, "doc_data": doc(i)}))

        def indexed():
            envelope = get(node, "/v1/search", index=name, query="sea", query_field="body",
                           limit=1).json()
            return envelope["code"] == 0 and envelope["data"]["meta"]["page"][
                "total_results"] == DOCS
        wait_until(indexed, what="the corpus indexed", timeout=120)
        yield net, node, name
    finally:
        net.stop_all()


def many_filters(name, count, value_size=16):
    """A complex search with `count` filters spread over 8 fields, each value `value_size` long."""
    return {"index": name, "query": "sea", "query_field": ["body"], "limit": 10,
            "filters": [{"type": "term", "field": f"tag{i % 8}",
                         "value": f"{i:06d}".ljust(value_size, "x")} for i in range(count)]}


def test_searches_beyond_the_limits_are_refused_before_anything_is_sent(corpus):
    _, node, name = corpus
    # 100,000 filters (about 6 MB): refused from the count alone.
    message = refused(post(node, "/v1/search", many_filters(name, 100_000)), "search_max_filters")
    assert message == ("invalid argument: 100000 filters, more than the 1024 allowed "
                       "(search_max_filters)")
    # As many as allowed are searched.
    ok(post(node, "/v1/search", many_filters(name, 1024)))

    refused(get(node, "/v1/search", index=name, query="sea", query_field=["body"] * 1025),
            "search_max_terms")
    refused(post(node, "/v1/search", {"index": name, "query": " ".join(["sea"] * 1025)}),
            "search_max_terms")

    # Pages: the size and from + size stay within the window of 10,000 hits.
    for params in ({"limit": 10001}, {"limit": 5000, "page": 3}, {"page": 1001}):
        refused(get(node, "/v1/search", index=name, query="sea", query_field="body", **params),
                "search_max_window")
    refused(post(node, "/v1/search", {"index": name, "query": "sea", "limit": 100, "page": 101}),
            "search_max_window")
    last = ok(get(node, "/v1/search", index=name, query="sea", query_field="body", limit=5000,
                  page=2))
    assert last["data"]["items"] == []  # the corpus ends long before hit 5,001
    whole = ok(get(node, "/v1/search", index=name, query="sea", query_field="body",
                   limit=10000))
    assert len(whole["data"]["items"]) == DOCS


def test_cheap_reads_are_answered_while_heavy_searches_run(corpus):
    _, node, name = corpus
    heavy = [
        # The most filters allowed, with long values: a large query to build and send.
        lambda: post(node, "/v1/search", many_filters(name, 1024, value_size=2048)),
        # Every document in one page, each with its highlights: a large answer to decode.
        lambda: get(node, "/v1/search", index=name, query="sea", query_field="body",
                    limit=10000),
        lambda: post(node, "/v1/get_docs",
                     {"schema_name": name, "doc_ids": [f"d{i:04d}" for i in range(DOCS)]}),
    ]
    answers, errors = [], []
    running = threading.Event()
    running.set()

    def search_on(search):
        try:
            while running.is_set():
                answers.append(search())
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(e)

    threads = [threading.Thread(target=search_on, args=(h,)) for h in heavy * 2]
    for t in threads:
        t.start()
    try:
        wait_until(lambda: len(answers) >= 3, what="heavy searches under way", timeout=60)
        for _ in range(50):
            assert ok(get(node, "/v1/get_schema", timeout=10, schema_name=name))["data"][
                "name"] == name
            assert ok(get(node, "/v1/list_schema", timeout=10))["data"]
    finally:
        running.clear()
        for t in threads:
            t.join(timeout=120)
    assert not errors, errors
    for answer in answers:
        ok(answer)


def whole_corpus_searches_at_once(node, name, count):
    """`count` searches for a page holding every document, sent together; their answers."""
    start = threading.Barrier(count)
    answers = []

    def search():
        start.wait()
        answers.append(get(node, "/v1/search", index=name, query="sea", query_field="body",
                           limit=10000))

    threads = [threading.Thread(target=search) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert len(answers) == count
    return answers


def test_searches_beyond_the_concurrency_are_answered_503(corpus, elasticsearch):
    net, node, name = corpus
    net.stop(node)
    node.config["app"].update({"search_concurrency": 1, "search_queue_timeout": 0})
    net.start(node)
    wait_until(node.api_answers, what="the HTTP API", watch=[node, node.tendermint])

    answers = whole_corpus_searches_at_once(node, name, 16)
    busy = [a for a in answers if a.status_code == 503]
    assert busy, [a.status_code for a in answers]
    for answer in busy:
        assert answer.headers["Retry-After"] == "1"
        envelope = answer.json()
        assert envelope["code"] == 507 and "search_concurrency" in envelope["message"], envelope
    for answer in answers:
        if answer.status_code != 503:
            assert len(ok(answer)["data"]["items"]) == DOCS

    # Elasticsearch is up, and the slot is free again.
    assert elasticsearch.request("GET", "/_cluster/health").status_code == 200
    assert ok(get(node, "/v1/search", index=name, query="sea", query_field="body",
                  limit=1))["data"]["meta"]["page"]["total_results"] == DOCS


def test_large_searches_leave_the_cluster_up_and_the_node_within_its_budget(corpus, elasticsearch):
    net, node, name = corpus
    net.stop(node)
    # A budget smaller than a few whole-corpus answers: what the answers would make the node
    # hold is counted as they are read, and those without room are refused.
    node.config["app"].update({"search_concurrency": 8, "search_queue_timeout": 60,
                               "api_max_body_size": 1 << 20, "api_memory_budget": 8 << 20,
                               "api_address_share": 100})
    net.start(node)
    wait_until(node.api_answers, what="the HTTP API", watch=[node, node.tendermint])

    answers = whole_corpus_searches_at_once(node, name, 20)
    held_back = [a for a in answers if a.status_code == 503]
    assert held_back, [a.status_code for a in answers]
    for answer in held_back:
        assert answer.headers["Retry-After"] == "1"
        envelope = answer.json()
        assert envelope["code"] == 507 and "(api_memory_budget)" in envelope["message"], envelope
    for answer in answers:
        if answer.status_code != 503:
            assert len(ok(answer)["data"]["items"]) == DOCS

    # Elasticsearch is up, and what the refused answers held is free again.
    assert elasticsearch.request("GET", "/_cluster/health").status_code == 200
    assert ok(get(node, "/v1/search", index=name, query="sea", query_field="body",
                  limit=1))["data"]["meta"]["page"]["total_results"] == DOCS
    node.check_alive()
