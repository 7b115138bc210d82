"""docs/openapi.json against a real node: the description is valid OpenAPI 3.1, the node serves
it, real answers of every route (successes and each kind of failure) match it, and a seeded
property-based run of generated requests finds no server error and no answer it does not
describe."""

import json
import os
import re
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import pytest
import requests
from openapi_core import OpenAPI
from openapi_core.contrib.requests import RequestsOpenAPIRequest, RequestsOpenAPIResponse
from openapi_spec_validator import validate

from framework import REPO_ROOT, LocalNet
from framework.util import wait_until

DESCRIPTION = REPO_ROOT / "docs" / "openapi.json"


def unique(stem: str) -> str:
    return f"{stem}{uuid.uuid4().hex[:8]}"


def book_schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "genre", "type": "string", "index": {"type": "keyword"}},
        {"name": "year", "type": "int", "index": {"type": "integer"}}]}


BOOKS = [{"id": f"b{i}", "title": f"The Sea of Story {i}" if i % 2 else f"Hills {i}",
          "genre": ("sf", "classic")[i % 2], "year": 1970 + i} for i in range(6)]


@pytest.fixture(scope="module")
def api(tmp_path_factory, elasticsearch):
    """A node with one schema of a few books: (node, schema name)."""
    net = LocalNet(tmp_path_factory.mktemp("openapi"), elasticsearch.url)
    try:
        node = net.add_node()
        node.tendermint.timeout_commit = "300ms"
        net.start(node)
        name = unique("books")

        def created():
            answer = requests.post(node.api_url + "/v1/create_schema", timeout=10, json={
                "schema_name": name, "data": book_schema(name)})
            return answer.json()["code"] == 0
        wait_until(created, what="the HTTP API", watch=[node, node.tendermint])
        wait_until(lambda: requests.get(node.api_url + "/v1/get_schema", timeout=10,
                                        params={"schema_name": name}).json()["code"] == 0,
                   what="the schema committed")
        for doc in BOOKS:
            answer = requests.post(node.api_url + "/v1/put_doc", timeout=10,
                                   json={"schema_name": name, "doc_data": doc})
            assert answer.json()["code"] == 0, answer.text

        def indexed():
            answer = requests.post(node.api_url + "/v1/get_docs", timeout=10, json={
                "schema_name": name, "doc_ids": [b["id"] for b in BOOKS]}).json()
            return answer["code"] == 0 and answer["data"]["total"] == len(BOOKS)
        wait_until(indexed, what="the books indexed", timeout=60)
        yield node, name
    finally:
        net.stop_all()


def test_the_description_is_valid_and_served_by_the_node(api):
    node, _ = api
    description = json.loads(DESCRIPTION.read_text())
    validate(description)
    served = requests.get(node.api_url + "/v1/openapi.json", timeout=10)
    assert served.status_code == 200
    assert served.headers["Content-Type"] == "application/json; charset=utf-8"
    assert served.json() == description

    # Every route of the node is described, and nothing else.
    assert sorted(description["paths"]) == sorted([
        "/v1/create_schema", "/v1/put_doc", "/v1/admin/update_validator", "/v1/get_schema",
        "/v1/list_schema", "/v1/app_status", "/v1/get_docs", "/v1/search",
        "/v1/chain/{method}", "/v1/openapi.json"])


