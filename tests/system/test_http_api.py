"""The HTTP API against real peers: write endpoints, binding failures, the chain proxy, the
router's defaults, CORS, the access log and the request metrics."""

import base64
import json
import re
import socket
import threading

import requests

from framework import Process, node_binary, node_config
from framework.chain import book_schema, committed, compact, doc_tx, schema_tx, tx_hash, unique
from framework.store import Store
from framework.util import dump_toml, free_port, wait_until


def start(net, timeout_commit="300ms", **node_args):
    node = net.add_node(**node_args)
    node.tendermint.timeout_commit = timeout_commit
    net.start(node)
    # The API listens once start-up has passed the ABCI server; wait for it too.
    wait_until(node.api_answers, what="the HTTP API", watch=[node, node.tendermint])
    return node


def post(node, path, body, **headers):
    data = body if isinstance(body, (str, bytes)) else json.dumps(body)
    return requests.post(node.api_url + path, data=data, headers=headers, timeout=30)


def required(record, field):
    return (f"Key: '{record}.{field}' Error:Field validation for '{field}' failed on the "
            f"'required' tag")


def test_schema_creation_answers_the_hash_and_the_schema_lands_after_the_next_block(net):
    node = start(net)
    name = unique("books")
    text = compact(book_schema(name))
    answer = post(node, "/v1/create_schema", f'{{"schema_name": "{name}", "data": {text}}}',
                  access_token="bob")
    assert answer.status_code == 200
    expected_tx = schema_tx(name, text, creator="bob")  # "access_token" is the creator
    assert answer.json() == {"code": 0, "message": "ok", "tx": tx_hash(expected_tx)}

    found = committed(node.tendermint, expected_tx)
    assert base64.b64decode(found["tx"]) == expected_tx
    store = Store(node.config["app"]["db_path"])
    assert store.get(f"_s:{name}".encode()) == text.encode()


def test_binding_failures_answer_http_400(net):
    node = start(net)
    cases = [
        ("/v1/create_schema", "{}",
         required("CreateSchemaBody", "SchemaName") + "\n" + required("CreateSchemaBody", "Data")),
        ("/v1/create_schema", '{"schema_name": 5, "data": {}}',
         "json: cannot unmarshal number into Go struct field CreateSchemaBody.schema_name of "
         "type string"),
        ("/v1/put_doc", "", "EOF"),
        ("/v1/put_doc", '{"schema_name": "s"}', required("PutDocBody", "DocData")),
        ("/v1/admin/update_validator",
         '{"validator_pub_key": "k", "validator_power": 0, "seq": 0, "signature": "AQ=="}',
         required("UpdateValidatorBody", "SequenceID")),
    ]
    for path, body, message in cases:
        answer = post(node, path, body, **{"Content-Type": "text/plain"})
        assert answer.status_code == 400, (path, body)
        assert answer.json() == {"code": 400, "message": "invalid argument: " + message}
    not_json = post(node, "/v1/put_doc", "{not json")
    assert not_json.status_code == 400
    assert not_json.json()["message"].startswith("invalid argument: json: ")


def test_refused_writes_and_escaped_document_data(net):
    node = start(net)
    tm = node.tendermint
    name = unique("docs")
    first = post(node, "/v1/create_schema", {"schema_name": name, "data": book_schema(name)})
    assert first.json()["code"] == 0, first.text
    committed(tm, schema_tx(name, compact(book_schema(name)), creator=""))

    # The same bytes again are refused by Tendermint's cache: an RPC error.
    same = post(node, "/v1/create_schema", {"schema_name": name, "data": book_schema(name)})
    assert same.json() == {"code": 500, "message": "failed to broadcast tx: err=RPC error -32603 "
                           "- Internal error: tx already exists in cache"}
    # A schema refused by CheckTx answers its log; a refused document only a fixed text.
    again = post(node, "/v1/create_schema", {"schema_name": name, "data": book_schema(name)},
                 access_token="carol")
    assert again.status_code == 200
    assert again.json() == {"code": 500, "message": f"the schema {name} already exist"}
    refused = post(node, "/v1/put_doc", {"schema_name": unique("nothing"),
                                         "doc_data": {"id": "1", "title": "x"}})
    assert refused.json() == {"code": 500, "message": "internal error: failed to broadcast tx"}

    # A "<" in document data reaches the ledger escaped.
    doc = post(node, "/v1/put_doc", '{"schema_name": "%s", "doc_data": {"id": "d1", '
                                    '"title": "a <b> & c"}}' % name)
    assert doc.json()["code"] == 0, doc.text
    sent = doc_tx(name, '{"id":"d1","title":"a \\u003cb\\u003e \\u0026 c"}', creator="")
    assert doc.json()["tx"] == tx_hash(sent)
    assert base64.b64decode(committed(tm, sent)["tx"]) == sent
    errors = node.read_log()
    assert "msg=\"failed to broadcast tx\"" in errors
    assert f"response error: the schema {name} already exist" in errors


