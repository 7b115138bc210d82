"""A Tendermint node driven over its JSON-RPC interface: a chain of its own, or one validator or
full node of a chain that several share (see LocalNet.add_validators)."""

import base64
import hashlib
import json
import os
import re
import signal
import subprocess
from pathlib import Path

import requests

from .process import Process
from .util import free_port, wait_until


# The consensus engines the node runs beside, by the name NORVASK_ENGINE takes: each is a binary
# of the tools folder. CometBFT 0.34 is the maintained line of Tendermint 0.34, with the same
# command line, configuration, ABCI and RPC.
ENGINES = ("tendermint", "cometbft")


def engine() -> str:
    """NORVASK_ENGINE: "tendermint" (the default) or "cometbft"."""
    name = os.environ.get("NORVASK_ENGINE") or "tendermint"
    if name not in ENGINES:
        raise ValueError(f'NORVASK_ENGINE is "{name}"; it takes one of {", ".join(ENGINES)}')
    return name


def tendermint_binary(name: str | None = None) -> Path:
    """The binary of the engine `name` in the tools folder that scripts/setup fills; without a
    name, TENDERMINT_BIN, else the binary of the engine NORVASK_ENGINE names."""
    if name is None:
        if os.environ.get("TENDERMINT_BIN"):
            return Path(os.environ["TENDERMINT_BIN"])
        name = engine()
    elif name not in ENGINES:
        raise ValueError(f'no engine "{name}"; there are {", ".join(ENGINES)}')
    tools = os.environ.get("NORVASK_TOOLS")
    if not tools:
        tools = "/opt/norvask-tools" if os.geteuid() == 0 else \
            os.path.expanduser("~/.cache/norvask-tools")
    return Path(tools) / "bin" / name


_STARTED = "Started node"

# Tendermint exits with status 0 on SIGTERM once its handler is installed; before that the
# signal's default action ends it. Neither is a fault of the chain under test.
CLEAN_EXIT = (0, -signal.SIGTERM)


class RPCError(Exception):
    """A JSON-RPC error answer: code, message, data."""

    def __init__(self, error: dict):
        super().__init__(f"{error.get('code')} {error.get('message')}: {error.get('data', '')}")
        self.error = error


def _uri_param(value) -> str:
    # URI form of a JSON-RPC parameter: strings JSON-quoted, bytes as 0x-hex, numbers bare.
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (bytes, bytearray)):
        return "0x" + bytes(value).hex()
    return json.dumps(value)


def set_toml_keys(text: str, values: dict) -> str:
    """Replaces the values of existing keys in TOML text.

    values maps (table, key) to the new value's TOML literal; table "" is the top level.
    Every key must already be present, so a misspelt key fails loudly.
    """
    pending = dict(values)
    table = ""
    lines = text.splitlines(keepends=True)
    for i, line in enumerate(lines):
        header = re.match(r"\s*\[([^\]]+)\]\s*$", line)
        if header:
            table = header.group(1).strip()
            continue
        kv = re.match(r"(\s*)([A-Za-z0-9_\-]+)\s*=", line)
        if kv and (table, kv.group(2)) in pending:
            lines[i] = f"{kv.group(1)}{kv.group(2)} = {pending.pop((table, kv.group(2)))}\n"
    if pending:
        raise KeyError(f"keys not found in config.toml: {sorted(pending)}")
    return "".join(lines)


