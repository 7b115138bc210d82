"""The operator's Grafana dashboard and Prometheus alert rules (deploy/): Prometheus's own
checker accepts the rules and every dashboard query, each alert fires when it should and stays
quiet when it should, and every metric and label they query is one a running node exports; and
no flood of idle or slow connections to the metrics port keeps a scrape out."""

import json
import re
import shutil
import socket
import subprocess
import time
import uuid
from dataclasses import dataclass, field

import pytest
import requests
import yaml

from framework import REPO_ROOT, LocalNet, wait_until
from framework.relay import Forward, HttpRelay, Reply

DASHBOARD = REPO_ROOT / "deploy" / "grafana" / "norvask.json"
ALERTS = REPO_ROOT / "deploy" / "prometheus" / "norvask-alerts.yml"

# Labels Prometheus gives every series it scrapes, whatever the node exports.
TARGET_LABELS = {"instance", "job"}
# Series Prometheus writes itself for every target.
SCRAPE_SERIES = {"up": TARGET_LABELS}


def promtool() -> str:
    path = shutil.which("promtool")
    if path is None:
        pytest.fail("promtool not found: it comes with Debian's prometheus package, which "
                    "scripts/setup installs")
    return path


def run_promtool(*args) -> subprocess.CompletedProcess:
    return subprocess.run([promtool(), *args], capture_output=True, text=True, timeout=60)


# --- a small PromQL reader --------------------------------------------------------------------
#
# It finds the metric names an expression reads and the label names it relies on, which is all
# these tests need; it does not check the syntax (promtool does). Tokens:
_TOKEN = re.compile(r"""
      (?P<skip>\s+|\#[^\n]*)                              # blanks, comments
    | (?P<string>"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`[^`]*`)
    | (?P<range>\[[^\]]*\])                               # [5m], [10m:1m]: durations only
    | (?P<number>(?:\d|\.\d)[\w.]*)                       # 0.99, 1e3, and the 30m of offset 30m
    | (?P<ident>[A-Za-z_:][\w:]*)
    | (?P<op>=~|!~|!=|==|>=|<=|[-+*/%^<>=(){},@])
""", re.X)
# An identifier is a metric name unless "(" follows it (a function or an aggregation) or it is
# one of these words:
_WORDS = {"and", "or", "unless", "bool", "offset", "inf", "nan"}
# aggregations, whose "by (...)" or "without (...)" may stand between the name and "(":
_AGGREGATIONS = {"sum", "min", "max", "avg", "group", "stddev", "stdvar", "count",
                 "count_values", "bottomk", "topk", "quantile", "limitk", "limit_ratio"}
# and the clauses that are followed by a list of label names in parentheses.
_LABEL_LISTS = {"by", "without", "on", "ignoring", "group_left", "group_right"}
# Inside a selector's braces each label name is followed by one of these.
_MATCHERS = {"=", "!=", "=~", "!~"}


@dataclass
class Query:
    # Each metric name read, in order, with the label names its selector's matchers use.
    selectors: list = field(default_factory=list)
    # Label names of by / without / on / ignoring / group_left / group_right lists.
    grouping: set = field(default_factory=set)


def _tokens(expr: str) -> list[tuple[str, str]]:
    out, pos = [], 0
    while pos < len(expr):
        m = _TOKEN.match(expr, pos)
        if m is None:
            raise ValueError(f"unexpected {expr[pos]!r} at {pos} in {expr!r}")
        if m.lastgroup != "skip":
            out.append((m.lastgroup, m.group()))
        pos = m.end()
    return out


def _closing(tokens, start: int) -> int:
    """The index of the bracket that closes the one at tokens[start]."""
    pairs = {"(": ")", "{": "}"}
    depth = 0
    for i in range(start, len(tokens)):
        text = tokens[i][1]
        if text in pairs:
            depth += 1
        elif text in pairs.values():
            depth -= 1
            if depth == 0:
                return i
    raise ValueError(f"unclosed {tokens[start][1]!r}")


