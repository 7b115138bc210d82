"""The Debian package, as an operator installs and runs it: unpacked into a scratch root, its
service unit checked by systemd, its node started with the installed configuration beside a real
consensus engine, and its log rotation followed through.

The package comes from NORVASK_DEB; without it, scripts/build --package makes one (a release
build, which takes minutes)."""

import os
import re
import shutil
import signal
import subprocess
import tomllib
import uuid
from pathlib import Path

import pytest
import requests

from framework.util import REPO_ROOT, wait_until
from test_smoke import SHIPS, assert_holds, schema, start

UNIT = "usr/lib/systemd/system/norvask.service"
ENGINE_UNIT = "usr/share/doc/norvask/examples/tendermint.service"


@pytest.fixture(scope="module")
def deb() -> Path:
    if os.environ.get("NORVASK_DEB"):
        path = Path(os.environ["NORVASK_DEB"])
        assert path.is_file(), f"NORVASK_DEB={path} is no file"
        return path
    out = subprocess.run([str(REPO_ROOT / "scripts" / "build"), "--package"], check=True,
                         capture_output=True, text=True, timeout=3600).stdout
    return Path(out.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory) -> Path:
    """The package's files under a scratch root, as dpkg would install them."""
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, timeout=120)
    return root


def control(deb: Path, field: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], check=True, capture_output=True,
                          text=True, timeout=60).stdout.strip()


def unit_settings(path: Path) -> dict[str, list[str]]:
    """key -> values of a unit file, continuation lines joined."""
    settings: dict[str, list[str]] = {}
    text = re.sub(r"\\\n\s*", " ", path.read_text())
    for line in text.splitlines():
        if "=" in line and not line.lstrip().startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def test_package_holds_the_programs_the_unit_and_the_operator_files(deb, root):
    version_line = subprocess.run([str(root / "usr/bin/norvask"), "-v"], check=True,
                                  capture_output=True, text=True, timeout=30).stdout
    version = re.fullmatch(r"version: (\S+) build_time: \S* git_commit: \S*", version_line)
    assert version, version_line
    version = version.group(1)
    # One version: the file name, the package's own field and both programs agree.
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()
    assert deb.name == f"norvask_{version}_{arch}.deb"
    assert control(deb, "Version") == version
    admin = subprocess.run([str(root / "usr/bin/norvask-admin"), "--version"], check=True,
                           capture_output=True, text=True, timeout=30).stdout
    assert admin.startswith(f"norvask-admin {version} ")

    # The shared libraries the programs load are declared, so apt installs them.
    depends = control(deb, "Depends")
    for library in ("librocksdb", "libgrpc++", "libprotobuf", "libcurl4", "libsodium",
                    "libsimdjson", "libfmt", "libtomlplusplus", "adduser", "logrotate"):
        assert library in depends, depends
    linked = subprocess.run(["ldd", str(root / "usr/bin/norvask")], check=True,
                            capture_output=True, text=True).stdout
    assert "not found" not in linked and "gtest" not in linked and "benchmark" not in linked

    for path in ("usr/bin/norvask", "usr/bin/norvask-admin", UNIT, "etc/norvask/config.toml",
                 "etc/logrotate.d/norvask", "usr/share/norvask/grafana/norvask.json",
                 "usr/share/norvask/prometheus/norvask-alerts.yml", ENGINE_UNIT):
        assert (root / path).is_file(), path
    conffiles = subprocess.run(["dpkg-deb", "--info", str(deb), "conffiles"], check=True,
                               capture_output=True, text=True).stdout.split()
    assert conffiles == ["/etc/norvask/config.toml", "/etc/logrotate.d/norvask"]
    # The configuration may hold credentials: the package ships it 0640, and configuring hands
    # its group to the service user.
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True,
                             text=True).stdout
    mode = next(line.split()[0] for line in listing.splitlines()
                if line.endswith("./etc/norvask/config.toml"))
    assert mode == "-rw-r-----", mode
    postinst = subprocess.run(["dpkg-deb", "-I", str(deb), "postinst"], check=True,
                              capture_output=True, text=True).stdout
    assert "chown root:norvask /etc/norvask/config.toml" in postinst, postinst
    assert "chmod 0640 /etc/norvask/config.toml" in postinst, postinst
    # The maintainer scripts are valid shell.
    with_scripts = root.parent / f"{root.name}-control"
    subprocess.run(["dpkg-deb", "-e", str(deb), str(with_scripts)], check=True)
    for script in ("postinst", "prerm", "postrm"):
        subprocess.run(["sh", "-n", str(with_scripts / script)], check=True)


