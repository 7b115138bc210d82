"""Four validators of one hashed chain, each node under another locale and time zone, take the same
hostile transactions: letters whose case the host's C library or Unicode version decides
differently, envelope keys matched without regard to case, numbers beyond 64 bits, ids at and past
the index's bounds, deep and wide documents, two schemas of one name in one block. Every validator
must answer every transaction alike, agree on the app hash at every height and keep the chain
going, and the answers must be the ledger's rules."""

import base64
import subprocess
import sys
from pathlib import Path

import pytest
import requests

from framework import LocalNet, RPCError
from framework.chain import (broadcast_commit, broadcast_sync, committed, compact, envelope, info,
                             schema_tx)
from framework.statesync import hashed_chain
from framework.util import wait_until

TURKISH = "tr_TR.UTF-8"

# Variables of the host that decide locale and time; each node starts without any of them and
# then gets those of its environment.
HOST_VARIABLES = ("LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_COLLATE", "LC_NUMERIC", "LC_TIME",
                  "LC_MESSAGES", "LC_MONETARY", "TZ", "LOCPATH")


def environments(empty_locales) -> dict[str, dict[str, str]]:
    """The environment of each validator, by a name for failure reports."""
    return {
        "no locale variables": {},
        "LC_ALL=C": {"LC_ALL": "C"},
        "Turkish, UTC+14": {"LC_ALL": TURKISH, "TZ": "Pacific/Kiritimati"},
        # An empty locale folder: a C library that builds C.UTF-8 in still gives it, any other
        # falls back to C.
        "C.UTF-8 from an empty LOCPATH, UTC-10": {"LOCPATH": str(empty_locales),
                                                  "LC_ALL": "C.UTF-8", "TZ": "America/Adak"},
    }


@pytest.fixture
def net(request, folder):
    """A LocalNet without Elasticsearch: every node here runs with index mode off."""
    local = LocalNet(folder, None)
    yield local
    try:
        local.stop_all()
    except Exception:
        request.node.keep_folder = True
        raise


def locale_loads(env: dict[str, str]) -> bool:
    """Whether a process with env's locale variables gets the locale they name."""
    probe = "import locale; locale.setlocale(locale.LC_ALL, '')"
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True)
    return done.returncode == 0


def environ_of(process) -> dict[str, str]:
    raw = Path(f"/proc/{process.popen.pid}/environ").read_bytes()
    return dict(item.split("=", 1) for item in raw.decode(errors="replace").split("\0") if item)


# --- the transactions ---

def record(name, *fields):
    return {"type": "record", "name": name, "fields": list(fields)}


ID = {"name": "id", "type": "string", "primary": True}
PLAIN = record("r", ID)

NUMS = record("nums", ID, {"name": "d", "type": "double", "default": 0},
              {"name": "f", "type": "float", "default": 0},
              {"name": "l", "type": "long", "default": 0},
              {"name": "key", "type": "long", "default": 0},
              {"name": "ds", "type": {"type": "array", "items": "double"}, "default": []})
BLOBS = record("blobs", {"name": "k", "type": "bytes", "primary": True})
# A record that may hold itself: its documents nest as deep as the sender likes.
TREE = record("tree", ID, {"name": "t", "type": ["null", record(
    "node", {"name": "c", "type": ["null", "node"], "default": None})], "default": None})


def nested_arrays(levels: int):
    """A schema with one field of `levels` arrays around a long."""
    items = "long"
    for _ in range(levels):
        items = {"type": "array", "items": items}
    return record("deep", ID, {"name": "a", "type": items, "default": []})


def wide(fields: int):
    return record("wide", {"name": "f0", "type": "long", "primary": True},
                  *({"name": f"f{i}", "type": "long"} for i in range(1, fields)))


def raw_doc(schema: str, text: str) -> bytes:
    """A document given as exact JSON text (numbers Python's JSON cannot write, odd keys)."""
    return envelope("doc", f'{{"schema_name":{compact(schema)},"doc_data":{text}}}')


def tree_doc(doc_id: str, levels: int) -> bytes:
    value = "null"
    for _ in range(levels):
        value = f'{{"node":{{"c":{value}}}}}'
    return raw_doc("tree", f'{{"id":{compact(doc_id)},"t":{value}}}')


OK, REFUSED = 0, 400

# (what, transaction, expected code), sent in this order, one block each. The expected codes are
# the ledger's rules under the node's own Unicode 15.0.0 case table, whatever the host's.
SETUP = [
    ("schema nums", schema_tx("nums", NUMS), OK),
    ("schema blobs", schema_tx("blobs", BLOBS), OK),
    ("schema tree", schema_tx("tree", TREE), OK),
]

