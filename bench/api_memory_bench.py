#!/usr/bin/env python3
"""Resident memory of the node while it takes many large request bodies at once.

Not run in CI. Run from the repository root after scripts/setup and scripts/build:

    python3 bench/api_memory_bench.py                    # 40 bodies of 15 MiB, two rounds
    python3 bench/api_memory_bench.py --clients 40 --mib 15 --rounds 2

One single-validator chain is started in a temporary folder (indexing off: no Elasticsearch is
needed). Each round, --clients connections POST /v1/put_doc at the same moment, each with a
valid envelope {"schema_name":"x","doc_data":{"id":...,"text":"..."}} of --mib MiB (under the
API's 16 MiB body limit). Tendermint refuses transactions that large, so the node answers each
with an error envelope (or, when it limits the requests in flight, with 503): what matters here
is what holding and forwarding the bodies costs. The node's VmRSS is sampled every 20 ms from
/proc; per round the script prints:

- start: VmRSS just before the round;
- peak: the highest sample during the round, and VmHWM (the kernel's high-water mark, reset to
  the current size before the round when the kernel allows it);
- after: VmRSS 5 s after the last answer;

whether the peak stayed under 1 GiB and whether "after" is within 100 MB of "start", and the
answers counted by HTTP status and envelope code (with Retry-After when given). The figures are
printed, never judged.
"""

import argparse
import collections
import json
import os
import re
import select
import shutil
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchutil import RssSampler, proc_status_kib, reset_peak_rss  # noqa: E402
from framework import LocalNet  # noqa: E402
from framework.util import port_open, wait_until  # noqa: E402

MIB = 1024 * 1024
PEAK_AIM_KIB = 1024 * 1024      # 1 GiB
AFTER_AIM_KIB = 100_000_000 // 1024  # 100 MB
MAX_CLIENTS = 200
MAX_ROUNDS = 10
SEND_PIECE = 256 * 1024


def body_of(size, n):
    """A put_doc envelope of exactly size bytes; n makes the id unique."""
    head = f'{{"schema_name":"x","doc_data":{{"id":"big{n:04d}","text":"'
    tail = '"}}'
    return (head + "a" * (size - len(head) - len(tail)) + tail).encode()


def read_answer(sock, deadline):
    """(status, headers, body) of the answer on sock, or None when none came; the body ends at
    its Content-Length or with the connection."""
    data = b""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        data += chunk
        head, sep, rest = data.partition(b"\r\n\r\n")
        if sep:
            length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            if length and len(rest) >= int(length.group(1)):
                break
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/"):
        return None
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ")[1]), headers, rest


def post(port, body, timeout):
    """One POST /v1/put_doc on a connection of its own: (HTTP status, envelope code or None,
    Retry-After or None, the envelope's message), or (the failure's name, None, None, text).

    The body goes in pieces, and an answer that comes before the whole body is sent (a refusal)
    is read instead of sending on."""
    deadline = time.monotonic() + timeout
    head = (f"POST /v1/put_doc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\naccess_token: bench\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    failure = None
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError as exc:
        return type(exc).__name__, None, None, str(exc)
    try:
        view = memoryview(body)
        try:
            sock.sendall(head)
            for offset in range(0, len(body), SEND_PIECE):
                if select.select([sock], [], [], 0)[0]:
                    break  # answered early
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                sock.sendall(view[offset:offset + SEND_PIECE])
        except OSError as exc:
            failure = exc  # the answer may still be there to read
        answer = read_answer(sock, deadline)
        if answer is None:
            if failure is not None:
                return type(failure).__name__, None, None, f"{failure} (no answer)"
            return "no answer", None, None, ""
        status, headers, data = answer
        try:
            envelope = json.loads(data) if data else {}
            code, message = envelope.get("code"), str(envelope.get("message", ""))
        except (ValueError, AttributeError):
            code, message = "not JSON", data[:100].decode(errors="replace")
        if failure is not None:
            message += f" (body cut short: {type(failure).__name__})"
        return status, code, headers.get("retry-after"), message
    finally:
        sock.close()


def one_round(port, bodies, timeout):
    """Sends every body at once, one thread each; a Counter of the answers, a message of each
    kind of answer and the seconds the round took."""
    answers = collections.Counter()
    messages = {}
    lock = threading.Lock()
    go = threading.Barrier(len(bodies))

    def client(body):
        go.wait()
        status, code, retry, message = post(port, body, timeout)
        key = f"HTTP {status}" if isinstance(status, int) else str(status)
        if code is not None:
            key += " (body not JSON)" if code == "not JSON" else f" code {code}"
        if retry:
            key += f" Retry-After {retry}"
        with lock:
            answers[key] += 1
            messages.setdefault(key, message)

    threads = [threading.Thread(target=client, args=(b,), daemon=True) for b in bodies]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=timeout + 30)
    hung = sum(1 for t in threads if t.is_alive())
    if hung:
        answers["still running at the deadline"] += hung
    return answers, messages, time.monotonic() - started


