#!/usr/bin/env python3
"""Checks the production reference service on its own, over real TLS in the
private test network, by speaking its protocol the way the agent does:
enrolment, a flight's manifest, a single upload, an upload in parts with a
part the service already holds, a medium it already holds verified, a
failure it was told to give once, finalisation and the cache receipt.

Usage: test_production_service.py (it enters the private network itself)."""

import hashlib
import http.client
import json
import os
import ssl
import sys
import tempfile
import unittest
import uuid
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))

import testnet  # noqa: E402

testnet.reenter_unless_inside()

from production_service import SERVICE_PATH, ProductionService  # noqa: E402
from service_base import Server  # noqa: E402

STRUCTURE = "structure-essai"
ACCESS_CODE = "code d'accès 42"
KIB = 1024


def https(method, url, body=b"", headers=None):
    """One request over TLS, trusting what the system trusts: the status and
    the body as JSON (None when empty)."""
    parts = urlsplit(url)
    connection = http.client.HTTPSConnection(parts.hostname, parts.port or 443, timeout=30,
                                             context=ssl.create_default_context())
    try:
        target = parts.path + ("?" + parts.query if parts.query else "")
        connection.request(method, target, body=body, headers=headers or {})
        response = connection.getresponse()
        raw = response.read()
    finally:
        connection.close()
    return response.status, (json.loads(raw) if raw else None)


class Agent:
    """The agent's side of the protocol, one request at a time."""

    def __init__(self, token=None):
        self.token = token

    def post(self, body, headers=None):
        headers = dict(headers or {}, **{"Content-Type": "application/json"})
        if self.token is not None:
            headers["Authorization"] = "Bearer " + self.token
        return https("POST", testnet.WEB_ORIGIN + SERVICE_PATH, json.dumps(body).encode(), headers)

    def call(self, action, **members):
        status, reply = self.post(dict(members, action=action))
        if status != 200:
            raise AssertionError(f"{action} answered {status}: {reply}")
        return reply


class ProductionServiceTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="tessel-production-service-")
        self.addCleanup(folder.cleanup)
        self.service = ProductionService(folder.name, STRUCTURE, ACCESS_CODE, testnet.STORE_HOST,
                                         part_size=64 * KIB, single_max=64 * KIB)
        self.addCleanup(self.service.journal.close)
        cert, key, _ = testnet.tls_files()
        server = Server(self.service, "127.0.0.1", 443, tls=(cert, key)).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

    def enrol(self):
        # As the agent sends it: the code's UTF-8 bytes.
        status, reply = Agent().post({"action": "enroll", "structureId": STRUCTURE},
                                     {"x-structure-access-code": ACCESS_CODE.encode()})
        self.assertEqual(status, 200, reply)
        return Agent(reply["token"])

    def test_enrolment_answers_a_credential_that_opens_the_other_actions(self):
        refused = {
            "wrong code": ({"action": "enroll", "structureId": STRUCTURE}, {"x-structure-access-code": "x"}),
            "no code": ({"action": "enroll", "structureId": STRUCTURE}, {}),
            "code in Latin-1": ({"action": "enroll", "structureId": STRUCTURE},
                                {"x-structure-access-code": ACCESS_CODE.encode("latin-1")}),
            "other structure": ({"action": "enroll", "structureId": "autre"},
                                {"x-structure-access-code": ACCESS_CODE.encode()}),
            "extra member": ({"action": "enroll", "structureId": STRUCTURE, "token": "t"},
                             {"x-structure-access-code": ACCESS_CODE.encode()}),
        }
        for name, (body, headers) in refused.items():
            with self.subTest(name):
                status, reply = Agent().post(body, headers)
                self.assertIn(status, (400, 403))
                self.assertIsInstance(reply["error"], str)
        for token in (None, "not-issued"):
            with self.subTest(token=token):
                self.assertEqual(Agent(token).post({"action": "catalog"})[0], 401)
        agent = self.enrol()
        self.assertGreaterEqual(len(agent.token), 32)
        self.assertEqual(agent.call("catalog")["flights"], [])
        journal = json.dumps(self.service.journal_entries())
        self.assertNotIn(ACCESS_CODE, journal)

    def test_a_flight_is_uploaded_finalised_and_receipted_byte_for_byte(self):
        agent = self.enrol()
        media = {  # name -> (uploadRequestId, bytes)
            "IMG_0001.JPG": (str(uuid.uuid4()), os.urandom(40 * KIB)),
            "DCIM/VID_0002.MP4": (str(uuid.uuid4()), os.urandom(150 * KIB + 7)),
            "IMG_0003.jpeg": (str(uuid.uuid4()), os.urandom(70 * KIB)),
        }
        clip_id, clip = media["DCIM/VID_0002.MP4"]
        self.service.hold_part_ahead(clip_id, 2, clip[64 * KIB:128 * KIB])
        self.service.hold_verified_ahead(media["IMG_0003.jpeg"][0], media["IMG_0003.jpeg"][1])
        self.service.fail_once("sign_part", 503)

        flight = agent.call("create_flight", creationRequestId=str(uuid.uuid4()), pilotId="pilot-1",
                            flightLocalDate="2024-06-01", flightLocalTime="10:30", passengerFirstName=None)
        flight_id = flight["flightId"]
        self.assertEqual(agent.call("catalog")["flights"], [flight])
        manifest_id = str(uuid.uuid4())
        agent.call("begin", expectedFileCount=3, expectedTotalBytes=sum(len(d) for _, d in media.values()),
                   flightId=flight_id, manifestRequestId=manifest_id)
        self.assertEqual(agent.post({"action": "finalize", "flightId": flight_id})[0], 409)

        replies = {}
        for name, (upload_id, data) in media.items():
            content_type = "video/mp4" if name.endswith("MP4") else "image/jpeg"
            replies[name] = agent.call("initiate", contentSha256=hashlib.sha256(data).hexdigest(),
                                       contentType=content_type, expectedSize=len(data), fileName=name,
                                       flightId=flight_id, uploadRequestId=upload_id)
        self.assertEqual(replies["IMG_0003.jpeg"]["upload"]["status"], "verified")

        # The single upload: its signed address, with the signed content type only.
        single = replies["IMG_0001.JPG"]
        self.assertEqual(single["upload"]["uploadMode"], "single")
        url = single["uploadUrl"]
        self.assertTrue(url.startswith(f"https://{testnet.STORE_HOST}/"), url)
        photo = media["IMG_0001.JPG"][1]
        for wrong_url, headers in [(url + "0", {"Content-Type": "image/jpeg"}),
                                   (url.replace(testnet.STORE_HOST, testnet.WEB_HOST),
                                    {"Content-Type": "image/jpeg"}),
                                   (url, {"Content-Type": "image/png"})]:
            self.assertEqual(https("PUT", wrong_url, photo, headers)[0], 403, wrong_url)
        self.assertEqual(https("PUT", url, photo, {"Content-Type": "image/jpeg"})[0], 200)
        single_id = single["upload"]["mediaId"]
        self.assertEqual(agent.call("complete", flightId=flight_id, mediaId=single_id)["upload"]["status"],
                         "verified")

        # The upload in parts: part 2 is already there; sign_part fails once.
        parts = replies["DCIM/VID_0002.MP4"]["upload"]
        self.assertEqual((parts["uploadMode"], parts["partSize"]), ("multipart", 64 * KIB))
        request = {"flightId": flight_id, "mediaId": parts["mediaId"]}
        listed = agent.call("list_parts", **request)
        self.assertEqual([(p["partNumber"], p["size"]) for p in listed["parts"]], [(2, 64 * KIB)])
        self.assertEqual(agent.post(dict(request, action="sign_part", partNumber=1))[0], 503)
        for number in (1, 3):
            signed = agent.call("sign_part", partNumber=number, **request)
            piece = clip[(number - 1) * 64 * KIB:number * 64 * KIB]
            self.assertEqual(https("PUT", signed["uploadUrl"], piece)[0], 200)
        relisted = agent.call("list_parts", **request)["parts"]
        self.assertEqual(agent.post(dict(request, action="complete", parts=relisted[:2]))[0], 409)
        self.assertEqual(agent.call("complete", parts=relisted, **request)["upload"]["status"], "verified")
        self.assertEqual(agent.call("list_parts", **request)["upload"]["status"], "verified")

        self.assertEqual(agent.call("finalize", flightId=flight_id), {"manifest": {"status": "processed"}})
        receipt = agent.call("cache_receipt", flightId=flight_id)
        self.assertEqual((receipt["safeToClean"], receipt["flightId"], receipt["manifestRequestId"]),
                         (True, flight_id, manifest_id))
        self.assertEqual(sorted((f["uploadRequestId"], f["size"], f["sha256"]) for f in receipt["files"]),
                         sorted((i, len(d), hashlib.sha256(d).hexdigest()) for i, d in media.values()))
        for name, (upload_id, data) in media.items():
            self.assertTrue(self.service.object_path(flight_id, upload_id).read_bytes() == data, name)
        puts = [(e["uploadRequestId"], e.get("partNumber")) for e in self.service.journal_entries() if "put" in e]
        self.assertEqual(sorted(puts, key=str), sorted([(media["IMG_0001.JPG"][0], None),
                                                        (clip_id, 1), (clip_id, 3)], key=str))


if __name__ == "__main__":
    unittest.main(verbosity=2)
