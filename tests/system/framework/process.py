"""A child process with its output in files, liveness checks and a checked stop."""

import atexit
import signal
import subprocess
from pathlib import Path

# Every process started and not yet reaped, so that nothing outlives an interrupted run.
_live: set["Process"] = set()


@atexit.register
def _kill_leftovers():
    for proc in list(_live):
        proc.kill()


class ProcessError(AssertionError):
    """A managed process exited when it should not have, or not the way it should have."""


def tail_of(path: Path, lines: int) -> str:
    try:
        text = path.read_text(errors="replace")
    except FileNotFoundError:
        return f"--- {path}: (absent)\n"
    body = "\n".join(text.splitlines()[-lines:])
    return f"--- last {lines} lines of {path}:\n{body}\n"


class Process:
    """One child process. Its standard output and error go to files in its folder.

    Subclasses add readiness checks and name further log files (log_files) that belong in the
    report when the process fails.
    """

    def __init__(self, name: str, workdir: Path, argv=(), env=None):
        self.name = name
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.argv = list(argv)
        self.env = env
        self.stdout_path = self.workdir / f"{name}.stdout"
        self.stderr_path = self.workdir / f"{name}.stderr"
        self.popen = None
        # False once the test has stopped the process on purpose: waits then stop watching it.
        self.expected_running = False
        # Processes this one depends on; waits on this one also fail fast when they die.
        self.watch_also: list[Process] = []
        # An unexpected exit already raised by check_alive is not reported again by stop().
        self.exit_reported = False

    # Further files worth showing when the process fails.
    def log_files(self) -> list[Path]:
        return []

    def start(self, argv=None):
        if self.running:
            raise RuntimeError(f"{self.name} is already running")
        if argv is not None:
            self.argv = list(argv)
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.popen = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=err, env=self.env, cwd=self.workdir)
        _live.add(self)
        self.expected_running = True
        self.exit_reported = False
        return self

    @property
    def running(self) -> bool:
        return self.popen is not None and self.popen.poll() is None

    @property
    def returncode(self):
        return None if self.popen is None else self.popen.poll()

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def log_tail(self, lines: int = 40) -> str:
        out = f"=== {self.name} ({' '.join(self.argv)}), exit status {self.returncode}\n"
        for path in [self.stdout_path, self.stderr_path, *self.log_files()]:
            out += tail_of(path, lines)
        return out

    def check_alive(self):
        """Raises ProcessError with the tail of the logs if the process has exited."""
        if self.popen is None:
            raise ProcessError(f"{self.name} was never started")
        if self.popen.poll() is not None:
            _live.discard(self)
            self.expected_running = False
            self.exit_reported = True
            raise ProcessError(f"{self.name} exited unexpectedly with status "
                               f"{self.popen.returncode}\n{self.log_tail()}")

    def send_signal(self, sig=signal.SIGTERM):
        self.popen.send_signal(sig)

    def wait_exit(self, timeout: float = 20.0) -> int:
        """Waits for the process to end and returns its status (negative: killed by a signal).

        A process still running after timeout is killed and ProcessError raised.
        """
        try:
            rc = self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise ProcessError(f"{self.name} did not exit within {timeout}s; killed\n"
                               f"{self.log_tail()}") from None
        _live.discard(self)
        return rc

    def stop(self, sig=signal.SIGTERM, *, expect=0, timeout: float = 20.0) -> int:
        """Sends sig, waits for the exit and checks the status against expect: a status, a
        collection of accepted statuses, or None for any."""
        if self.popen is None or self.exit_reported:
            return self.returncode
        self.expected_running = False
        if self.popen.poll() is None:
            self.send_signal(sig)
        rc = self.wait_exit(timeout)
        accepted = expect if isinstance(expect, (tuple, list, set, frozenset)) else (expect,)
        if expect is not None and rc not in accepted:
            raise ProcessError(f"{self.name} exited with status {rc} after "
                               f"{signal.Signals(sig).name}, expected {expect}\n{self.log_tail()}")
        return rc

    def kill(self):
        self.expected_running = False
        if self.popen is not None and self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()
        _live.discard(self)
