#!/usr/bin/env python3
"""Starts the reference service and the harness on a work folder, and stops
them again.

The end-to-end tests import ReferenceService, Harness and Stack; the demo
and the browser test run this file, which prints one JSON line describing
the running stack and keeps it up until it gets SIGTERM or SIGINT (or, with
--watch-stdin, until its standard input closes).
"""

import argparse
import json
import os
import secrets
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

from service_base import read_journal

HERE = Path(__file__).resolve().parent
SERVICE_SCRIPT = HERE / "reference_service.py"
READY_LINE = "Tessel local harness ready"
TEST_ENVIRONMENT = "novatrail-tessel-test"

# The sample card of the demo: a few photos and a clip of random bytes.
SAMPLE_MEDIA = {
    "DCIM/100MEDIA/IMG_0001.JPG": 350 * 1024,
    "DCIM/100MEDIA/IMG_0002.JPG": 420 * 1024,
    "DCIM/100MEDIA/VID_0003.MP4": 12 * 1024 * 1024 + 12345,
    "DCIM/101MEDIA/IMG_0004.jpeg": 90 * 1024,
}


def write_media(folder, sizes):
    """Writes files of random bytes under `folder`; sizes by relative name."""
    for name, size in sizes.items():
        path = Path(folder) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(size))


def new_pairing_key():
    return str(uuid.uuid4()) + str(uuid.uuid4())


def _stop(process, timeout=10):
    if process is not None and process.poll() is None:
        process.kill()
    if process is not None:
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            pass


