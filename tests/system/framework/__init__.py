"""Harness for system tests: real node, real Tendermint, real Elasticsearch.

Every process runs in a fresh folder, readiness is polled, a process that dies while the test
waits on it fails the test at once with the tail of its logs, and every process still running at
the end of a test is stopped and checked for a clean exit.
"""

from .admin import AdminKey, admin_binary
from .elasticsearch import Elasticsearch
from .localnet import LocalNet
from .norvask import NorvaskNode, node_binary, node_config
from .process import Process, ProcessError
from .tendermint import RPCError, TendermintNode, tendermint_binary
from .util import REPO_ROOT, dump_toml, free_port, wait_for_port, wait_until

__all__ = [
    "AdminKey",
    "admin_binary",
    "Elasticsearch",
    "LocalNet",
    "NorvaskNode",
    "Process",
    "ProcessError",
    "REPO_ROOT",
    "RPCError",
    "TendermintNode",
    "dump_toml",
    "free_port",
    "node_binary",
    "tendermint_binary",
    "node_config",
    "wait_for_port",
    "wait_until",
]
