#!/usr/bin/env python3
"""The production path end to end through the desktop program, as a pilot
meets it: enrolment typed into the real setup window, pairing and transfers
from headless Chromium at the web application's https origin, the production
upload protocol and the cache clean-up against the production reference
service over TLS, source deletion refused for a folder, a kill in the middle
of an upload and a start at login, and the tray's quit.

It runs itself in a private network (its own loopback, the test host names,
a throwaway certificate authority) and there in a desktop session of its
own (fresh HOME, private D-Bus, unlocked GNOME Keyring, Xvfb); nothing
outside its own processes changes.

Usage: test_desktop.py --agent PATH [--screenshots FOLDER] [--progress]
                       [--on-my-display] [unittest arguments]
--on-my-display keeps the display of $DISPLAY instead of a virtual one.
"""

import argparse
import json
import os
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import desktop  # noqa: E402

desktop.enter_desktop_session(own_display="--on-my-display" not in sys.argv)

import drive  # noqa: E402
import testnet  # noqa: E402
from browser import Browser, BrowserBridge  # noqa: E402
from production_service import ProductionService  # noqa: E402
from service_base import Server  # noqa: E402
from stack import write_media  # noqa: E402

AGENT = None
SCREENSHOTS = None
PROGRESS = False
STRUCTURE = "aeroclub-essai"
# Typed with xdotool: letters outside the keyboard map would need a remapped
# key, which a busy display can drop, so the code keeps to the US layout.
ACCESS_CODE = "code d'acces 42"
TRANSFER_TIMEOUT = 180
KIB = 1024
MIB = 1024 * KIB
PRODUCTION_ACTIONS = {"begin", "initiate", "list_parts", "sign_part", "complete", "finalize", "cache_receipt"}


def say(line):
    if PROGRESS:
        print(line, file=sys.stderr, flush=True)


class DesktopTest(unittest.TestCase):
    service_options = {}

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="tessel-desktop-")
        self.addCleanup(folder.cleanup)
        self.work = Path(folder.name)
        self.fixture = self.work / "card"
        self.dialogs = desktop.use_dialog_standins(self.work, self.fixture)
        self.service = ProductionService(self.work / "service", STRUCTURE, ACCESS_CODE, testnet.STORE_HOST,
                                         **self.service_options)
        self.addCleanup(self.service.journal.close)
        cert, key, self.ca = testnet.tls_files()
        server = Server(self.service, "127.0.0.1", 443, tls=(cert, key)).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

    def start_agent(self, argv=None):
        if not hasattr(self, "tray_host"):
            self.tray_host = desktop.start_tray_host()
            self.addCleanup(self.tray_host.stdout.close)
            self.addCleanup(self.tray_host.wait, 10)
            self.addCleanup(self.tray_host.kill)
        agent = desktop.AgentProgram(argv or [AGENT], self.work / "agent.log").start()
        self.addCleanup(agent.kill)
        self.addCleanup(self.report_unexpected_end, agent)
        return agent

    def report_unexpected_end(self, agent):
        """A program that ended on its own while the test still needed it
        says why on its standard error, which the work folder alone keeps."""
        status = agent.process.poll()
        if status not in (None, 0, -9):
            print(f"\nthe program ended with {status}; it wrote:\n{agent.output()}", file=sys.stderr)

    def screenshot(self, window, name):
        if SCREENSHOTS is not None:
            Path(SCREENSHOTS).mkdir(parents=True, exist_ok=True)
            desktop.screenshot(window, Path(SCREENSHOTS) / name)

    def follow(self, bridge, transfer_id):
        on_change = (lambda t: say("  " + drive.progress_line(t))) if PROGRESS else None
        return drive.follow(bridge, transfer_id, TRANSFER_TIMEOUT, on_change)

    def enrol_through_the_window(self, agent):
        """The first start: the setup window shows; the pilot types the
        structure code and the access code and presses Enter."""
        try:
            desktop.wait_for(lambda: not agent.running() or desktop.visible_windows(), 60, "the setup window")
        except TimeoutError:
            raise AssertionError(f"no setup window; the program wrote {agent.output()!r}")
        self.assertTrue(agent.running(), f"the program ended; it wrote {agent.output()!r}")
        window = desktop.visible_windows()[0]
        desktop.wait_for_heading("Bienvenue dans Novatrail")
        time.sleep(1)  # the page is read before it is first painted
        say("Fenêtre d'association affichée")
        self.screenshot(window, "1-before-enrolment.png")
        desktop.type_into_setup_window(window, STRUCTURE, ACCESS_CODE)
        try:
            desktop.wait_for_heading("Novatrail est prêt")
        except TimeoutError:
            self.screenshot(window, "failed-enrolment.png")
            raise AssertionError(f"enrolment did not finish; the page reads {desktop.page_texts()}; "
                                 f"the program wrote {agent.output()!r}")
        time.sleep(0.5)
        say("Association faite : « Novatrail est prêt »")
        self.screenshot(window, "2-after-enrolment.png")
        self.assertTrue(agent.running(), agent.output())

    def service_puts(self):
        return [e for e in self.service.journal_entries() if "put" in e]

    def assert_service_holds_sources(self, transfer):
        self.assertEqual(transfer["status"], "completed", transfer["error"])
        for medium in transfer["files"]:
            got = self.service.object_path(transfer["flightId"], medium["id"])
            self.assertTrue(got.read_bytes() == (self.fixture / medium["name"]).read_bytes(), medium["name"])

    def wait_cache_cleaned(self, bridge, transfer_id):
        return desktop.wait_for(lambda: (lambda t: t if t["cacheCleaned"] else None)(bridge.transfer(transfer_id)),
                                30, "the cache clean-up")


