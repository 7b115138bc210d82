"""The session's Elasticsearch: an external one, or one started with scripts/es-run."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import requests

from .util import REPO_ROOT, free_port

ES_RUN = REPO_ROOT / "scripts" / "es-run"


class Elasticsearch:
    """One Elasticsearch node shared by every test of a session.

    NORVASK_TEST_ES_URL names a running node to use as is. Otherwise start_async() launches one
    with scripts/es-run in a folder of its own, so that it boots while other tests run, and
    wait() returns its URL once the cluster answers. Elasticsearch refuses to run as root and
    runs as an unprivileged user, so its folder lives under /tmp with mode 0755.
    """

    def __init__(self):
        self.url = None
        self.folder = None
        self._starter = None

    @property
    def external(self) -> bool:
        return bool(os.environ.get("NORVASK_TEST_ES_URL"))

    def start_async(self):
        if self.url or self._starter:
            return
        if self.external:
            self.url = os.environ["NORVASK_TEST_ES_URL"].rstrip("/")
            return
        self.folder = Path(tempfile.mkdtemp(prefix="norvask-es-", dir="/tmp"))
        self.folder.chmod(0o755)
        self._starter = subprocess.Popen(
            [str(ES_RUN), "start", str(self.folder), str(free_port())],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait(self, timeout: float = 300.0) -> str:
        self.start_async()
        if self.url:
            return self.url
        try:
            out, err = self._starter.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._starter.kill()
            out, err = self._starter.communicate()
        if self._starter.returncode != 0 or not out.strip():
            raise RuntimeError(f"Elasticsearch did not start (es-run status "
                               f"{self._starter.returncode}):\n{err}")
        self.url = out.strip().splitlines()[-1]
        return self.url

    def stop(self):
        if self.folder is None:
            return
        if self._starter and self._starter.poll() is None:
            self._starter.wait()
        subprocess.run([str(ES_RUN), "stop", str(self.folder)], capture_output=True, timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder = None

    def request(self, method: str, path: str, **kwargs) -> requests.Response:
        kwargs.setdefault("timeout", 30)
        return requests.request(method, self.wait() + path, **kwargs)
