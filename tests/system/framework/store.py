"""The node's RocksDB store read (and, with the node stopped, written) through RocksDB's ldb."""

import shutil
import subprocess
import tempfile
from pathlib import Path


def ldb_binary() -> str:
    path = shutil.which("ldb")
    if path is None:
        raise FileNotFoundError("RocksDB's ldb tool is missing; scripts/setup installs it "
                                "(Debian package rocksdb-tools)")
    return path


class Store:
    """The records of one node's store, byte for byte.

    Reads open the store as a secondary instance in a throw-away folder, which RocksDB supports
    beside a running primary and which sees every write the primary made before the read.
    Writes need the node stopped: ldb then opens the store as its only writer.
    """

    def __init__(self, db_path: Path):
        self.path = Path(db_path) / "kvstore"

    def _ldb(self, *args, secondary: bool) -> str:
        with tempfile.TemporaryDirectory(prefix="ldb-secondary-") as scratch:
            argv = [ldb_binary(), f"--db={self.path}", "--hex", *args]
            if secondary:
                argv.insert(2, f"--secondary_path={scratch}")
            done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"ldb {' '.join(args)} failed with status {done.returncode}:\n"
                               f"{done.stdout}{done.stderr}")
        return done.stdout

    def scan(self, prefix: bytes = b"") -> dict[bytes, bytes]:
        """Every record whose key starts with prefix, in key order."""
        records = {}
        for line in self._ldb("scan", secondary=True).splitlines():
            key, sep, value = line.partition(" : ")
            if not sep:
                continue
            key, value = bytes.fromhex(key.removeprefix("0x")), bytes.fromhex(value[2:])
            if key.startswith(prefix):
                records[key] = value
        return records

    def get(self, key: bytes) -> bytes | None:
        return self.scan(key).get(key)

    def put(self, key: bytes, value: bytes):
        """Writes one record; the node must be stopped."""
        self._ldb("put", "0x" + key.hex(), "0x" + value.hex(), secondary=False)
