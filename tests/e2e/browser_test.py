#!/usr/bin/python3
"""The bridge as a real browser sees it: Debian's Chromium, headless, driven
through Debian's chromedriver, opens a page served from the configured web
origin (the reference service), whose script opens a session with the seeded
key, asks for the catalogue and a flight, prepares the sample media and
follows the snapshot to "completed" with fetch. Every request goes through the
browser's CORS checks, preflights included.

Usage: browser_test.py --harness PATH (run by Debian's /usr/bin/python3, whose
python3-selenium package drives the browser).
"""

import json
import sys
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))

import test_e2e  # noqa: E402
from browser import Browser  # noqa: E402
from stack import SAMPLE_MEDIA  # noqa: E402

TRANSFER_TIMEOUT_MS = 120_000
BRIDGE_ORIGIN = "http://127.0.0.1:47831"


class BrowserTest(test_e2e.E2ETest):
    def setUp(self):
        super().setUp()
        chromium = Browser(network_log=True)
        self.addCleanup(chromium.quit)
        self.browser = chromium.driver
        self.browser.set_script_timeout(TRANSFER_TIMEOUT_MS / 1000 + 30)

    def run_page(self, page_origin, stack):
        """Loads the test page from `page_origin` and runs its transfer; the
        page's own report (ok, error, transfer, steps)."""
        self.failed_requests()  # forgets what the start-up tab did
        self.browser.get(f"{page_origin}/browser.html")
        result = self.browser.execute_script(
            "return window.runTransfer(arguments[0]);", {
                "pairingKey": stack.pairing_key,
                "fileIds": [f["id"] for f in stack.selection()["files"]],
                "timeoutMs": TRANSFER_TIMEOUT_MS,
            })
        print("\n".join("  " + step for step in result["steps"]), flush=True)
        return result

    def failed_requests(self):
        """Every request sent since the last call that the browser gave up
        on, as (method, URL, the browser's reason); CORS refusals and failed
        preflights included."""
        sent, failed = {}, []
        for entry in self.browser.get_log("performance"):
            event = json.loads(entry["message"])["message"]
            params = event.get("params", {})
            if event["method"] == "Network.requestWillBeSent":
                sent[params["requestId"]] = (params["request"]["method"], params["request"]["url"])
            elif event["method"] == "Network.loadingFailed" and params["requestId"] in sent:
                reason = params.get("corsErrorStatus", {}).get("corsError") or params["errorText"]
                failed.append(sent[params["requestId"]] + (reason,))
        return failed

    def test_page_moves_the_selection_to_completed_and_the_browser_accepts_every_reply(self):
        stack = self.start_stack(SAMPLE_MEDIA)
        result = self.run_page(stack.service.origin, stack)

        self.assertEqual(self.failed_requests(), [])
        self.assertTrue(result["ok"], result.get("error") or result.get("transfer"))
        transfer = result["transfer"]
        self.assert_service_holds_sources(stack, transfer)
        self.assertEqual(len(transfer["files"]), len(SAMPLE_MEDIA))
        self.assertEqual(transfer["flightId"], result["flight"]["flightId"])

    def test_same_page_from_another_origin_is_refused_by_the_browser(self):
        # "localhost" reaches the same service but is not the configured
        # origin: the bridge answers without a CORS grant, so the browser
        # hides the reply from the page (the bridge did answer; it is not down).
        stack = self.start_stack({"IMG_0001.JPG": 10 * 1024})
        page_origin = stack.service.origin.replace("://127.0.0.1:", "://localhost:")
        result = self.run_page(page_origin, stack)

        self.assertFalse(result["ok"])
        self.assertIn("Failed to fetch", result["error"])
        refused = [(method, urlsplit(url).path, reason) for method, url, reason in self.failed_requests()
                   if url.startswith(BRIDGE_ORIGIN)]
        self.assertEqual(refused, [("GET", "/hello", "MissingAllowOriginHeader")])


if __name__ == "__main__":
    # Reads --harness into the shared end-to-end fixture and runs this file's tests.
    test_e2e.main()