def answers(node, name):
    """(what, request, HTTP status, envelope code or None) for each outcome of each route;
    the requests that the node refuses are the ones the description calls invalid."""
    url = node.api_url
    search = {"index": name, "query": "sea", "query_field": ["title"],
              "aggs_field": ["genre", "year"], "order_by": "year", "limit": 2}
    sig = "A" * 86 + "=="

    def get(path, **params):
        return requests.Request("GET", url + path, params=params)

    def post(path, body, **headers):
        data = body if isinstance(body, str) else json.dumps(body)
        return requests.Request("POST", url + path, data=data,
                                headers={"Content-Type": "application/json", **headers})

    return [
        ("schema created", post("/v1/create_schema", {"schema_name": unique("more"),
                                                      "data": book_schema("more")},
                                access_token="alice"), 200, 0),
        ("schema name taken", post("/v1/create_schema", {"schema_name": name,
                                                         "data": book_schema(name)}), 200, 500),
        ("schema unbound", post("/v1/create_schema", {"data": None}), 400, 400),
        ("document written", post("/v1/put_doc", {"schema_name": name, "doc_data": {
            "id": "new", "title": "New", "genre": "sf", "year": 2000}}), 200, 0),
        ("document of no schema", post("/v1/put_doc", {"schema_name": unique("none"),
                                                       "doc_data": {"id": "x"}}), 200, 500),
        ("document not JSON", post("/v1/put_doc", "{nope"), 400, 400),
        ("validator refused", post("/v1/admin/update_validator", {
            "validator_pub_key": "not a key", "validator_power": 1, "seq": 1,
            "signature": sig}), 200, 500),
        ("validator seq 0", post("/v1/admin/update_validator", {
            "validator_pub_key": "k", "seq": 0, "signature": sig}), 400, 400),
        ("schema read", get("/v1/get_schema", schema_name=name), 200, 0),
        ("schema absent", get("/v1/get_schema", schema_name="absent"), 200, 505),
        ("schema unnamed", get("/v1/get_schema"), 400, 400),
        ("schemas listed", get("/v1/list_schema"), 200, 0),
        ("status", get("/v1/app_status"), 200, 0),
        ("documents fetched", post("/v1/get_docs", {"schema_name": name,
                                                    "doc_ids": ["b1", "b2", "zz"]}), 200, 0),
        ("documents of no index", post("/v1/get_docs", {"schema_name": unique("none"),
                                                        "doc_ids": ["b1"]}), 200, 500),
        ("documents unbound", post("/v1/get_docs", {"schema_name": name}), 400, 400),
        ("too many ids", post("/v1/get_docs", {"schema_name": name,
                                               "doc_ids": ["x"] * 10001}), 400, 400),
        ("search", get("/v1/search", index=name, query="sea", query_field="title",
                       aggs_field=["genre", "year"], order_by="year", limit=2), 200, 0),
        ("search without hits", get("/v1/search", index=name, query="zzz",
                                    query_field="title", aggs_field="genre"), 200, 0),
        ("search of no index", get("/v1/search", index=unique("none"), query="sea"), 200, 500),
        ("search limit not a number", get("/v1/search", index=name, limit="abc"), 400, 400),
        ("filtered search", post("/v1/search", {**search, "filters": [
            {"type": "term", "field": "genre", "value": "sf"},
            {"type": "range", "field": "year", "from": 1970, "to": 1975}]}), 200, 0),
        ("filter type refused", post("/v1/search", {**search, "filters": [
            {"type": "terms", "field": "genre", "value": "sf"}]}), 200, 500),
        ("search body not JSON", post("/v1/search", "[1,"), 400, 400),
        ("chain status", get("/v1/chain/status"), 200, None),
        ("chain block", get("/v1/chain/block", height="1"), 200, None),
        ("chain JSON-RPC", post("/v1/chain/abci_info", {"jsonrpc": "2.0", "id": 1,
                                                        "method": "abci_info"}), 200, None),
        ("chain unknown method", get("/v1/chain/no_such_method"), 500, None),
        ("description", get("/v1/openapi.json"), 200, None),
    ]


def test_real_answers_of_every_route_match_the_description(api):
    node, name = api
    openapi = OpenAPI.from_file_path(str(DESCRIPTION))
    session = requests.Session()
    mismatches = []
    for what, request, status, code in answers(node, name):
        prepared = session.prepare_request(request)
        answer = session.send(prepared, timeout=60)
        assert answer.status_code == status, (what, answer.text)
        if code is not None:
            assert answer.json()["code"] == code, (what, answer.text)
        # A request the description calls invalid is one the node refuses, and the reverse.
        refused = status == 400 or what == "filter type refused"
        request_errors = list(openapi.iter_request_errors(RequestsOpenAPIRequest(prepared)))
        assert bool(request_errors) == refused, (what, request_errors)
        for error in openapi.iter_response_errors(RequestsOpenAPIRequest(prepared),
                                               RequestsOpenAPIResponse(answer)):
            cause = error.__cause__ or error
            mismatches.append(f"{what}: HTTP {answer.status_code} "
                              f"{answer.headers.get('Content-Type')!r} {answer.text[:300]}\n"
                              f"  {error}: {cause}")
    assert not mismatches, "\n".join(mismatches)
    # The search answers carried what the description spells out in detail.
    hits = requests.get(node.api_url + "/v1/search", timeout=30, params={
        "index": name, "query": "sea", "query_field": "title", "aggs_field": "genre"}).json()
    assert hits["data"]["items"] and hits["data"]["items"][0]["highlight"]
    assert hits["data"]["facet"]["genre"][0]["type"] == "term"


def test_generated_requests_find_no_server_error_and_no_undescribed_answer(api, tmp_path):
    """A seeded run of schemathesis over every route but the chain pass-through, which relays
    whatever Tendermint answers and turns a non-JSON answer into HTTP 500 on purpose."""
    node, _ = api
    cli = shutil.which("schemathesis") or str(Path(sys.executable).parent / "schemathesis")
    run = subprocess.run(
        [cli, "run", str(DESCRIPTION), "--url", node.api_url,
         "--checks", "not_a_server_error,status_code_conformance,content_type_conformance,"
                     "response_schema_conformance",
         "--mode", "positive", "--phases", "examples,fuzzing",
         "--max-examples", "40", "--seed", "1", "--workers", "2",
         "--exclude-path-regex", "^/v1/chain/",
         "--request-timeout", "60", "--no-color", "--generation-database", "none",
         "--report", "junit", "--report-dir", str(tmp_path)],
        cwd=tmp_path, capture_output=True, text=True, timeout=900,
        env={**os.environ, "SCHEMATHESIS_TELEMETRY": "false", "NO_COLOR": "1"})
    assert run.returncode == 0, run.stdout[-8000:] + run.stderr[-2000:]
    # The run really sent requests to every route it selected.
    generated = re.search(r"(\d+) generated, \1 passed", run.stdout)
    assert generated and int(generated.group(1)) >= 200, run.stdout[-3000:]
    assert "Tested: 10" in run.stdout, run.stdout[-3000:]