class TendermintNode(Process):
    """One Tendermint validator under its own home folder.

    proxy_app is the application's ABCI address (or a built-in app name such as "kvstore"),
    abci its transport ("socket" or "grpc"). Blocks come about every timeout_commit, empty
    ones included, so heights move without transactions.
    """

    def __init__(self, home: Path, *, proxy_app: str, abci: str = "socket",
                 timeout_commit: str = "100ms", skip_timeout_commit: bool = False,
                 binary: Path | None = None, name: str = "tendermint"):
        home = Path(home)
        super().__init__(name, home)
        self.home = home
        self.binary = Path(binary) if binary else tendermint_binary()
        self.proxy_app = proxy_app
        self.abci = abci
        self.timeout_commit = timeout_commit
        self.skip_timeout_commit = skip_timeout_commit
        self.rpc_port = free_port()
        self.p2p_port = free_port()
        self.rpc_url = f"http://127.0.0.1:{self.rpc_port}"
        self.argv = [str(self.binary), "node", "--home", str(home)]
        # Further config.toml values for init(): {(table, key): TOML literal}.
        self.config_overrides: dict[tuple[str, str], str] = {}

    def init(self):
        """tendermint init, then a configuration for a fast, private, single-node chain."""
        if not self.binary.exists():
            raise FileNotFoundError(f"{engine()} binary not found at {self.binary}; "
                                    "run scripts/setup or set TENDERMINT_BIN")
        subprocess.run([str(self.binary), "init", "--home", str(self.home)], check=True,
                       capture_output=True, timeout=60)
        config = self.home / "config" / "config.toml"
        q = json.dumps
        config.write_text(set_toml_keys(config.read_text(), {
            ("", "proxy_app"): q(self.proxy_app),
            ("", "abci"): q(self.abci),
            ("", "moniker"): q(self.name),
            ("rpc", "laddr"): q(f"tcp://127.0.0.1:{self.rpc_port}"),
            ("p2p", "laddr"): q(f"tcp://127.0.0.1:{self.p2p_port}"),
            ("p2p", "pex"): "false",
            ("p2p", "addr_book_strict"): "false",
            ("consensus", "timeout_commit"): q(self.timeout_commit),
            ("consensus", "skip_timeout_commit"): "true" if self.skip_timeout_commit else "false",
            ("consensus", "create_empty_blocks"): "true",
            ("instrumentation", "prometheus"): "false",
            **self.config_overrides,
        }))
        # Each block's time is at least the previous one's plus time_iota_ms (1 s by default),
        # which would push block times ahead of the clock at several blocks a second.
        genesis_path = self.home / "config" / "genesis.json"
        genesis = json.loads(genesis_path.read_text())
        genesis["consensus_params"]["block"]["time_iota_ms"] = "10"
        genesis_path.write_text(json.dumps(genesis, indent=2))
        return self

    # --- keys, genesis and peers (after init) ---

    @property
    def genesis_path(self) -> Path:
        return self.home / "config" / "genesis.json"

    def validator_key(self) -> dict:
        """The consensus key of priv_validator_key.json: {"address": upper-case hex,
        "pub_key": {"type": "tendermint/PubKeyEd25519", "value": base64}}."""
        key = json.loads((self.home / "config" / "priv_validator_key.json").read_text())
        return {"address": key["address"], "pub_key": key["pub_key"]}

    def node_id(self) -> str:
        """The P2P node id: the first 20 bytes of the SHA-256 digest of the node key's public
        half, in lower-case hex."""
        key = json.loads((self.home / "config" / "node_key.json").read_text())
        secret = base64.b64decode(key["priv_key"]["value"])  # seed, then the public key
        return hashlib.sha256(secret[32:]).digest()[:20].hex()

    @property
    def p2p_address(self) -> str:
        return f"{self.node_id()}@127.0.0.1:{self.p2p_port}"

    def set_config(self, values: dict):
        """Replaces values of config.toml: {(table, key): TOML literal}."""
        config = self.home / "config" / "config.toml"
        config.write_text(set_toml_keys(config.read_text(), values))

    def set_persistent_peers(self, peers):
        self.set_config({("p2p", "persistent_peers"):
                         json.dumps(",".join(p.p2p_address for p in peers))})

    def start(self, argv=None):
        self._started_before = self.stdout().count(_STARTED)
        return super().start(argv)

    def stop(self, sig=signal.SIGTERM, *, expect=CLEAN_EXIT, timeout: float = 20.0):
        return super().stop(sig, expect=expect, timeout=timeout)

    # --- RPC ---

    def rpc(self, method: str, **params):
        """GET form of a JSON-RPC call; returns result or raises RPCError."""
        query = {k: _uri_param(v) for k, v in params.items()}
        answer = requests.get(f"{self.rpc_url}/{method}", params=query, timeout=10).json()
        if "error" in answer:
            raise RPCError(answer["error"])
        return answer["result"]

    def status(self) -> dict:
        return self.rpc("status")

    def height(self) -> int:
        return int(self.status()["sync_info"]["latest_block_height"])

    def abci_info(self) -> dict:
        """The application's Info answer (result.response): data, version, app_version,
        last_block_height (a string), last_block_app_hash; zero fields are left out."""
        return self.rpc("abci_info")["response"]

    # --- waiting ---

    def wait_for_ready(self, timeout: float = 30.0, watch=()):
        """Tendermint answers RPC only after its handshake with the application. It installs
        its signal handler just after logging that the node started; wait for that line too,
        so that a stop right after readiness is a clean stop."""
        wait_until(lambda: self.stdout().count(_STARTED) > self._started_before and self.status(),
                   timeout=timeout, watch=[self, *self.watch_also, *watch],
                   what=f"{self.name} RPC at {self.rpc_url}")
        return self

    def validators(self, height: int | None = None) -> dict:
        """{address: voting power} of the validator set at height (the latest by default)."""
        params = {"per_page": 100}
        if height is not None:
            params["height"] = height
        found = self.rpc("validators", **params)["validators"]
        return {v["address"]: int(v["voting_power"]) for v in found}

    def block(self, height: int) -> dict:
        return self.rpc("block", height=height)["block"]

    def wait_for_height(self, height: int, timeout: float = 30.0, watch=()) -> int:
        def reached():
            h = self.height()
            return (h,) if h >= height else None
        return wait_until(reached, timeout=timeout, watch=[self, *self.watch_also, *watch],
                          what=f"{self.name} to reach height {height}")[0]