class ReferenceService:
    """The reference service as a child process on a free port."""

    def __init__(self, storage, agent_key, part_size=1024 * 1024, single_max=1024 * 1024, put_delay=0.0):
        self.storage = Path(storage)
        self.agent_key = agent_key
        self.args = ["--part-size", str(part_size), "--single-max", str(single_max), "--put-delay", str(put_delay)]
        self.process = None
        self.port = None

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self, timeout=20):
        self.storage.mkdir(parents=True, exist_ok=True)
        port_file = self.storage / "port"
        port_file.unlink(missing_ok=True)
        self.process = subprocess.Popen(
            [sys.executable, str(SERVICE_SCRIPT), "--storage", str(self.storage),
             "--agent-key", self.agent_key, "--port-file", str(port_file)] + self.args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while not port_file.exists():
            if self.process.poll() is not None:
                raise RuntimeError(f"reference service exited with {self.process.returncode}")
            if time.monotonic() > deadline:
                raise TimeoutError("reference service did not start")
            time.sleep(0.05)
        self.port = int(port_file.read_text())
        return self

    def stop(self):
        _stop(self.process)

    def journal(self):
        return read_journal(self.storage)

    def object_path(self, transfer_id, upload_id):
        return self.storage / "objects" / transfer_id / upload_id


class Harness:
    """One run of the harness program on a configuration file."""

    def __init__(self, command, config_path):
        """`command`: the program's path, or a list that runs it (an emulator and the path)."""
        self.command = [str(part) for part in command] if isinstance(command, list) else [str(command)]
        self.config_path = str(config_path)
        self.process = None

    def start(self):
        self.process = subprocess.Popen(self.command + [self.config_path], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return self

    def wait_ready(self, timeout=30):
        """Waits for the ready line; raises with the harness's error text when
        it exits or stays silent instead."""
        deadline = time.monotonic() + timeout
        out = b""
        fd = self.process.stdout.fileno()
        while b"\n" not in out:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("harness did not report ready")
            readable, _, _ = select.select([fd], [], [], remaining)
            if readable:
                chunk = os.read(fd, 4096)
                if not chunk:
                    self.process.wait(timeout)
                    raise RuntimeError(f"harness exited with {self.process.returncode}: "
                                       f"{self.process.stderr.read().decode(errors='replace')}")
                out += chunk
        line = out.decode()
        if line != READY_LINE + "\n":
            raise RuntimeError(f"unexpected harness output {line!r}")
        return self

    def run_to_exit(self, timeout=30):
        """Runs a harness expected to fail: its status and standard error."""
        self.start()
        try:
            _, err = self.process.communicate(timeout=timeout)
        finally:
            _stop(self.process)
        return self.process.returncode, err.decode(errors="replace")

    def kill(self):
        _stop(self.process)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
        if os.path.basename(self.command[0]).startswith("wine"):
            # Under Wine a killed program's sockets can outlive it in the
            # prefix's wineserver: end the server, so the port is free.
            subprocess.run(["wineserver", "-k"], check=False)
            subprocess.run(["wineserver", "-w"], check=False)
        _wait_bridge_port_closed()


def _wait_bridge_port_closed(timeout=15):
    """Waits until nothing listens on the bridge's port any more: under Wine
    the port stays taken for a moment after the killed harness is gone, and
    the next harness would find it in use."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 47831), timeout=1).close()
        except OSError:
            return
        time.sleep(0.1)


def harness_config(origin, root, agent_key, pairing_key=None, fixture=None, local=True):
    config = {
        "agent": {"environment": TEST_ENVIRONMENT, "webOrigin": origin, "apiUrl": origin, "localHarness": local},
        "root": str(root),
        "agentKey": agent_key,
    }
    if pairing_key is not None:
        config["pairingKey"] = pairing_key
    if fixture is not None:
        config["fixtureFolder"] = str(fixture)
    return config


class Stack:
    """The reference service and a harness on one work folder: the data root,
    the service's storage and the configuration file live under it."""

    def __init__(self, binary, workdir, fixture, **service_options):
        self.workdir = Path(workdir)
        self.root = self.workdir / "root"
        self.fixture = Path(fixture)
        self.config_path = self.workdir / "harness.json"
        self.agent_key = secrets.token_hex(24)
        self.pairing_key = new_pairing_key()
        self.service = ReferenceService(self.workdir / "storage", self.agent_key, **service_options)
        self.binary = binary
        self.harness = None

    def start(self):
        self.root.mkdir(parents=True, exist_ok=True)
        self.service.start()
        config = harness_config(self.service.origin, self.root, self.agent_key, self.pairing_key, self.fixture)
        self.config_path.write_text(json.dumps(config, indent=2))
        return self.start_harness()

    def start_harness(self):
        self.harness = Harness(self.binary, self.config_path).start()
        self.harness.wait_ready()
        return self

    def selection(self):
        return json.loads((self.root / "selection.json").read_text(encoding="utf-8"))

    def stop(self):
        if self.harness is not None:
            self.harness.kill()
        self.service.stop()

    def describe(self):
        return {
            "origin": self.service.origin,
            "pairingKey": self.pairing_key,
            "root": str(self.root),
            "selection": str(self.root / "selection.json"),
            "storage": str(self.service.storage),
            "fixture": str(self.fixture),
        }

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()


def stdin_closed(timeout):
    readable, _, _ = select.select([sys.stdin], [], [], timeout)
    return bool(readable) and not os.read(sys.stdin.fileno(), 4096)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--harness", required=True, help="path of tessel_harness")
    parser.add_argument("--workdir", required=True, help="an empty folder for this run")
    parser.add_argument("--fixture", help="media folder to list (default: sample media written into the work folder)")
    parser.add_argument("--put-delay", type=float, default=0.0, help="seconds the service waits before answering each PUT")
    parser.add_argument("--watch-stdin", action="store_true", help="stop when standard input closes")
    args = parser.parse_args(argv)

    fixture = args.fixture
    if fixture is None:
        fixture = Path(args.workdir) / "media"
        write_media(fixture, SAMPLE_MEDIA)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    stack = Stack(args.harness, args.workdir, fixture, put_delay=args.put_delay)
    try:
        stack.start()
        print(json.dumps(stack.describe()), flush=True)
        while not stop.wait(0 if args.watch_stdin else 0.5):
            if args.watch_stdin and stdin_closed(0.5):
                break
            if stack.harness.process.poll() is not None:
                print(f"harness exited with {stack.harness.process.returncode}", file=sys.stderr)
                return 1
    finally:
        stack.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