def parse_promql(expr: str) -> Query:
    tokens = _tokens(expr)
    query = Query()
    i = 0
    while i < len(tokens):
        kind, text = tokens[i]
        after = tokens[i + 1][1] if i + 1 < len(tokens) else ""
        word = text.lower()
        if kind == "ident" and word in _LABEL_LISTS:
            if after != "(":  # group_left alone
                i += 1
                continue
            end = _closing(tokens, i + 1)
            query.grouping |= {t for k, t in tokens[i + 2:end] if k == "ident"}
            i = end + 1
        elif kind == "ident" and after != "(" and word not in _WORDS | _AGGREGATIONS:
            labels = set()
            i += 1
            if after == "{":
                end = _closing(tokens, i)
                inner = tokens[i + 1:end]
                for j, (k, t) in enumerate(inner):
                    if k != "ident":
                        continue
                    if j + 1 == len(inner) or inner[j + 1][1] not in _MATCHERS:
                        raise ValueError(f"label {t!r} without a matcher in {expr!r}")
                    labels.add(t)
                i = end + 1
            query.selectors.append((text, frozenset(labels)))
        elif text == "{":
            raise ValueError(f"a selector without a metric name in {expr!r}")
        else:
            i += 1
    return query


PROMQL_CASES = [
    # (expression, [(metric, labels of its matchers)] in reading order, grouping labels)
    ('rate(a_total{instance=~"$i", path!="/x"}[5m])', [("a_total", {"instance", "path"})],
     set()),
    ("sum by (instance, le) (rate(h_bucket[$__rate_interval]))", [("h_bucket", set())],
     {"instance", "le"}),
    ("SUM(rate(h_count[5m])) WITHOUT (code)", [("h_count", set())], {"code"}),
    # Strings hold no names, whatever they look like.
    ('x{path="sum(y) by (z)", code=~"5.."} > bool 1e3', [("x", {"path", "code"})], set()),
    ("a * on(instance) group_left(version) b", [("a", set()), ("b", set())],
     {"instance", "version"}),
    ("a / ignoring(code) group_right b", [("a", set()), ("b", set())], {"code"}),
    ("time() - process_start_time_seconds", [("process_start_time_seconds", set())], set()),
    ("c > 0 unless c offset 30m  # a series that is new", [("c", set()), ("c", set())], set()),
    ("histogram_quantile(0.99, max_over_time(d:rate5m[10m:1m])) < Inf",
     [("d:rate5m", set())], set()),
    ('topk(5, e) or vector(0) and count_values("v", f)', [("e", set()), ("f", set())], set()),
]


@pytest.mark.parametrize("expr,selectors,grouping", PROMQL_CASES,
                         ids=[c[0] for c in PROMQL_CASES])
def test_promql_reader(expr, selectors, grouping):
    query = parse_promql(expr)
    assert query.selectors == [(n, frozenset(ls)) for n, ls in selectors]
    assert query.grouping == grouping


@pytest.mark.parametrize("expr", ['{__name__="x"}', "x{a}", 'x{a="1"', "x ; y"])
def test_promql_reader_refuses_what_it_cannot_read(expr):
    with pytest.raises(ValueError):
        parse_promql(expr)


# --- the two files ----------------------------------------------------------------------------

def load_dashboard() -> dict:
    return json.loads(DASHBOARD.read_text())


def load_rules() -> list[dict]:
    groups = yaml.safe_load(ALERTS.read_text())["groups"]
    return [rule for group in groups for rule in group["rules"]]


def panels(dashboard: dict) -> list[dict]:
    """Every panel but rows, including those inside collapsed rows."""
    out = []
    for panel in dashboard["panels"]:
        if panel["type"] == "row":
            out += panel.get("panels", [])
        else:
            out.append(panel)
    return out


# Grafana's own interval variables, as a sample value; any other variable is the dashboard's.
_GRAFANA_INTERVALS = {"__rate_interval": "5m", "__interval": "1m", "__range": "1h"}


def to_promql(expr: str, variables: set[str]) -> str:
    """The expression as Prometheus receives it: intervals filled in, the dashboard's variables
    (only used in label matchers) as a regex matching anything."""
    def value(m):
        name = m.group(1) or m.group(2)
        if name in _GRAFANA_INTERVALS:
            return _GRAFANA_INTERVALS[name]
        assert name in variables, f"unknown variable ${name} in {expr!r}"
        return ".*"
    return re.sub(r"\$\{(\w+)(?::\w+)?\}|\$(\w+)", value, expr)


