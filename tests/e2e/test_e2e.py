#!/usr/bin/env python3
"""End-to-end runs of tessel_harness against the local reference service,
driven like the web application. Usage: test_e2e.py --harness PATH."""

import argparse
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import drive  # noqa: E402
from stack import Harness, ReferenceService, Stack, harness_config, new_pairing_key, write_media  # noqa: E402

HARNESS = None
EMULATED = False
TRANSFER_TIMEOUT = 120
KIB = 1024
MIB = 1024 * KIB


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.05)


class E2ETest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="tessel-e2e-")
        self.addCleanup(folder.cleanup)
        self.work = Path(folder.name)
        self.fixture = self.work / "card"

    def start_stack(self, media, **service_options):
        write_media(self.fixture, media)
        stack = Stack(HARNESS, self.work, self.fixture, **service_options)
        self.addCleanup(stack.stop)
        stack.start()
        return stack

    def assert_service_holds_sources(self, stack, transfer):
        """Every medium of the transfer arrived at the service byte for byte."""
        self.assertEqual(transfer["status"], "completed", transfer["error"])
        received = sorted(os.listdir(stack.service.storage / "objects" / transfer["id"]))
        self.assertEqual(received, sorted(m["id"] for m in transfer["files"]))
        for medium in transfer["files"]:
            sent = (self.fixture / medium["name"]).read_bytes()
            got = stack.service.object_path(transfer["id"], medium["id"]).read_bytes()
            self.assertEqual(len(got), len(sent), medium["name"])
            self.assertTrue(got == sent, f"{medium['name']} differs from its source")


