"""The processes of one test: norvask nodes, each with its Tendermint, alone or as the members
of one chain."""

import json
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

    def add_validators(self, count: int, *, power: int = 10, transport: str = "grpc",
                       index_all: bool = False, timeout_commit: str | None = None,
                       **node_args) -> list[NorvaskNode]:
        """count nodes (not started) whose Tendermints form one chain: one genesis names each of
        them a validator of the given power, and each Tendermint has all the others as
        persistent peers. Only the first node indexes into Elasticsearch unless index_all."""
        nodes = []
        for i in range(count):
            args = dict(node_args)
            if i > 0 and not index_all:
                args["index_mode"] = "off"
            nodes.append(self.add_node(transport=transport, **args))
        for node in nodes:
            if timeout_commit is not None:
                node.tendermint.timeout_commit = timeout_commit
            self._init_member(node.tendermint)
        genesis = json.loads(nodes[0].tendermint.genesis_path.read_text())
        genesis["validators"] = [
            {**n.tendermint.validator_key(), "power": str(power), "name": n.name} for n in nodes]
        for node in nodes:
            node.tendermint.genesis_path.write_text(json.dumps(genesis, indent=2))
            node.tendermint.set_persistent_peers(
                [n.tendermint for n in nodes if n is not node])
        return nodes

    def add_full_node(self, members: list[NorvaskNode], *, transport: str = "grpc",
                      index_mode: str = "off", **node_args) -> NorvaskNode:
        """A node (not started) whose Tendermint joins the chain of members, not as a validator:
        their genesis, and all of them as persistent peers."""
        node = self.add_node(transport=transport, index_mode=index_mode, **node_args)
        self._init_member(node.tendermint)
        node.tendermint.genesis_path.write_text(members[0].tendermint.genesis_path.read_text())
        node.tendermint.set_persistent_peers([m.tendermint for m in members])
        return node

    @staticmethod
    def _init_member(tm: TendermintNode):
        # Several validators on one address, each round's proposer possibly down: peers on one
        # IP must be allowed, and a missing proposal must not stall a round for long.
        tm.config_overrides.update({
            ("p2p", "allow_duplicate_ip"): "true",
            ("consensus", "timeout_propose"): '"1s"',
            ("consensus", "timeout_prevote"): '"300ms"',
            ("consensus", "timeout_precommit"): '"300ms"',
        })
        tm.init()

    def start_all(self, nodes: list[NorvaskNode], timeout: float = 60.0):
        """Starts the nodes, then their Tendermints, and waits until every Tendermint's RPC
        answers (each has then finished its handshake with its node)."""
        for node in nodes:
            node.start()
        for node in nodes:
            node.wait_for_ready(timeout)
        for node in nodes:
            node.tendermint.start()
        for node in nodes:
            node.tendermint.wait_for_ready(timeout)
        return nodes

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