def dashboard_queries() -> list[tuple[str, Query]]:
    """(where, query) for every panel target and every variable query of the dashboard."""
    dashboard = load_dashboard()
    variables = {v["name"] for v in dashboard["templating"]["list"]}
    out = []
    for panel in panels(dashboard):
        for target in panel["targets"]:
            out.append((f"panel {panel['title']!r} {target['refId']}",
                        parse_promql(to_promql(target["expr"], variables))))
    for var in dashboard["templating"]["list"]:
        if var["type"] != "query":
            continue
        # label_values(<selector>, <label>) is Grafana's, not PromQL: read its two arguments.
        m = re.fullmatch(r"\s*label_values\((.*),\s*(\w+)\s*\)\s*", var["query"]["query"])
        assert m, var
        query = parse_promql(to_promql(m.group(1), variables))
        query.grouping.add(m.group(2))
        out.append((f"variable {var['name']!r}", query))
    return out


def alert_queries() -> list[tuple[str, Query]]:
    return [(f"alert {r['alert']}", parse_promql(r["expr"])) for r in load_rules()]


# --- static checks ----------------------------------------------------------------------------

def test_dashboard_is_importable_and_every_panel_queries_the_chosen_nodes():
    dashboard = load_dashboard()
    assert dashboard["schemaVersion"] >= 36
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    assert variables["datasource"]["type"] == "datasource"
    assert variables["datasource"]["query"] == "prometheus"
    assert variables["instance"]["type"] == "query"
    source = {"type": "prometheus", "uid": "${datasource}"}

    ids = [p["id"] for p in dashboard["panels"]]
    ids += [c["id"] for p in dashboard["panels"] for c in p.get("panels", [])]
    assert len(ids) == len(set(ids)), "panel ids repeat"
    assert variables["instance"]["datasource"] == source
    for panel in panels(dashboard):
        title = panel["title"]
        assert panel["datasource"] == source, title
        assert panel.get("targets"), f"panel {title!r} has no target"
        ref_ids = [t["refId"] for t in panel["targets"]]
        assert len(ref_ids) == len(set(ref_ids)), f"panel {title!r} repeats a refId"
        for target in panel["targets"]:
            assert target["expr"].strip(), title
            assert target["datasource"] == source, title
            # A selector without the instance matcher would ignore the instance picker.
            for name, labels in parse_promql(to_promql(target["expr"], set(variables))).selectors:
                assert "instance" in labels, f"panel {title!r}: {name} ignores $instance"


def test_every_alert_says_how_urgent_and_what_to_do():
    rules = load_rules()
    assert rules
    for rule in rules:
        assert re.fullmatch(r"\d+[smh]", str(rule.get("for", ""))), rule["alert"]
        assert rule["labels"]["severity"] in {"warning", "critical"}, rule["alert"]
        assert rule["annotations"]["summary"].strip(), rule["alert"]
        assert rule["annotations"]["description"].strip(), rule["alert"]


def test_promtool_accepts_the_rules_and_every_dashboard_query(tmp_path):
    checked = run_promtool("check", "rules", str(ALERTS))
    assert checked.returncode == 0, checked.stdout + checked.stderr

    # Each dashboard query as a recording rule, so that Prometheus's parser reads it too.
    dashboard = load_dashboard()
    variables = {v["name"] for v in dashboard["templating"]["list"]}
    rules = [{"record": f"dashboard:panel_{p['id']}_{t['refId']}",
              "expr": to_promql(t["expr"], variables)}
             for p in panels(dashboard) for t in p["targets"]]
    path = tmp_path / "dashboard-rules.yml"
    path.write_text(yaml.safe_dump({"groups": [{"name": "dashboard", "rules": rules}]}))
    checked = run_promtool("check", "rules", str(path))
    assert checked.returncode == 0, checked.stdout + checked.stderr


# --- the alerts against made-up series --------------------------------------------------------

NODE = 'instance="n1",job="norvask"'
WARNING = {"instance": "n1", "job": "norvask", "severity": "warning"}
CRITICAL = {**WARNING, "severity": "critical"}


def requests_series(code: str, status: str) -> str:
    return (f'norvask_apiserver_request_count{{{NODE},code="{code}",method="GET",'
            f'path="/v1/search",status="{status}"}}')


@dataclass
class AlertCase:
    id: str
    alert: str
    # Series -> samples, one a minute, in promtool's notation ("1+1x5": 1, 2, ... 6; "_": none).
    series: dict
    # Evaluation time -> the labels of each alert firing then (alertname aside); [] for none.
    expect: dict


