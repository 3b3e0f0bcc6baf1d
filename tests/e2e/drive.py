#!/usr/bin/env python3
"""Drives the agent's bridge the way the web application does.

It opens a session with a pairing key, prepares the media of a listing
("selection.json"), follows GET /snapshot until the transfer completes and
prints its progress. The end-to-end tests import it; the demo runs it.
"""

import argparse
import http.client
import json
import sys
import time
import uuid

BRIDGE_HOST = "127.0.0.1"
BRIDGE_PORT = 47831
FINAL = ("completed", "abandoned")
NEEDS_ACTION = ("action_required", "paused")
# "delete_source_media" for a transfer listed from a folder, not a card.
NOT_REMOVABLE = "La source de ce transfert n'est pas une carte SD amovible"


class BridgeError(Exception):
    def __init__(self, status, body):
        super().__init__(f"bridge answered {status}: {body}")
        self.status = status
        self.body = body


class Bridge:
    """One web-application client of the bridge, from `origin`."""

    def __init__(self, origin, port=BRIDGE_PORT, timeout=30):
        self.origin = origin
        self.port = port
        self.timeout = timeout
        self.token = None

    def request(self, method, path, body=None, pairing_key=None):
        headers = {"Origin": self.origin}
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        if pairing_key is not None:
            headers["x-tessel-pairing"] = pairing_key
        status, raw = self.send(method, path, headers, data)
        value = json.loads(raw) if raw else None
        if status != 200:
            raise BridgeError(status, value)
        return value

    def send(self, method, path, headers, data):
        """One exchange with the bridge: its status and body."""
        connection = http.client.HTTPConnection(BRIDGE_HOST, self.port, timeout=self.timeout)
        try:
            connection.request(method, path, body=data, headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def pair(self):
        """Asks to pair (the agent asks its user); keeps the session it opens
        and answers the reply, which holds the new pairing key."""
        self.token = None
        reply = self.request("POST", "/pair", body={})
        self.token = reply["token"]
        return reply

    def open_session(self, pairing_key):
        # The session route reads no body but demands the JSON content type.
        self.token = None
        reply = self.request("POST", "/session", body={}, pairing_key=pairing_key)
        self.token = reply["token"]
        return reply

    def command(self, action, **members):
        body = {"action": action, "commandId": str(uuid.uuid4())}
        body.update(members)
        return self.request("POST", "/command", body=body)

    def snapshot(self):
        return self.request("GET", "/snapshot")

    def transfer(self, transfer_id):
        for transfer in self.snapshot()["transfers"]:
            if transfer["id"] == transfer_id:
                return transfer
        raise BridgeError(200, f"transfer {transfer_id} is not in the snapshot")


def wait_until_serving(origin, timeout, port=BRIDGE_PORT):
    """Polls GET /hello until the bridge answers; returns the greeting."""
    deadline = time.monotonic() + timeout
    bridge = Bridge(origin, port, timeout=2)
    while True:
        try:
            return bridge.request("GET", "/hello")
        except (OSError, http.client.HTTPException):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def progress_line(transfer):
    total = transfer["totalBytes"]
    line = (f"{transfer['status']:<16} copied {transfer['copiedBytes']}/{total}"
            f"  uploaded {transfer['uploadedBytes']}/{total}")
    if transfer["error"]:
        line += f"  ({transfer['error']})"
    return line


def follow(bridge, transfer_id, timeout, on_change=None, interval=0.2):
    """Reads the snapshot until the transfer reaches a final status, or one
    that waits for the user; returns the transfer as last seen. Raises
    TimeoutError past `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        transfer = bridge.transfer(transfer_id)
        seen = (transfer["status"], transfer["copiedBytes"], transfer["uploadedBytes"], transfer["error"])
        if seen != last and on_change:
            on_change(transfer)
        last = seen
        if transfer["status"] in FINAL or transfer["status"] in NEEDS_ACTION:
            return transfer
        if time.monotonic() > deadline:
            raise TimeoutError(f"transfer still {transfer['status']} after {timeout} s")
        time.sleep(interval)


def run_transfer(bridge, pairing_key, selection, timeout, on_change=None, flight=None):
    """The web application's whole path: session, prepare, follow."""
    bridge.open_session(pairing_key)
    members = {"fileIds": [f["id"] for f in selection["files"]]}
    if flight is not None:
        members["flightId"] = flight
    transfer_id = bridge.command("prepare", **members)["transferId"]
    return follow(bridge, transfer_id, timeout, on_change)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--origin", required=True, help="the web origin the agent trusts")
    parser.add_argument("--pairing-key", required=True)
    parser.add_argument("--selection", required=True, help="the listing to prepare (selection.json)")
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args(argv)

    with open(args.selection, encoding="utf-8") as f:
        selection = json.load(f)
    wait_until_serving(args.origin, 30)
    bridge = Bridge(args.origin)
    print(f"Preparing {len(selection['files'])} files:", flush=True)
    for f in selection["files"]:
        print(f"  {f['name']} ({f['size']} bytes)", flush=True)
    transfer = run_transfer(bridge, args.pairing_key, selection, args.timeout,
                            on_change=lambda t: print("  " + progress_line(t), flush=True))
    print(f"Transfer {transfer['id']}: {transfer['status']}", flush=True)
    return 0 if transfer["status"] == "completed" else 1


if __name__ == "__main__":
    sys.exit(main())
