"""Small helpers shared by the harness: ports, polling, TOML output."""

import json
import random
import socket
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[3]

# How often a wait re-checks its condition.
POLL_INTERVAL = 0.05

# Ports are drawn below the kernel's ephemeral range (32768 and up on Linux), so an outgoing
# connection cannot take a port between our check and the process binding it; the block of
# Tendermint's and the node's default ports is left alone.
_PORT_RANGE = (20000, 32000)
_DEFAULT_PORTS = range(26650, 26670)
_handed_out: set[int] = set()


def free_port() -> int:
    """A TCP port that nothing listens on (on any address), never the same twice per session."""
    rng = random.Random()
    for _ in range(1000):
        port = rng.randrange(*_PORT_RANGE)
        if port in _handed_out or port in _DEFAULT_PORTS:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    raise RuntimeError("no free TCP port found")


def wait_until(predicate, *, timeout=30.0, watch=(), what=None, interval=POLL_INTERVAL):
    """Polls predicate until it returns a true value and returns that value.

    Every process in watch that should be running is checked before each poll: if one has exited,
    ProcessError is raised at once with the tail of its logs, instead of waiting out the timeout. Connection errors and
    malformed answers raised by predicate count as "not yet".
    """
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        for proc in watch:
            if proc.expected_running:
                proc.check_alive()
        try:
            value = predicate()
            if value:
                return value
        except (OSError, ValueError, KeyError, LookupError) as exc:
            # requests' exceptions derive from OSError (IOError); JSON decoding errors from
            # ValueError.
            last_error = exc
        if time.monotonic() >= deadline:
            msg = f"timed out after {timeout}s waiting for {what or predicate}"
            if last_error is not None:
                msg += f" (last error: {last_error!r})"
            for proc in watch:
                msg += "\n" + proc.log_tail()
            raise TimeoutError(msg)
        time.sleep(interval)


def port_open(port: int, host: str = "127.0.0.1") -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        return s.connect_ex((host, port)) == 0


def wait_for_port(port: int, *, timeout=30.0, watch=(), host="127.0.0.1"):
    wait_until(lambda: port_open(port, host), timeout=timeout, watch=watch,
               what=f"{host}:{port} to accept connections")


def _toml_value(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        # JSON's string escapes are a subset of TOML's basic-string escapes.
        return json.dumps(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    raise TypeError(f"no TOML form for {value!r}")


def dump_toml(tables: dict) -> str:
    """TOML text of {table: {key: value}}; tables and keys in the order given."""
    out = []
    for name, entries in tables.items():
        out.append(f"\n[{name}]\n")
        for key, value in entries.items():
            out.append(f"  {key} = {_toml_value(value)}\n")
    return "".join(out)