class ScenarioTest(DesktopTest):
    def test_enrol_pair_transfer_clean_up_and_refuse_source_deletion(self):
        write_media(self.fixture, {"IMG_0001.JPG": 300 * KIB, "IMG_0002.png": 20 * KIB,
                                   "DCIM/VID_0003.MP4": 2 * MIB + 777})
        started = time.monotonic()
        agent = self.start_agent()
        self.enrol_through_the_window(agent)

        # What enrolment leaves behind.
        [token] = self.service.tokens
        self.assertEqual(desktop.stored_credential(), token)
        config = desktop.state_root() / "config.json"
        self.assertEqual(json.loads(config.read_text()), {
            "environment": "novatrail-desktop", "webOrigin": testnet.WEB_ORIGIN,
            "apiUrl": testnet.WEB_ORIGIN, "localHarness": False})
        self.assertEqual(desktop.login_command()[0], os.path.realpath(AGENT))
        # The keyring keeps it on disk, encrypted: no file under HOME holds its text.
        self.assertTrue(list((desktop.home() / ".local/share/keyrings").glob("*.keyring")))
        self.assertEqual(desktop.files_holding(desktop.home(), token), [])
        self.assertEqual(desktop.files_holding(desktop.home(), ACCESS_CODE), [])

        # The web application, in Chromium at its https origin.
        browser = Browser(ca_file=self.ca, public_page_port=443)
        self.addCleanup(browser.quit)
        browser.allow_loopback(testnet.WEB_ORIGIN)
        browser.open(testnet.WEB_ORIGIN + "/browser.html")
        bridge = BrowserBridge(browser, testnet.WEB_ORIGIN)
        self.assertEqual(bridge.request("GET", "/hello")["environment"], "novatrail-desktop")
        bridge.pair()
        say("Navigateur associé (question confirmée)")
        listing = bridge.command("choose")
        questions = self.dialogs.read_text().splitlines()
        self.assertEqual([q.split()[0] for q in questions], ["--question", "--file-selection"])
        self.assertIn(f"Autoriser {testnet.WEB_ORIGIN} à piloter", questions[0])
        say(f"Dossier choisi : {len(listing['files'])} médias")
        by_name = {f["name"]: f["id"] for f in listing["files"]}
        self.assertEqual(sorted(by_name), ["DCIM/VID_0003.MP4", "IMG_0001.JPG", "IMG_0002.png"])
        # The service already holds part 2 of the clip and the whole png, and
        # fails one upload once: the agent skips the first two and retries.
        clip = (self.fixture / "DCIM/VID_0003.MP4").read_bytes()
        self.service.hold_part_ahead(by_name["DCIM/VID_0003.MP4"], 2, clip[MIB:2 * MIB])
        self.service.hold_verified_ahead(by_name["IMG_0002.png"], (self.fixture / "IMG_0002.png").read_bytes())
        self.service.fail_once("put", 503)
        flight = bridge.command("create_flight", pilotId="pilot-1", flightLocalDate="2024-06-01",
                                flightLocalTime="10:30", passengerFirstName="Ana")
        transfer_id = bridge.command("prepare", fileIds=list(by_name.values()),
                                     flightId=flight["flightId"])["transferId"]
        say(f"Transfert {transfer_id} préparé pour le vol {flight['flightId']}")
        transfer = self.follow(bridge, transfer_id)

        self.assert_service_holds_sources(transfer)
        say("Le service détient chaque fichier, octet pour octet")
        journal = self.service.journal_entries()
        sent = [(e["uploadRequestId"], e.get("partNumber")) for e in self.service_puts()]
        self.assertNotIn((by_name["DCIM/VID_0003.MP4"], 2), sent)
        self.assertNotIn(by_name["IMG_0002.png"], [u for u, _ in sent])
        self.assertEqual([e["status"] for e in journal if "failedOnce" in e], [503])

        cleaned = self.wait_cache_cleaned(bridge, transfer_id)
        self.assertEqual(cleaned["status"], "completed")
        self.assertFalse((desktop.state_root() / "cache" / transfer_id).exists())
        say("Reçu du service enregistré, cache local libéré")
        actions = [e["request"]["action"] for e in self.service.journal_entries() if "request" in e]
        self.assertTrue(PRODUCTION_ACTIONS <= set(actions), actions)

        with self.assertRaises(drive.BridgeError) as refused:
            bridge.command("delete_source_media", transferId=transfer_id)
        self.assertEqual((refused.exception.status, refused.exception.body), (409, {"error": drive.NOT_REMOVABLE}))
        self.assertTrue(all((self.fixture / name).is_file() for name in by_name))
        say(f"Suppression des médias refusée : {drive.NOT_REMOVABLE}")
        print(f"\nscenario: {time.monotonic() - started:.1f} s from the first start to the refused deletion",
              file=sys.stderr)