ALERT_CASES = [
    AlertCase("scrape-fails", "NorvaskTargetDown", {f"up{{{NODE}}}": "1 0x10"},
              {"2m": [], "4m": [CRITICAL]}),
    AlertCase("scrape-works", "NorvaskTargetDown", {f"up{{{NODE}}}": "1x10"}, {"8m": []}),
    # Blocks up to minute 5, then none.
    AlertCase("chain-halts", "NorvaskNoNewBlock",
              {f"norvask_index_committed_height{{{NODE}}}": "1+1x5 6x20"},
              {"7m": [], "10m": [CRITICAL]}),
    AlertCase("chain-runs", "NorvaskNoNewBlock",
              {f"norvask_index_committed_height{{{NODE}}}": "1+1x20"}, {"15m": []}),
    # The lag grows by 30 s a minute: above 60 s from minute 3, for 5 minutes at minute 8.
    AlertCase("index-falls-behind", "NorvaskIndexLagging",
              {f"norvask_index_lag_seconds{{{NODE}}}": "0+30x20"},
              {"7m": [], "9m": [WARNING]}),
    AlertCase("index-keeps-up", "NorvaskIndexLagging",
              {f"norvask_index_lag_seconds{{{NODE}}}": "0 45 0 50 0 55 0x20"}, {"15m": []}),
    # The index follows until minute 10, then stops: still for 10 minutes at minute 20, and
    # for 5 more at minute 25.
    AlertCase("index-stops", "NorvaskIndexStalled",
              {f"norvask_index_committed_height{{{NODE}}}": "1+1x40",
               f"norvask_index_indexed_height{{{NODE}}}": "1+1x10 11x30"},
              {"24m": [], "26m": [CRITICAL]}),
    AlertCase("index-follows-slowly", "NorvaskIndexStalled",
              {f"norvask_index_committed_height{{{NODE}}}": "100+2x30",
               f"norvask_index_indexed_height{{{NODE}}}": "1+1x30"}, {"25m": []}),
    AlertCase("idle-chain-is-not-a-stalled-index", "NorvaskIndexStalled",
              {f"norvask_index_committed_height{{{NODE}}}": "7x30",
               f"norvask_index_indexed_height{{{NODE}}}": "7x30"}, {"25m": []}),
    # The counter appears with the node's first refusal already counted.
    AlertCase("first-refusal", "NorvaskDocumentsRefused",
              {f"norvask_abci_elasticsearch_refused_documents_total{{{NODE}}}": "_x5 1x45"},
              {"4m": [], "7m": [WARNING], "40m": []}),
    AlertCase("another-refusal", "NorvaskDocumentsRefused",
              {f"norvask_abci_elasticsearch_refused_documents_total{{{NODE}}}": "2x40 3x30"},
              {"35m": [], "45m": [WARNING]}),
    AlertCase("bulk-requests-keep-failing", "NorvaskBulkRequestsFailing",
              {f"norvask_abci_elasticsearch_bulk_failures_total{{{NODE}}}": "0+1x30"},
              {"16m": [WARNING]}),
    AlertCase("one-bulk-request-failed", "NorvaskBulkRequestsFailing",
              {f"norvask_abci_elasticsearch_bulk_failures_total{{{NODE}}}": "0x5 1x30"},
              {"8m": [], "20m": []}),
    # Requests a minute: 10% fail with an HTTP 5xx.
    AlertCase("http-5xx", "NorvaskAPIServerErrors",
              {requests_series("0", "200"): "0+90x30", requests_series("0", "502"): "0+10x30"},
              {"20m": [{"instance": "n1", "severity": "warning"}]}),
    # 10% answer HTTP 200 with an internal error in the envelope.
    AlertCase("code-500-behind-http-200", "NorvaskAPIServerErrors",
              {requests_series("0", "200"): "0+90x30", requests_series("500", "200"): "0+10x30"},
              {"20m": [{"instance": "n1", "severity": "warning"}]}),
    # Half are the clients' mistakes: no such schema (505), a bad request (HTTP 400).
    AlertCase("client-errors", "NorvaskAPIServerErrors",
              {requests_series("0", "200"): "0+50x30", requests_series("505", "200"): "0+25x30",
               requests_series("400", "400"): "0+25x30"}, {"20m": []}),
    # 4% fail, with both an HTTP 500 and code 500: counted once, below the 5% threshold.
    AlertCase("http-500-with-code-500-counts-once", "NorvaskAPIServerErrors",
              {requests_series("0", "200"): "0+96x30", requests_series("500", "500"): "0+4x30"},
              {"20m": []}),
]