def test_chain_proxy_relays_tendermint_and_reports_it_gone(net):
    node = start(net)
    tm = node.tendermint
    status = requests.get(node.api_url + "/v1/chain/status", timeout=10)
    assert status.status_code == 200
    assert status.headers["Content-Type"] == "application/json; charset=utf-8"
    assert status.json()["result"]["node_info"]["moniker"] == tm.name
    assert ": " not in status.text  # re-emitted compact

    tm.wait_for_height(1)
    block = requests.get(node.api_url + "/v1/chain/block?height=1", timeout=10).json()
    assert block["result"]["block"]["header"]["height"] == "1"

    # A POST: the form body and its content type reach Tendermint unchanged.
    tx = schema_tx(unique("viaproxy"), compact(book_schema("p")))
    answer = requests.post(node.api_url + "/v1/chain/broadcast_tx_sync",
                           data=f"tx=0x{tx.hex()}",
                           headers={"Content-Type": "application/x-www-form-urlencoded",
                                    "access_token": "ignored"}, timeout=10)
    assert answer.status_code == 200
    assert answer.json()["result"]["hash"] == tx_hash(tx)

    tm.stop()
    gone = requests.get(node.api_url + "/v1/chain/status", timeout=10)
    assert gone.status_code == 500
    body = gone.json()
    assert set(body) == {"jsonrpc", "error"} and body["jsonrpc"] == "2.0"
    assert body["error"]["code"] == 500
    assert body["error"]["message"].startswith("failed to request tendermint. err=Get \"")


def test_router_defaults_cors_access_log_and_metrics(net):
    node = start(net)
    api = node.api_url
    missing = requests.put(api + "/v1/put_doc", timeout=10)
    assert (missing.status_code, missing.text) == (404, "404 page not found")

    moved = requests.get(api + "/v1/chain/status/?x=1", allow_redirects=False, timeout=10)
    assert (moved.status_code, moved.headers["Location"]) == (301, "/v1/chain/status?x=1")
    kept = requests.post(api + "/v1/put_doc/", data="{}", allow_redirects=False, timeout=10)
    assert (kept.status_code, kept.headers["Location"]) == (307, "/v1/put_doc")

    preflight = requests.options(api + "/v1/put_doc", headers={"Origin": "http://elsewhere"},
                                 timeout=10)
    assert preflight.status_code == 204
    assert preflight.headers["Access-Control-Allow-Origin"] == "*"
    assert preflight.headers["Access-Control-Max-Age"] == "43200"
    assert preflight.headers["Access-Control-Allow-Methods"] == "GET,POST,PUT,PATCH,DELETE,HEAD"
    assert preflight.headers["Access-Control-Allow-Headers"] == "Origin,Content-Length,Content-Type"
    cross = requests.get(api + "/v1/chain/health?x=1", headers={"Origin": "http://elsewhere"},
                         timeout=10)
    assert cross.status_code == 200
    assert cross.headers["Access-Control-Allow-Origin"] == "*"
    same = requests.get(api + "/v1/chain/health", headers={"Origin": api}, timeout=10)
    assert "Access-Control-Allow-Origin" not in same.headers

    log = (node.datadir / "public.log").read_text()
    line = (r"\[HTTP\] \d\d\d\d/\d\d/\d\d - \d\d:\d\d:\d\d \| STATUS \| +[0-9.]+[µmn]?s "
            r"\| +127\.0\.0\.1 \| METHOD +PATH\n")
    for status, method, path in [("404", "PUT", '"/v1/put_doc"'),
                                 ("204", "OPTIONS", '"/v1/put_doc"'),
                                 ("200", "GET", r'"/v1/chain/health\?x=1"')]:
        pattern = line.replace("STATUS", status).replace("METHOD", method).replace("PATH", path)
        assert re.search(pattern, log), (status, log)
    # Redirects bypass the middleware: they are neither logged nor counted.
    assert "/v1/chain/status/" not in log

    metrics = node.metrics().text
    count = ('norvask_apiserver_request_count{{code="0",method="{m}",path="{p}",status="{s}"}}'
             " {n}")
    # Labels are routes, not raw paths: a request that matches none has one fixed label.
    assert count.format(m="PUT", p="<unmatched>", s="404", n=1) in metrics
    assert count.format(m="GET", p="/v1/chain/:method", s="200", n=2) in metrics
    assert 'method="OPTIONS"' not in metrics  # the preflight is not counted
    assert "norvask_apiserver_request_latency_bucket{" in metrics