class RestartTest(DesktopTest):
    # Slow PUT replies keep the clip's 16 parts going long enough to kill
    # the program in the middle of them.
    service_options = {"part_size": 256 * KIB, "single_max": 64 * KIB, "put_delay": 0.15}

    def test_killed_mid_upload_resumes_at_login_without_duplicates_then_quits_from_the_tray(self):
        write_media(self.fixture, {"VID_0001.MP4": 4 * MIB, "IMG_0002.JPG": 30 * KIB})
        agent = self.start_agent()
        self.enrol_through_the_window(agent)
        bridge = drive.Bridge(testnet.WEB_ORIGIN)
        pairing_key = bridge.pair()["pairingKey"]
        listing = bridge.command("choose")
        flight = bridge.command("create_flight", pilotId="pilot-1", flightLocalDate="2024-06-02",
                                flightLocalTime="09:00")
        transfer_id = bridge.command("prepare", fileIds=[f["id"] for f in listing["files"]],
                                     flightId=flight["flightId"])["transferId"]

        def parts_received():
            return [(e["uploadRequestId"], e["partNumber"]) for e in self.service_puts() if "partNumber" in e]

        desktop.wait_for(lambda: len(parts_received()) >= 3, 60, "the first parts")
        agent.kill()
        time.sleep(0.5)  # a PUT in flight ends, stored whole or not at all
        stored_before = set(parts_received())
        puts_at_restart = len(self.service_puts())
        self.assertLess(len(stored_before), 16, "the kill came after the whole clip")

        # The session's next login starts the program from its entry: no window.
        again = self.start_agent(desktop.login_command())
        drive.wait_until_serving(testnet.WEB_ORIGIN, 60)
        time.sleep(1)
        self.assertEqual(desktop.visible_windows(), [])
        bridge.open_session(pairing_key)  # sessions end with the process
        transfer = self.follow(bridge, transfer_id)

        self.assert_service_holds_sources(transfer)
        self.assertEqual([t["id"] for t in bridge.snapshot()["transfers"]], [transfer_id])
        puts_after = [(e["uploadRequestId"], e.get("partNumber")) for e in self.service_puts()[puts_at_restart:]]
        self.assertFalse(stored_before & set(puts_after), "parts already stored were sent again")
        self.assertEqual(len(puts_after), len(set(puts_after)), "a part was sent twice after the restart")
        self.wait_cache_cleaned(bridge, transfer_id)
        self.assertEqual(desktop.visible_windows(), [])

        desktop.choose_tray_item("Quitter (suspend les transferts)")
        self.assertEqual(again.wait(30), 0, again.output())


def main():
    global AGENT, SCREENSHOTS, PROGRESS
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--screenshots")
    parser.add_argument("--progress", action="store_true", help="print each step and the transfer's progress")
    parser.add_argument("--on-my-display", action="store_true")
    args, rest = parser.parse_known_args()
    AGENT = os.path.abspath(args.agent)
    SCREENSHOTS = args.screenshots
    PROGRESS = args.progress
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