def mib(kib):
    return f"{kib / 1024:.0f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=40, help="bodies sent at once")
    parser.add_argument("--mib", type=float, default=15.0, help="size of each body in MiB")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds after a round before 'after' is read")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds per request")
    parser.add_argument("--keep", action="store_true", help="keep the run folder")
    args = parser.parse_args()
    clients = max(1, min(args.clients, MAX_CLIENTS))
    rounds = max(1, min(args.rounds, MAX_ROUNDS))
    size = int(args.mib * MIB)

    folder = Path(tempfile.mkdtemp(prefix="norvask-api-memory-bench-"))
    net = LocalNet(folder, None)
    sampler = None
    try:
        node = net.add_node(index_mode="off")
        net.start(node)
        tm = node.tendermint
        wait_until(lambda: tm.height() >= 1, watch=[node, tm], what="the first block")
        wait_until(lambda: port_open(node.api_port), watch=[node, tm], what="the HTTP API")
        pid = node.popen.pid
        # One small body first, so that the client paths and pools exist before "start".
        status, code, _, message = post(node.api_port, body_of(4096, 0), 30)
        print(f"warm-up put_doc of 4 KiB: HTTP {status} code {code}: {message[:100]}", flush=True)
        bodies = [body_of(size, n + 1) for n in range(clients)]
        sampler = RssSampler(pid, interval=0.02).start()
        time.sleep(1.0)

        print(f"{clients} concurrent POST /v1/put_doc of {size / MIB:.1f} MiB each, {rounds} "
              f"rounds; node pid {pid}, {os.cpu_count()} cores", flush=True)
        results = []
        for r in range(1, rounds + 1):
            start_kib = proc_status_kib(pid, "VmRSS")
            hwm_reset = reset_peak_rss(pid)
            sampler.mark()
            answers, messages, took = one_round(node.api_port, bodies, args.timeout)
            peak_kib = sampler.peak()
            hwm_kib = proc_status_kib(pid, "VmHWM")
            time.sleep(args.settle)
            node.check_alive()
            after_kib = proc_status_kib(pid, "VmRSS")
            results.append((r, start_kib, max(peak_kib, start_kib), hwm_kib, hwm_reset,
                            after_kib, took, answers, messages))

        print(f"\n{'round':<7}{'start':>10}{'peak':>10}{'VmHWM':>10}{'after':>10}"
              f"{'after-start':>13}{'seconds':>9}  peak<1GiB  after within 100 MB")
        for r, start_kib, peak_kib, hwm_kib, hwm_reset, after_kib, took, *_ in results:
            hwm = mib(hwm_kib) + ("" if hwm_reset else "*")
            print(f"{r:<7}{mib(start_kib):>10}{mib(peak_kib):>10}{hwm:>10}{mib(after_kib):>10}"
                  f"{(after_kib - start_kib) / 1024:>+10.0f} MiB{took:>9.1f}  "
                  f"{'yes' if max(peak_kib, hwm_kib) < PEAK_AIM_KIB else 'no':<9}  "
                  f"{'yes' if abs(after_kib - start_kib) <= AFTER_AIM_KIB else 'no'}")
        if not all(res[4] for res in results):
            print("* VmHWM could not be reset: it is the high-water mark since the node started")
        for r, *_, answers, messages in results:
            print(f"round {r} answers:")
            for key, n in sorted(answers.items()):
                print(f"  {n:>4} x {key}: {messages.get(key, '')[:100]}")
    finally:
        if sampler is not None:
            sampler.stop()
        try:
            net.stop_all()
        finally:
            if not args.keep:
                shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