def test_a_slow_proxied_request_does_not_delay_a_cheap_one(net):
    # Blocks 3 s apart: a broadcast_tx_commit waits for the next one.
    node = start(net, timeout_commit="3s")
    tm = node.tendermint
    height = tm.height()
    wait_until(lambda: tm.height() > height, interval=0.01, what="a new block", watch=[tm, node])
    tx = schema_tx(unique("slow"), compact(book_schema("s")))
    slow_done = threading.Event()
    result = {}

    def slow():
        answer = requests.get(f"{node.api_url}/v1/chain/broadcast_tx_commit?tx=0x{tx.hex()}",
                              timeout=60)
        result["slow"] = answer.json()
        slow_done.set()

    worker = threading.Thread(target=slow)
    worker.start()
    try:
        # The commit call is under way once the transaction is in the mempool.
        wait_until(lambda: int(tm.rpc("num_unconfirmed_txs")["n_txs"]) > 0 or slow_done.is_set(),
                   interval=0.005, what="the slow request to reach Tendermint")
        assert not slow_done.is_set(), "the block came before the test could race it"
        cheap = requests.get(node.api_url + "/v1/chain/health", timeout=10)
        assert cheap.status_code == 200
        # Answered while the slow one still waits for its block.
        assert not slow_done.is_set()
    finally:
        worker.join(timeout=60)
    assert result["slow"]["result"]["deliver_tx"].get("code", 0) == 0, result


def test_an_api_that_cannot_start_ends_the_node(folder):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    cases = [
        ("api_server_addr", f"127.0.0.1:{port}",
         f"failed to start api server err=listen tcp 127.0.0.1:{port}: bind: address already in "
         "use"),
        ("public_log_path", str(folder / "no" / "such" / "public.log"),
         "failed to start api server err=failed to make public logger: open "
         f"{folder}/no/such/public.log: no such file or directory"),
    ]
    try:
        for key, value, message in cases:
            home = folder / key
            home.mkdir()
            config = node_config(home, abci_port=free_port(), api_port=free_port(),
                                 prom_port=free_port(), tendermint_addr="http://127.0.0.1:1",
                                 es_hosts=[], index_mode="off")
            config["app"][key] = value
            (home / "config.toml").write_text(dump_toml(config))
            node = Process("norvask", home, [str(node_binary()), "-config",
                                             str(home / "config.toml")])
            try:
                node.start()
                assert node.wait_exit(timeout=30) == 1, key
            finally:
                node.kill()
            log = (home / "app.log").read_text()
            assert f"level=fatal msg=\"{message}\"" in log, log
    finally:
        taken.close()
