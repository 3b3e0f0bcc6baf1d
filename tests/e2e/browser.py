"""Debian's Chromium, headless, driven by Selenium through chromedriver, as
the web application's browser: a page of the web origin is opened and every
bridge request is the page's own fetch, so it goes through the browser's
CORS checks and preflights.

When the web origin is https on a test host name, Chromium must trust the
test's certificate authority. Chromium reads trust from NSS, not from the
system bundle, so the authority goes into an NSS database in the browser's
own HOME (certutil), which nothing else reads.

The real web application is on a public address, and Chromium lets a public
page reach the loopback bridge only once the user has granted the site the
permission to reach this device ("loopbackNetwork"); then the requests pass
with ordinary CORS preflights. With `public_page_port` the browser counts the
test page's server (on 127.0.0.1) as public, and allow_loopback() grants that
permission as the user would.
"""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

import drive

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

FETCH_SCRIPT = """
const [method, url, headers, body, done] = arguments;
fetch(url, {method, headers, body: body === null ? undefined : body, cache: 'no-store'})
  .then(async (r) => done({status: r.status, text: await r.text()}),
        (e) => done({error: String(e)}));
"""


def trust_in_nss(home, ca_file):
    """A fresh NSS database in `home` trusting `ca_file` for servers."""
    nssdb = Path(home) / ".pki" / "nssdb"
    nssdb.mkdir(parents=True, exist_ok=True)
    subprocess.run(["certutil", "-N", "-d", f"sql:{nssdb}", "--empty-password"], check=True,
                   capture_output=True)
    subprocess.run(["certutil", "-A", "-d", f"sql:{nssdb}", "-n", "tessel-test-authority", "-t", "C,,",
                    "-i", str(ca_file)], check=True, capture_output=True)


class Browser:
    def __init__(self, ca_file=None, public_page_port=None, network_log=False):
        self.home = tempfile.mkdtemp(prefix="tessel-chromium-")
        if ca_file is not None:
            trust_in_nss(self.home, ca_file)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--disable-quic", "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         f"--user-data-dir={self.home}/profile"]:
            options.add_argument(argument)
        if public_page_port is not None:
            options.add_argument(f"--ip-address-space-overrides=127.0.0.1:{public_page_port}=public")
        if network_log:  # every request, for a test that looks at what the browser gave up on
            options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        env = dict(os.environ, HOME=self.home)
        try:
            self.driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER, env=env))
        except BaseException:
            shutil.rmtree(self.home, ignore_errors=True)
            raise
        self.driver.set_script_timeout(60)

    def allow_loopback(self, origin):
        """The user's yes to `origin` reaching this device."""
        self.driver.execute_cdp_cmd("Browser.grantPermissions",
                                    {"origin": origin, "permissions": ["loopbackNetwork"]})

    def open(self, url):
        self.driver.get(url)
        return self

    def fetch(self, method, url, headers, body):
        """The page's fetch: the status and the body text. A request the
        browser itself refuses (CORS, TLS, network) raises OSError."""
        result = self.driver.execute_async_script(FETCH_SCRIPT, method, url, headers, body)
        if "error" in result:
            raise OSError(f"{method} {url}: {result['error']}")
        return result["status"], result["text"]

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.home, ignore_errors=True)


class BrowserBridge(drive.Bridge):
    """drive.Bridge whose every request is a fetch of the page in `browser`,
    which must show a page of `origin`."""

    def __init__(self, browser, origin, port=drive.BRIDGE_PORT):
        super().__init__(origin, port)
        self.browser = browser

    def send(self, method, path, headers, data):
        headers = {k: v for k, v in headers.items() if k != "Origin"}  # the browser's own
        body = None if data is None else data.decode("utf-8")
        status, text = self.browser.fetch(method, f"http://{drive.BRIDGE_HOST}:{self.port}{path}",
                                          headers, body)
        return status, text.encode("utf-8")
