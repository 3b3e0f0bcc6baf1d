#!/usr/bin/env python3
"""The web application's path through a real browser, with the agent's own
dialogs answered by a stand-in zenity: pairing, a session, a folder chosen
in the picker, "prepare", the snapshot to "completed", and the refusal of
"delete_source_media" for a folder that is no removable card. Runs in the
private test network (its own loopback, so port 47831 is its own).

Usage: test_browser_dialogs.py --harness PATH"""

import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import testnet  # noqa: E402

testnet.reenter_unless_inside()

import drive  # noqa: E402
import test_e2e  # noqa: E402
from browser import Browser, BrowserBridge  # noqa: E402
from desktop import use_dialog_standins  # noqa: E402
from stack import Stack, write_media  # noqa: E402

TRANSFER_TIMEOUT = 120
KIB = 1024
MIB = 1024 * KIB


def transfer_chosen_folder(test, bridge, fixture, timeout=TRANSFER_TIMEOUT):
    """Pairs, lists the folder chosen in the picker, prepares every medium
    of it for a new flight and follows the snapshot; the final transfer."""
    paired = bridge.pair()
    test.assertEqual(len(paired["pairingKey"]), 72)
    listing = bridge.command("choose")
    names = sorted(f["name"] for f in listing["files"])
    test.assertEqual(names, sorted(str(p.relative_to(fixture)) for p in fixture.rglob("*") if p.is_file()))
    catalog = bridge.command("catalog")
    flight = bridge.command("create_flight", pilotId=catalog["pilots"][0]["id"],
                            flightLocalDate="2024-06-01", flightLocalTime="10:30")
    prepared = bridge.command("prepare", fileIds=[f["id"] for f in listing["files"]],
                              flightId=flight["flightId"])
    return drive.follow(bridge, prepared["transferId"], timeout)


class HarnessBrowserTest(unittest.TestCase):
    def test_browser_pairs_chooses_and_transfers_through_the_dialogs(self):
        folder = tempfile.TemporaryDirectory(prefix="tessel-browser-")
        self.addCleanup(folder.cleanup)
        work = Path(folder.name)
        fixture = work / "card"
        write_media(fixture, {"IMG_0001.JPG": 300 * KIB, "DCIM/VID_0002.MP4": 2 * MIB + 5})
        log = use_dialog_standins(work, fixture)
        stack = Stack(test_e2e.HARNESS, work, work / "empty")
        (work / "empty").mkdir()
        self.addCleanup(stack.stop)
        stack.start()
        browser = Browser()
        self.addCleanup(browser.quit)
        browser.open(stack.service.origin + "/browser.html")
        bridge = BrowserBridge(browser, stack.service.origin)

        transfer = transfer_chosen_folder(self, bridge, fixture)
        self.assertEqual(transfer["status"], "completed", transfer["error"])
        for medium in transfer["files"]:
            got = stack.service.object_path(transfer["id"], medium["id"]).read_bytes()
            self.assertTrue(got == (fixture / medium["name"]).read_bytes(), medium["name"])
        with self.assertRaises(drive.BridgeError) as refused:
            bridge.command("delete_source_media", transferId=transfer["id"])
        self.assertEqual((refused.exception.status, refused.exception.body), (409, {"error": drive.NOT_REMOVABLE}))
        dialogs = log.read_text().splitlines()
        self.assertEqual([d.split()[0] for d in dialogs], ["--question", "--file-selection"])
        self.assertIn(f"Autoriser {stack.service.origin} à piloter", dialogs[0])


if __name__ == "__main__":
    # Reads --harness into the shared end-to-end fixture and runs this file's tests.
    test_e2e.main()