@pytest.mark.parametrize("case", ALERT_CASES, ids=[c.id for c in ALERT_CASES])
def test_alert_fires_when_it_should(case, tmp_path):
    # promtool compares annotations too; the rules without them leave only what the expressions
    # and their `for` decide (the annotations' templates are checked by `check rules`).
    rules = yaml.safe_load(ALERTS.read_text())
    for group in rules["groups"]:
        for rule in group["rules"]:
            rule.pop("annotations", None)
    (tmp_path / "rules.yml").write_text(yaml.safe_dump(rules))
    test = {
        "rule_files": ["rules.yml"],
        "evaluation_interval": "1m",
        "tests": [{
            "name": case.id,
            "interval": "1m",
            "input_series": [{"series": s, "values": v} for s, v in case.series.items()],
            "alert_rule_test": [
                {"eval_time": at, "alertname": case.alert,
                 "exp_alerts": [{"exp_labels": labels} for labels in firing]}
                for at, firing in case.expect.items()],
        }],
    }
    (tmp_path / "test.yml").write_text(yaml.safe_dump(test))
    result = run_promtool("test", "rules", str(tmp_path / "test.yml"))
    assert result.returncode == 0, result.stdout + result.stderr


# --- the queries against a running node -------------------------------------------------------

_SAMPLE = re.compile(r"([A-Za-z_:][\w:]*)(?:\{(.*)\})? \S+$")
_LABEL = re.compile(r'(\w+)="(?:[^"\\]|\\.)*"')


def exposition(text: str) -> tuple[dict[str, str], dict[str, set[str]]]:
    """The families ({name: type}) and the series names with the label names seen on them.

    A family counts as exported from its TYPE line, without series: a histogram as its
    _bucket, _sum and _count series (never its bare name), a summary as its own name, _sum and
    _count, and a counter named without _total also as its _total.
    """
    families, series = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split()
            families[name] = kind
            names = [] if kind == "histogram" else [name]
            if kind in ("histogram", "summary"):
                names += [name + "_sum", name + "_count"]
            if kind == "histogram":
                names.append(name + "_bucket")
            if kind == "counter" and not name.endswith("_total"):
                names.append(name + "_total")
            for n in names:
                series.setdefault(n, set())
        elif line and not line.startswith("#"):
            m = _SAMPLE.match(line)
            assert m, f"unreadable sample line {line!r}"
            series.setdefault(m.group(1), set()).update(_LABEL.findall(m.group(2) or ""))
    return families, series


def family_of(name: str, families: dict[str, str]) -> str:
    for suffix in ("_bucket", "_sum", "_count", "_total"):
        if name.endswith(suffix) and name[:-len(suffix)] in families:
            return name[:-len(suffix)]
    return name


def unknown_names_and_labels(queries, series) -> list[str]:
    """What the queries read that the exposition (series, as exposition() gives them) lacks: a
    metric name, a label name in a selector of that metric, or a grouping label on none of the
    query's metrics. Prometheus's target labels are on every series."""
    problems = []
    for where, query in queries:
        seen = set(TARGET_LABELS)
        for name, labels in query.selectors:
            known = series.get(name, SCRAPE_SERIES.get(name))
            if known is None:
                problems.append(f"{where}: the node exports no {name}")
                continue
            seen |= known
            if absent := labels - known - TARGET_LABELS:
                problems.append(f"{where}: {name} has no label {sorted(absent)} "
                                f"(it has {sorted(known)})")
        if absent := query.grouping - seen:
            problems.append(f"{where}: no metric of the query has {sorted(absent)}")
    return list(dict.fromkeys(problems))  # one line for a name the query reads twice


def metric(node, name: str, **labels) -> float | None:
    wanted = set(labels.items())
    for line in node.metrics().text.splitlines():
        m = _SAMPLE.match(line)
        if m and m.group(1) == name and wanted <= set(
                re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or "")):
            return float(line.rsplit(" ", 1)[1])
    return None


