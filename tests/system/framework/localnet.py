"""The processes of one test: norvask nodes, each with its Tendermint validator."""

import signal
from pathlib import Path

from .norvask import NorvaskNode
from .process import ProcessError
from .tendermint import TendermintNode


class LocalNet:
    """Owns every process of one test under one folder and stops them all at the end.

    Layout: <folder>/<node>/ holds the node's configuration, log and store, and
    <folder>/<node>/tendermint/ the home of its Tendermint.
    """

    def __init__(self, folder: Path, es_url: str | None):
        self.folder = Path(folder)
        self.es_url = es_url
        self.nodes: list[NorvaskNode] = []

    def add_node(self, name: str | None = None, *, transport: str = "grpc",
                 **node_args) -> NorvaskNode:
        """A node (not started) with a Tendermint wired to it, reachable as node.tendermint."""
        name = name or f"node{len(self.nodes)}"
        node = NorvaskNode(self.folder / name, name=name, transport=transport,
                           es_hosts=[self.es_url] if self.es_url else [], **node_args)
        tm = TendermintNode(node.datadir / "tendermint", proxy_app=node.abci_addr,
                            abci=transport, name=f"{name}-tendermint")
        tm.watch_also = [node]
        node.config["tendermint"]["tendermint_addr"] = tm.rpc_url
        node.tendermint = tm
        self.nodes.append(node)
        return node

    def start(self, node: NorvaskNode, timeout: float = 30.0):
        """Starts the node, then its Tendermint, and waits until Tendermint's RPC answers,
        which is after its ABCI handshake with the node. The node goes first: Tendermint
        retries a failed ABCI dial only every 3 s."""
        tm = node.tendermint
        node.start()
        if not (tm.home / "config" / "genesis.json").exists():
            tm.init()  # while the node starts
        node.wait_for_ready(timeout)
        tm.start()
        tm.wait_for_ready(timeout)
        return node

    def start_node(self, transport: str = "grpc", **node_args) -> NorvaskNode:
        return self.start(self.add_node(transport=transport, **node_args))

    def stop(self, node: NorvaskNode, sig=signal.SIGTERM):
        """Tendermint first (else it dials on and logs errors), then the node, which must exit
        with status 0."""
        node.tendermint.stop(signal.SIGTERM)
        node.stop(sig, expect=0)

    def stop_all(self):
        errors = []
        for node in self.nodes:
            for proc in (node.tendermint, node):
                try:
                    proc.stop(signal.SIGTERM)
                except ProcessError as exc:
                    errors.append(exc)
        if errors:
            raise ProcessError("\n".join(str(e) for e in errors))

    def log_report(self, lines: int = 80) -> str:
        return "\n".join(p.log_tail(lines) for n in self.nodes for p in (n, n.tendermint)
                         if p.popen is not None)