NAMES = [
    # Georgian Mtavruli became upper case (with Mkhedruli lower-case forms) in Unicode 11.
    ("\u1c90\u1c91", REFUSED), ("\u10d0\u10d1", OK),
    ("\u0130stanbul", REFUSED), ("istanbul", OK), ("\u0131i", OK),
    ("\u01c5", REFUSED), ("\u01c6", OK),  # title case dz, and its lower case
    ("\ua7c0\u2c64", REFUSED), ("\ua7c1", OK),  # Old Polish O: Unicode 14
    ("\U00010400", REFUSED), ("\U00010428", OK),  # Deseret, beyond the BMP
    ("stra\u00dfe", OK), ("STRASSE", REFUSED), ("\u1e9e", REFUSED),
    ("\u212a", REFUSED), ("\u2126", REFUSED),  # Kelvin and Ohm signs
    ("\u216b", REFUSED), ("\u24d0", OK),  # Roman numeral twelve, circled a: letters by case only
    # Capital ramshorn is Unicode 16: unassigned for this node, so not upper case.
    ("\ua7cb", OK),
    ("\u00e9" * 127 + "a", OK), ("\u00e9" * 128, REFUSED),  # 255 and 256 bytes
]

NUMBERS = [
    ('{"id":"d20","d":100000000000000000000}', OK),
    ('{"id":"l20","l":100000000000000000000}', REFUSED),
    ('{"id":"dinf","d":1e400}', REFUSED),
    ('{"id":"dneg","d":-18446744073709551616}', OK),
    ('{"id":"lneg","l":-18446744073709551616}', REFUSED),
    ('{"id":"lmax","l":9223372036854775807}', OK),
    ('{"id":"lpast","l":9223372036854775808}', REFUSED),
    ('{"id":"frac","d":0.1,"f":3.14159,"ds":[1.5e-7,-2.5,123456.789,1e300]}', OK),
    ('{"id":"f20","f":100000000000000000000}', OK),
]

KEYS = [
    ("\u017fchema_name with a long s",
     envelope("schema", f'{{"\u017fchema_name":"longs","data":{compact(PLAIN)}}}'), OK),
    ("SCHEMA_NAME and Doc_Data",
     envelope("doc", '{"SCHEMA_NAME":"nums","Doc_Data":{"id":"upper"}}'), OK),
    ("TYPE, Creator, BODY",
     b'{"TYPE":"doc","Creator":"alice","BODY":{"schema_name":"nums","doc_data":{"id":"env"}}}',
     OK),
    # The last member that matches a field feeds it: here a schema that does not exist.
    ("schema_name then \u017fchema_name",
     envelope("doc", '{"schema_name":"nums","\u017fchema_name":"nosuch","doc_data":{"id":"x"}}'),
     REFUSED),
    # A document's fields match exactly.
    ("\u212aey (Kelvin sign) as a document field", raw_doc("nums", '{"id":"kelvin","\u212aey":1}'),
     REFUSED),
    ("KEY as a document field", raw_doc("nums", '{"id":"KEY","KEY":1}'), REFUSED),
    ("a number beyond 64 bits in the envelope",
     b'{"type":"doc","creator":"alice","n":-18446744073709551616,"body":'
     b'{"schema_name":"nums","doc_data":{"id":"n"}}}', REFUSED),
]

IDS = [
    ("512-byte id", raw_doc("nums", compact({"id": "x" * 512})), OK),
    ("513-byte id", raw_doc("nums", compact({"id": "\u00e9" * 256 + "a"})), REFUSED),
    ("bytes id of valid UTF-8", raw_doc("blobs", compact({"k": "\u00c3\u00a9"})), OK),
    ("bytes id not valid UTF-8", raw_doc("blobs", compact({"k": "a\u00ff"})), REFUSED),
]

SHAPES = [
    ("document 60 levels deep", tree_doc("t60", 60), OK),
    ("document 63 levels deep", tree_doc("t63", 63), OK),
    ("document 64 levels deep", tree_doc("t64", 64), REFUSED),
    # Past what the envelope's parser takes at all: no service to ask.
    ("document 3000 levels deep", tree_doc("t3000", 3000), 501),
    ("schema of 120 nested arrays", schema_tx("deep120", nested_arrays(120)), OK),
    ("schema of 130 nested arrays", schema_tx("deep130", nested_arrays(130)), REFUSED),
    ("schema of 996 fields", schema_tx("wide996", wide(996)), OK),
    ("schema of 997 fields", schema_tx("wide997", wide(997)), REFUSED),
    ("document of 996 fields", raw_doc("wide996", compact({f"f{i}": i for i in range(996)})), OK),
    ("document of 20000 array items",
     raw_doc("nums", compact({"id": "many", "ds": [i + 0.25 for i in range(20000)]})), OK),
]


def table() -> list[tuple[str, bytes, int]]:
    rows = list(SETUP)
    rows += [(f"schema name {n!r}", schema_tx(n, PLAIN), code) for n, code in NAMES]
    rows += [(f"document {text}", raw_doc("nums", text), code) for text, code in NUMBERS]
    return rows + KEYS + IDS + SHAPES


# --- what each validator answers ---

def rpc_post(tm, method: str, **params):
    """A JSON-RPC call by POST: transactions too long for a URL."""
    answer = requests.post(tm.rpc_url + "/", timeout=30, json={
        "jsonrpc": "2.0", "id": 0, "method": method, "params": params}).json()
    if "error" in answer:
        raise RPCError(answer["error"])
    return answer["result"]


