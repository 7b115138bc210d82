"""The norvask node: its configuration file, start, readiness and log."""

import os
from pathlib import Path

import requests

from .process import Process
from .util import REPO_ROOT, dump_toml, free_port, wait_for_port


def node_binary() -> Path:
    """NORVASK_BIN, else build/norvask of this source tree."""
    return Path(os.environ.get("NORVASK_BIN") or REPO_ROOT / "build" / "norvask")


def node_config(datadir: Path, *, abci_port: int, api_port: int, prom_port: int,
                tendermint_addr: str, es_hosts, transport: str = "grpc",
                log_level: str = "info", index_mode: str = "es") -> dict:
    """A complete configuration ({table: {key: value}}) keeping every path inside datadir and
    every address on loopback."""
    datadir = Path(datadir)
    return {
        "app": {
            "api_server_addr": f"127.0.0.1:{api_port}",
            "db_path": str(datadir / "data"),
            "index_mode": index_mode,
            "log_level": log_level,
            "log_path": str(datadir / "app.log"),
            "prom_addr": f"127.0.0.1:{prom_port}",
            "public_log_path": str(datadir / "public.log"),
        },
        "es": {
            "enable_gzip": False,
            "hosts": list(es_hosts),
            "retry_interval": 100,
            "retry_times": 1,
            "show_info_log": False,
            "show_trace_log": False,
            "time_out": 10000,
        },
        "tendermint": {
            "app_addr": f"tcp://127.0.0.1:{abci_port}",
            "app_transport": transport,
            "tendermint_addr": tendermint_addr,
        },
    }


class NorvaskNode(Process):
    """One norvask node with its own folder, configuration file and free ports.

    config is the {table: {key: value}} record written to config_path at every start; change it
    before start() to run with other settings. HOME is the node's folder, so a $HOME in the
    configuration never reaches the real home.
    """

    def __init__(self, datadir: Path, *, es_hosts, tendermint_addr: str = "",
                 transport: str = "grpc", log_level: str = "info", index_mode: str = "es",
                 binary: Path | None = None, name: str = "norvask"):
        datadir = Path(datadir)
        super().__init__(name, datadir, env={**os.environ, "HOME": str(datadir)})
        self.datadir = datadir
        self.binary = Path(binary) if binary else node_binary()
        self.abci_port = free_port()
        self.api_port = free_port()
        self.prom_port = free_port()
        self.config_path = datadir / "config.toml"
        self.config = node_config(datadir, abci_port=self.abci_port, api_port=self.api_port,
                                  prom_port=self.prom_port, tendermint_addr=tendermint_addr,
                                  es_hosts=es_hosts, transport=transport, log_level=log_level,
                                  index_mode=index_mode)

    @property
    def abci_addr(self) -> str:
        return self.config["tendermint"]["app_addr"]

    @property
    def transport(self) -> str:
        return self.config["tendermint"]["app_transport"]

    @property
    def log_path(self) -> Path:
        return Path(self.config["app"]["log_path"])

    @property
    def api_url(self) -> str:
        return f"http://127.0.0.1:{self.api_port}"

    @property
    def metrics_url(self) -> str:
        return f"http://127.0.0.1:{self.prom_port}/metrics"

    def log_files(self):
        return [self.log_path]

    def read_log(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def start(self, extra_args=()):
        if not self.binary.exists():
            raise FileNotFoundError(f"node binary not found at {self.binary}; build it with "
                                    "scripts/build or set NORVASK_BIN")
        self.config_path.write_text(dump_toml(self.config))
        return super().start([str(self.binary), "-config", str(self.config_path), *extra_args])

    def wait_for_ready(self, timeout: float = 30.0):
        """Ready once the ABCI listener accepts connections, the last step before serving."""
        wait_for_port(self.abci_port, timeout=timeout, watch=[self, *self.watch_also])
        return self

    def api_answers(self) -> bool:
        """Whether the HTTP API answers at all: it listens once start-up has passed the ABCI
        server."""
        try:
            requests.get(self.api_url + "/", timeout=2)
            return True
        except requests.ConnectionError:
            return False

    def metrics(self) -> requests.Response:
        return requests.get(self.metrics_url, timeout=10)

    def gauge(self, name: str) -> float | None:
        """The value of one metric without labels, None while it has none."""
        for line in self.metrics().text.splitlines():
            if line.startswith(name + " ") or line.startswith(name + "{} "):
                return float(line.rsplit(" ", 1)[1])
        return None

    def wait_indexed(self, timeout: float = 30.0):
        """Waits until the search index holds everything the node had committed when called:
        its indexer writes after Commit, off the consensus path."""
        from .util import wait_until
        target = wait_until(lambda: self.gauge("norvask_index_committed_height"),
                            timeout=timeout, watch=[self], what="the committed height")
        wait_until(lambda: (self.gauge("norvask_index_indexed_height") or 0) >= target,
                   timeout=timeout, watch=[self],
                   what=f"the index to reach height {target:.0f}")