def refusing_the_marked_bulk(request):
    """Relay rule: the cluster refuses as a whole a bulk request carrying a document with id
    "refuse-me" (as it refuses ids over 512 bytes, which the ledger no longer takes)."""
    if request.path.endswith("/_bulk") and b'"refuse-me"' in request.body:
        body = b'{"error":{"type":"action_request_validation_exception"},"status":400}'
        return Reply(b"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    return Forward()


@pytest.fixture
def relayed_net(folder, elasticsearch):
    relay = HttpRelay(upstream=elasticsearch.url, rule=refusing_the_marked_bulk).start()
    net = LocalNet(folder, relay.url)
    try:
        yield net
    finally:
        try:
            net.stop_all()
        finally:
            relay.stop()


def test_every_query_reads_what_the_node_exports(relayed_net):
    net = relayed_net
    node = net.add_node()
    node.config["app"]["index_check_interval"] = 1
    node.tendermint.timeout_commit = "300ms"
    net.start(node)
    api = node.api_url
    watch = [node, node.tendermint]
    wait_until(lambda: requests.get(api + "/", timeout=2).ok, watch=watch, what="the HTTP API")

    # A schema, a document, one the cluster refuses (in a bulk request it refuses as a whole), a
    # search and a request that fails: every labelled series then exists.
    schema = f"mon{uuid.uuid4().hex[:8]}"
    fields = [{"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
              {"name": "n", "type": "int", "index": {"type": "integer"}}]
    created = requests.post(api + "/v1/create_schema", timeout=30, json={
        "schema_name": schema, "data": {"type": "record", "name": schema, "fields": fields}})
    assert created.json()["code"] == 0, created.text
    wait_until(lambda: requests.get(api + "/v1/get_schema", params={"schema_name": schema},
                                    timeout=10).json()["code"] == 0,
               watch=watch, what="the schema to be committed")
    for doc in ({"id": "d1", "n": 1}, {"id": "refuse-me", "n": 2}):
        put = requests.post(api + "/v1/put_doc", timeout=30,
                            json={"schema_name": schema, "doc_data": doc})
        assert put.json()["code"] == 0, put.text
    wait_until(lambda: metric(node, "norvask_abci_elasticsearch_refused_documents_total") == 1,
               watch=watch, what="the refusal to be counted")
    found = requests.get(api + "/v1/search", timeout=30, params={
        "index": schema, "query": "1", "query_field": "n", "fresh": "true"}).json()
    assert found["code"] == 0 and found["data"]["meta"]["page"]["total_results"] == 1, found
    assert requests.post(api + "/v1/put_doc", data="{not json", timeout=30).status_code == 400
    wait_until(lambda: metric(node, "norvask_index_lag_documents", schema=schema) is not None,
               watch=watch, what="the index check of the schema")

    families, series = exposition(node.metrics().text)
    dashboard = dashboard_queries()
    problems = unknown_names_and_labels(dashboard + alert_queries(), series)
    assert not problems, "\n".join(problems)

    # Every metric of the node's own has a place on the dashboard.
    shown = {family_of(name, families) for _, q in dashboard for name, _ in q.selectors}
    missing = {f for f in families if f.startswith("norvask_")} - shown
    assert not missing, f"not on the dashboard: {sorted(missing)}"


# --- the metrics port under a flood of connections --------------------------------------------

# Connections the node's exporter keeps open at once.
EXPORTER_CAP = 64


def connect(port: int) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.setblocking(False)
    return sock


def closed_by_server(sock: socket.socket) -> bool:
    """Whether the server has closed sock (end of stream or reset); never waits."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def test_a_scrape_gets_through_a_flood_of_idle_and_slow_connections(net):
    node = net.add_node(index_mode="off")
    net.start(node)
    wait_until(lambda: node.metrics().ok, watch=[node], what="the metrics port")

    # More idle connections than the exporter keeps, then a few sending a head byte by byte.
    held = []
    try:
        for _ in range(EXPORTER_CAP + 16 + 4):
            held.append(connect(node.prom_port))
        slow = held[-4:]
        head = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        for i in range(8):
            for sock in slow:
                sock.sendall(head[i:i + 1])
            time.sleep(0.05)

        scrape = requests.get(node.metrics_url, timeout=10)
        assert scrape.status_code == 200
        assert "\nnorvask_build_info{" in scrape.text, scrape.text[:500]
        # The cap held: the scrape's connection and at most EXPORTER_CAP - 1 of these were open.
        wait_until(lambda: sum(map(closed_by_server, held)) >= len(held) + 1 - EXPORTER_CAP,
                   watch=[node], what="the server to close the connections beyond its cap",
                   timeout=10)
        assert closed_by_server(held[0])
    finally:
        for sock in held:
            sock.close()