def code_of(answer: dict) -> int:
    return answer.get("code", 0)


def delivered_codes(tm, height: int) -> list[int]:
    return [code_of(r) for r in tm.rpc("block_results", height=height)["txs_results"] or []]


def app_hashes(tm, last: int) -> dict[int, str]:
    """Height to the app hash after that block, for heights 1 .. last - 1."""
    hashes = {}
    for low in range(2, last + 1, 20):
        metas = tm.rpc("blockchain", minHeight=low, maxHeight=min(low + 19, last))["block_metas"]
        for meta in metas:
            header = meta["header"]
            hashes[int(header["height"]) - 1] = header["app_hash"]
    return hashes


def send_to_every_mempool(tms, *txs: bytes):
    """The txs into every validator's mempool right after a new block, so that whichever
    validator proposes next puts all of them in that block."""
    height = tms[0].height()
    wait_until(lambda: tms[0].height() > height, interval=0.005, watch=tms, what="a new block")
    for tm in tms:
        for tx in txs:
            try:
                assert code_of(broadcast_sync(tm, tx)[0]) == 0
            except RPCError as exc:  # gossip got there first
                assert "tx already exists in cache" in str(exc), exc


def counters(tm) -> dict:
    """The node's Info counters, without the schemas' last update times: those are each node's
    own clock readings at its Commit."""
    state = info(tm)
    for schema in state.get("schema_state", {}).values():
        schema.pop("last_update_time", None)
    return state


def same_counters(tms) -> list[dict]:
    """Every validator's Info counters, read while all four stand at one height."""
    def read():
        found = [counters(tm) for tm in tms]
        return found if len({c["height"] for c in found}) == 1 else None
    return wait_until(read, watch=tms, what="the validators' Info at one height")


def test_validators_in_different_host_environments_agree(net, folder):
    empty_locales = folder / "no-locales"
    empty_locales.mkdir()
    envs = environments(empty_locales)
    assert locale_loads(envs["Turkish, UTC+14"]), (
        f"the {TURKISH} locale is not installed; scripts/setup generates it")
    nodes = hashed_chain(net, 4, index_mode="off")
    for node, extra in zip(nodes, envs.values()):
        node.env = {k: v for k, v in node.env.items() if k not in HOST_VARIABLES} | extra
    net.start_all(nodes)
    for node, extra in zip(nodes, envs.values()):
        environ = environ_of(node)
        assert {k: environ.get(k) for k in HOST_VARIABLES} == {
            k: extra.get(k) for k in HOST_VARIABLES}, node.name
    tms = [n.tendermint for n in nodes]
    tms[0].wait_for_height(2, watch=nodes)

    # Each row goes in through another validator, so that every one's CheckTx admits some.
    rows = table()
    answers = {}
    for i, (what, tx, _) in enumerate(rows):
        result = broadcast_commit(tms[i % 4], tx)
        answers[what] = (code_of(result["check_tx"]) or code_of(result["deliver_tx"]),
                         int(result["height"]))

    # Two creations of one name in one block: CheckTx sees only the committed store.
    twice = [schema_tx("twice", PLAIN), schema_tx("twice", NUMS)]
    send_to_every_mempool(tms, *twice)
    found = [committed(tms[0], tx, watch=nodes) for tx in twice]
    assert found[0]["height"] == found[1]["height"]
    for what, f in zip(["first schema twice", "second schema twice"], found):
        answers[what] = (code_of(f["tx_result"]), int(f["height"]))

    expected = {what: code for what, _, code in rows}
    expected |= {"first schema twice": OK, "second schema twice": REFUSED}
    got = {what: code for what, (code, _) in answers.items()}
    assert got == expected, {w: (got[w], expected[w]) for w in expected if got[w] != expected[w]}

    # No halt: every validator goes on past the last transaction's block.
    last = max(h for _, h in answers.values())
    for tm in tms:
        tm.wait_for_height(last + 4, timeout=60, watch=nodes)

    names = list(envs)
    for h in range(1, last + 4):
        codes = [delivered_codes(tm, h) for tm in tms]
        assert all(c == codes[0] for c in codes), (h, dict(zip(names, codes)))
    hashes = [app_hashes(tm, last + 4) for tm in tms]
    for h in range(1, last + 3):
        at = [hs[h] for hs in hashes]
        assert at[0] != "" and all(a == at[0] for a in at), (h, dict(zip(names, at)))

    # CheckTx of every row on every validator, now against one committed store.
    for what, tx, _ in rows:
        checks = [code_of(rpc_post(tm, "check_tx", tx=base64.b64encode(tx).decode()))
                  for tm in tms]
        assert all(c == checks[0] for c in checks), (what, dict(zip(names, checks)))

    found = same_counters(tms)
    assert found[0]["tx"] > 0 and all(c == found[0] for c in found), dict(zip(names, found))