class TransferTest(E2ETest):
    def test_selection_is_prepared_and_arrives_byte_for_byte(self):
        # Two single uploads, one file in parts (three of 1 MiB, the last
        # short) in a nested folder, and files the listing must leave out.
        stack = self.start_stack({
            "IMG_0001.JPG": 200 * KIB,
            "IMG_0002.png": 1 * KIB,
            "DCIM/100MEDIA/VID_0003.MP4": 2 * MIB + 777,
        })
        (self.fixture / "notes.txt").write_bytes(b"not media")
        (self.fixture / "EMPTY.JPG").write_bytes(b"")

        text = (stack.root / "selection.json").read_text(encoding="utf-8")
        selection = json.loads(text)
        self.assertEqual(text, json.dumps(selection, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
        self.assertEqual(sorted(f["name"] for f in selection["files"]),
                         ["DCIM/100MEDIA/VID_0003.MP4", "IMG_0001.JPG", "IMG_0002.png"])

        bridge = drive.Bridge(stack.service.origin)
        bridge.open_session(stack.pairing_key)
        catalog = bridge.command("catalog")
        flight = bridge.command("create_flight", pilotId=catalog["pilots"][0]["id"],
                                flightLocalDate="2024-06-01", flightLocalTime="10:30")
        prepared = bridge.command("prepare", fileIds=[f["id"] for f in selection["files"]],
                                  flightId=flight["flightId"])
        transfer = drive.follow(bridge, prepared["transferId"], TRANSFER_TIMEOUT)

        self.assert_service_holds_sources(stack, transfer)
        self.assertEqual(transfer["flightId"], flight["flightId"])
        self.assertEqual(transfer["uploadedBytes"], transfer["totalBytes"])
        self.assertEqual(transfer["doneBytes"], transfer["totalBytes"])
        relayed = [e["request"] for e in stack.service.journal()
                   if e.get("request", {}).get("action") == "create_flight"]
        self.assertEqual(len(relayed), 1)
        self.assertIsNone(relayed[0]["passengerFirstName"])

    def test_what_the_harness_makes_under_its_root_is_the_users_alone(self):
        if EMULATED:
            self.skipTest("POSIX modes; on Windows the folder's access list decides")
        previous = os.umask(0o022)
        self.addCleanup(os.umask, previous)
        # A cache that an earlier run left open to others; the root itself is
        # the caller's and keeps its mode.
        (self.work / "root" / "cache").mkdir(parents=True)
        stack = self.start_stack({"IMG_0001.JPG": 10 * KIB, "VID_0002.MP4": 1 * MIB})
        bridge = drive.Bridge(stack.service.origin)
        bridge.open_session(stack.pairing_key)
        prepared = bridge.command("prepare", fileIds=[f["id"] for f in stack.selection()["files"]])
        transfer = drive.follow(bridge, prepared["transferId"], TRANSFER_TIMEOUT)
        self.assert_service_holds_sources(stack, transfer)

        def mode(path):
            return oct(os.stat(path).st_mode & 0o7777)

        self.assertEqual(mode(stack.root), oct(0o755))
        for name in ("instance.lock", "selection.json", "queue.sqlite3", "queue.sqlite3-wal", "queue.sqlite3-shm"):
            self.assertEqual(mode(stack.root / name), oct(0o600), name)
        files = 0
        for folder, _, names in os.walk(stack.root / "cache"):
            self.assertEqual(mode(folder), oct(0o700), folder)
            for name in names:
                self.assertEqual(mode(Path(folder) / name), oct(0o600), name)
                files += 1
        self.assertEqual(files, 2)

    def test_killed_mid_upload_resumes_without_loss_or_duplicates(self):
        # Slow PUT replies keep the upload of the clip's 16 parts going long
        # enough to kill the harness in the middle of it.
        stack = self.start_stack({"VID_0001.MP4": 4 * MIB, "IMG_0002.JPG": 30 * KIB},
                                 part_size=256 * KIB, single_max=64 * KIB, put_delay=0.15)
        selection = stack.selection()
        bridge = drive.Bridge(stack.service.origin)
        bridge.open_session(stack.pairing_key)
        transfer_id = bridge.command("prepare", fileIds=[f["id"] for f in selection["files"]])["transferId"]

        def parts_received():
            return [e["put"] for e in stack.service.journal() if "/part-" in e.get("put", "")]

        wait_for(lambda: len(parts_received()) >= 3, 60, "the first parts")
        stack.harness.process.send_signal(signal.SIGKILL)
        stack.harness.process.wait(10)
        time.sleep(0.5)  # a PUT in flight ends, stored whole or not at all
        stored_before = set(parts_received())
        journal_at_restart = len(stack.service.journal())
        self.assertLess(len(stored_before), 16, "the kill came after the whole clip")

        stack.harness.kill()
        stack.start_harness()
        bridge.open_session(stack.pairing_key)  # sessions end with the process
        transfer = drive.follow(bridge, transfer_id, TRANSFER_TIMEOUT)

        self.assert_service_holds_sources(stack, transfer)
        self.assertEqual([t["id"] for t in bridge.snapshot()["transfers"]], [transfer_id])
        puts_after = [e["put"] for e in stack.service.journal()[journal_at_restart:] if "put" in e]
        self.assertFalse(stored_before & set(puts_after), "parts already stored were sent again")
        self.assertEqual(len(puts_after), len(set(puts_after)), "a part was sent twice after the restart")


class StartUpTest(E2ETest):
    def write_config(self, config, name="harness.json"):
        path = self.work / name
        path.write_text(json.dumps(config))
        return path

    def config(self, **overrides):
        root = self.work / "root"
        root.mkdir(exist_ok=True)
        config = harness_config("http://127.0.0.1:9", root, "k" * 40)
        config.update(overrides)
        return config

    def test_second_harness_on_the_same_root_fails_and_the_first_keeps_serving(self):
        stack = self.start_stack({"IMG_0001.JPG": 10 * KIB})
        status, err = Harness(HARNESS, stack.config_path).run_to_exit()
        self.assertEqual(status, 1)
        self.assertRegex(err, r"^Error: \S.*\n$")
        self.assertNotIn("47831", err, "the second harness got past the lock")

        self.assertIsNone(stack.harness.process.poll())
        bridge = drive.Bridge(stack.service.origin)
        bridge.open_session(stack.pairing_key)
        self.assertEqual(bridge.snapshot()["transfers"], [])

    def test_refused_configurations_touch_nothing(self):
        root = self.work / "root"
        agent = self.config()["agent"]
        without_root = self.config()
        del without_root["root"]
        cases = {
            "no root": (without_root, "Error: Harness root required\n"),
            "root not a string": (self.config(root=7), "Error: Harness root required\n"),
            "no agent key": ({"agent": agent, "root": str(root)}, "Error: Harness agentKey required\n"),
            "local mode off": (self.config(agent=dict(agent, localHarness=False)),
                               "Error: Harness requires explicit local mode\n"),
            "local mode absent": (self.config(agent=[agent["environment"], agent["webOrigin"], agent["apiUrl"]]),
                                  "Error: Harness requires explicit local mode\n"),
        }
        for name, (config, expected) in cases.items():
            with self.subTest(name):
                status, err = Harness(HARNESS, self.write_config(config)).run_to_exit()
                self.assertEqual((status, err), (1, expected))
                self.assertEqual(os.listdir(root), [])

        with self.subTest("agent key of 31 bytes: refused by the engine, after the lock file"):
            status, err = Harness(HARNESS, self.write_config(self.config(agentKey="k" * 31))).run_to_exit()
            self.assertEqual((status, err), (1, "Error: Credential de test invalide\n"))
            self.assertEqual(os.listdir(root), ["instance.lock"])
            (root / "instance.lock").unlink()

        with self.subTest("no argument"):
            done = subprocess.run(HARNESS, cwd=root, capture_output=True, timeout=30)
            self.assertEqual((done.returncode, done.stderr.decode()), (1, "Error: Harness config required\n"))
            self.assertEqual(os.listdir(root), [])

    def test_a_seeded_key_keeps_the_origin_it_was_first_seeded_with(self):
        key = new_pairing_key()
        first, second = "http://127.0.0.1:9", "http://127.0.0.1:8"
        # Optional keys of another JSON type count as absent.
        runs = [(first, {"pairingKey": key, "fixtureFolder": 7}), (second, {"pairingKey": key}),
                (first, {"pairingKey": 7})]
        sessions = []
        for origin, extra in runs:
            config = self.config(agent=dict(self.config()["agent"], webOrigin=origin, apiUrl=origin), **extra)
            harness = Harness(HARNESS, self.write_config(config)).start()
            try:
                harness.wait_ready()
                try:
                    drive.Bridge(origin).open_session(key)
                    sessions.append(200)
                except drive.BridgeError as error:
                    sessions.append(error.status)
            finally:
                harness.kill()
        self.assertEqual(sessions, [200, 401, 200])
        self.assertNotIn("selection.json", os.listdir(self.work / "root"))
        with sqlite3.connect(self.work / "root" / "queue.sqlite3") as db:
            self.assertEqual(db.execute("SELECT origin FROM pairing").fetchall(), [(first,)])


def main():
    global HARNESS, EMULATED
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--emulator", help="runs the harness (Wine for the Windows build)")
    args, rest = parser.parse_known_args()
    HARNESS = ([args.emulator] if args.emulator else []) + [os.path.abspath(args.harness)]
    EMULATED = bool(args.emulator)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
