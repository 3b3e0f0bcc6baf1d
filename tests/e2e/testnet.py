"""The private network of the production end-to-end tests: the test host
names, and a way for a test program to run itself inside
tests/testnet/run.sh (its own loopback, its own /etc/hosts, a throwaway
certificate authority that only its processes trust)."""

import os
import sys
from pathlib import Path

WEB_HOST = "agent.novatrail.test"
WEB_ORIGIN = "https://" + WEB_HOST
# Upload addresses must be https on a host ending with ".store.novatrail.test";
# the certificate covers every name under "store.novatrail.test", and the
# hosts file names the one host the service signs for.
STORE_HOST = "media.store.novatrail.test"
NAMES = [WEB_HOST, "store.novatrail.test", STORE_HOST]
RUNNER = Path(__file__).resolve().parents[1] / "testnet" / "run.sh"


def inside():
    return "TESSEL_TESTNET_CA" in os.environ


def reenter_unless_inside():
    """Runs this program again inside the private network, once."""
    if not inside():
        os.execv(str(RUNNER), [str(RUNNER), *NAMES, "--", sys.executable, *sys.argv])


def tls_files():
    """The server certificate, its key and the authority's certificate."""
    return (os.environ["TESSEL_TESTNET_CERT"], os.environ["TESSEL_TESTNET_KEY"],
            os.environ["TESSEL_TESTNET_CA"])
