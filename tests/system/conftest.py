"""Fixtures of the system tests.

- elasticsearch (session): the shared Elasticsearch; .url, .request(method, path, ...).
- folder: a fresh folder for the test, removed when the test passes, kept (and named in the
  report) when it fails or when NORVASK_TEST_KEEP is set.
- net: a LocalNet in that folder wired to the session's Elasticsearch; every process still
  running at the end is stopped and must exit with status 0. When the test fails, the tails of
  all process logs are added to its report.
"""

import os
import re
import shutil
import tempfile
from pathlib import Path

import pytest

from framework import Elasticsearch, LocalNet

_es = Elasticsearch()
_root = None


def _session_root() -> Path:
    global _root
    if _root is None:
        _root = Path(tempfile.mkdtemp(prefix="norvask-systest-"))
    return _root


def pytest_collection_finish(session):
    # Elasticsearch takes many seconds to boot: start it now, so it boots while the tests that
    # do not need it run.
    if session.config.option.collectonly:
        return
    if any("elasticsearch" in item.fixturenames for item in session.items):
        _es.start_async()


def pytest_sessionfinish(session):
    _es.stop()
    if _root is not None and not any(_root.iterdir()):
        _root.rmdir()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)
    if report.failed:
        net = item.funcargs.get("net") if hasattr(item, "funcargs") else None
        if net is not None:
            report.sections.append(("process logs", net.log_report()))
        folder = item.funcargs.get("folder") if hasattr(item, "funcargs") else None
        if folder is not None:
            report.sections.append(("test folder", str(folder)))


@pytest.fixture(scope="session")
def elasticsearch():
    _es.wait()
    yield _es
    _es.stop()


@pytest.fixture
def folder(request):
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.name)[:80]
    path = Path(tempfile.mkdtemp(prefix=f"{name}-", dir=_session_root()))
    yield path
    failed = any(getattr(request.node, f"report_{when}", None) is not None
                 and getattr(request.node, f"report_{when}").failed
                 for when in ("setup", "call"))
    failed = failed or getattr(request.node, "keep_folder", False)
    if not failed and not os.environ.get("NORVASK_TEST_KEEP"):
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def net(request, folder, elasticsearch):
    local = LocalNet(folder, elasticsearch.url)
    yield local
    try:
        local.stop_all()
    except Exception:
        request.node.keep_folder = True
        raise