def test_service_units_pass_systemd_verification(root, tmp_path):
    # systemd-analyze resolves the units a service depends on and the programs it runs inside
    # the root it is given: lend this machine's system units and kill(1), and the engine binary
    # where the example unit expects it.
    check_root = tmp_path / "root"
    shutil.copytree(root, check_root, symlinks=True)
    shutil.copytree("/lib/systemd/system", check_root / "lib/systemd/system", symlinks=True)
    (check_root / "bin").mkdir()
    shutil.copy2("/bin/kill", check_root / "bin/kill")
    engine = subprocess.run(["bash", "-c", f"source {REPO_ROOT}/scripts/lib.sh; engine_binary"],
                            check=True, capture_output=True, text=True).stdout.strip()
    (check_root / "usr/local/bin").mkdir(parents=True)
    shutil.copy2(engine, check_root / "usr/local/bin/tendermint")
    example = check_root / "etc/systemd/system/tendermint.service"
    example.parent.mkdir(parents=True)
    shutil.copy2(root / ENGINE_UNIT, example)
    for unit in ("/" + UNIT, "/etc/systemd/system/tendermint.service"):
        result = subprocess.run(["systemd-analyze", "verify", f"--root={check_root}", "--man=no",
                                 unit], capture_output=True, text=True, timeout=120)
        assert (result.returncode, result.stderr) == (0, ""), (unit, result.stderr)

    unit = unit_settings(root / UNIT)
    for key, value in {"User": "norvask", "Restart": "on-failure",
                       "ExecStart": "/usr/bin/norvask -config /etc/norvask/config.toml",
                       "ExecReload": "/bin/kill -HUP $MAINPID", "ProtectSystem": "strict",
                       "NoNewPrivileges": "yes", "StateDirectory": "norvask",
                       "LogsDirectory": "norvask",
                       "ReadWritePaths": "/var/lib/norvask /var/log/norvask"}.items():
        assert unit.get(key) == [value], key
    assert int(unit["LimitNOFILE"][0]) >= 65536

    # The installed configuration keeps its files where the unit lets it write, and the example
    # engine unit dials the node where it listens, over the transport it speaks.
    config = tomllib.loads((root / "etc/norvask/config.toml").read_text())
    assert config["app"]["db_path"] == "/var/lib/norvask"
    # The API and the metrics answer this host only until the operator opens them.
    for key in ("api_server_addr", "prom_addr"):
        assert config["app"][key].startswith("127.0.0.1:"), (key, config["app"][key])
    for key in ("log_path", "public_log_path"):
        assert config["app"][key].startswith("/var/log/norvask/")
    engine_cmd = unit_settings(root / ENGINE_UNIT)["ExecStart"][0].split()
    flags = dict(zip(engine_cmd[2::2], engine_cmd[3::2]))
    assert flags["--proxy_app"] == config["tendermint"]["app_addr"]
    assert flags["--abci"] == config["tendermint"]["app_transport"]
    assert "tcp://" + config["tendermint"]["tendermint_addr"].split("://")[1] == \
        flags["--rpc.laddr"]

    # Log rotation asks the unit to reload, which sends the signal that reopens the logs.
    rotate = (root / "etc/logrotate.d/norvask").read_text()
    assert "/var/log/norvask/*.log" in rotate
    assert re.search(r"postrotate\s+systemctl reload norvask\.service", rotate)


def test_installed_node_serves_beside_the_engine_and_reopens_its_logs_on_sighup(net, root):
    """The installed program and configuration, with the configuration's folders moved under the
    scratch root and its addresses onto free loopback ports."""
    installed = tomllib.loads((root / "etc/norvask/config.toml").read_text())
    node = net.add_node(binary=root / "usr/bin/norvask")
    for table, settings in installed.items():
        for key, value in settings.items():
            if isinstance(value, str) and value.startswith("/var/"):
                value = str(root / value.lstrip("/"))
                Path(value if key == "db_path" else os.path.dirname(value)).mkdir(
                    parents=True, exist_ok=True)
            elif key in ("api_server_addr", "prom_addr", "hosts", "app_addr", "tendermint_addr"):
                continue  # this test's own ports and cluster
            node.config[table][key] = value
    node.tendermint.timeout_commit = "300ms"
    name = f"pkg{uuid.uuid4().hex[:8]}"
    api = start(net, node, name)
    api.committed(api.post("/create_schema", {"schema_name": name, "data": schema(name)})["tx"])
    api.write(SHIPS)
    assert_holds(api, SHIPS, txs=1 + len(SHIPS))
    assert (root / "var/lib/norvask/kvstore").is_dir()

    # As logrotate does: move both logs away, then signal the node.
    logs = root / "var/log/norvask"
    for log in ("app.log", "public.log"):
        assert (logs / log).stat().st_size > 0, log
        (logs / log).rename(logs / f"{log}.1")
    os.kill(node.popen.pid, signal.SIGHUP)
    wait_until(lambda: "log files reopened" in (logs / "app.log").read_text()
               if (logs / "app.log").exists() else False,
               watch=[node], what="the process log reopened")
    after = f"/v1/list_schema?after-rotation={uuid.uuid4().hex}"
    assert requests.get(node.api_url + after, timeout=10).status_code == 200
    wait_until(lambda: (logs / "public.log").exists() and after in (logs / "public.log").read_text(),
               watch=[node], what="the access log reopened")
    assert after not in (logs / "public.log.1").read_text()
    node.check_alive()
