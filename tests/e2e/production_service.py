#!/usr/bin/env python3
"""A local stand-in for the operator's production web service and object store.

It answers POST /.netlify/functions/desktop-agent: "enroll" (the structure id
with the access code in the header "x-structure-access-code", answered with a
new service credential), and, with that credential as Bearer, "begin",
"initiate", "list_parts", "sign_part", "complete", "finalize",
"cache_receipt", "catalog" and "create_flight". It signs object addresses at
https://<store host>/objects/<flightId>/<mediaId>/<single|part-n> and keeps
every piece PUT there, assembles each medium when it is completed and checks
it against the announced size and hash. It also serves the static pages of
tests/e2e/web, as the web application's origin.

Tests run it in their own process (ProductionService and service_base.Server)
and can tell it, before the agent asks, to hold a part already, to hold a
medium already verified, or to fail one request once. Run as a program it
serves until interrupted.

Everything lives under the storage folder:
  uploads/<flightId>/<mediaId>/single or part-<n>   bytes received
  objects/<flightId>/<uploadRequestId>              assembled, verified media
  journal.jsonl                                     one line per request
"""

import argparse
import hashlib
import json
import re
import secrets
import sys
import threading
import time
import uuid
from pathlib import Path

from service_base import WEB_DIR, Journal, Refused, Server, Signer, read_journal, write_atomically

SERVICE_PATH = "/.netlify/functions/desktop-agent"
HEX64 = re.compile(r"^[0-9a-f]{64}$")
CONTENT_TYPES = {"jpg": "image/jpeg", "jpeg": "image/jpeg", "png": "image/png", "mp4": "video/mp4",
                 "mov": "video/quicktime", "avi": "video/x-msvideo", "mts": "video/mp2t"}
PILOTS = [{"id": "pilot-1", "name": "Pilote d'essai"}]


def is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def text_member(body, key):
    value = body.get(key)
    if not isinstance(value, str) or not value:
        raise Refused(400, f"{key} requis")
    return value


def part_etag(data):
    return '"' + hashlib.md5(data).hexdigest() + '"'


class ProductionService:
    def __init__(self, storage, structure_id, access_code, store_host, part_size=1024 * 1024,
                 single_max=1024 * 1024, put_delay=0.0, static_dir=WEB_DIR):
        self.storage = Path(storage)
        self.structure_id = structure_id
        self.access_code = access_code
        self.store_host = store_host
        self.part_size = part_size
        self.single_max = single_max
        self.put_delay = put_delay
        self.static_dir = Path(static_dir)
        self.signer = Signer()
        self.signer.base_url = f"https://{store_host}"
        self.lock = threading.Lock()
        self.tokens = set()
        self.flights = {}  # flightId -> flight (with its "manifest" and "media" by uploadRequestId)
        self.flight_requests = {}  # creationRequestId -> flightId
        self.media = {}  # mediaId -> medium
        self.failures = []  # (what, status) to answer once, in order
        self.parts_ahead = {}  # uploadRequestId -> {partNumber: bytes}
        self.verified_ahead = {}  # uploadRequestId -> bytes
        (self.storage / "uploads").mkdir(parents=True, exist_ok=True)
        (self.storage / "objects").mkdir(parents=True, exist_ok=True)
        self.journal = Journal(self.storage)

    # What a test can ask for.
    def fail_once(self, what, status=503):
        """The next request for `what` (an action, or "put") answers `status` once."""
        with self.lock:
            self.failures.append((what, status))

    def hold_part_ahead(self, upload_request_id, part_number, data):
        """When the medium is initiated, this part is already stored."""
        with self.lock:
            self.parts_ahead.setdefault(upload_request_id, {})[part_number] = bytes(data)

    def hold_verified_ahead(self, upload_request_id, data):
        """When the medium is initiated with this size and hash, it is already verified."""
        with self.lock:
            self.verified_ahead[upload_request_id] = bytes(data)

    def journal_entries(self):
        return read_journal(self.storage)

    def object_path(self, flight_id, upload_request_id):
        return self.storage / "objects" / flight_id / upload_request_id

    # What the HTTP handler calls.
    def post(self, path, headers, data):
        if path != SERVICE_PATH:
            raise Refused(404, "Introuvable")
        try:
            body = json.loads(data)
        except ValueError:
            raise Refused(400, "JSON invalide")
        action = body.get("action") if isinstance(body, dict) else None
        if action == "enroll":
            self.journal.log({"request": {"action": "enroll", "keys": sorted(body)}})
            return self.enroll(body, headers)
        authorization = headers.get("Authorization", "")
        with self.lock:
            known = authorization.startswith("Bearer ") and authorization[7:] in self.tokens
        if not known:
            raise Refused(401, "Identifiant de service refusé")
        self.journal.log({"request": body})
        handler = getattr(self, "action_" + action, None) if isinstance(action, str) else None
        if handler is None:
            raise Refused(400, "Action inconnue")
        self.take_failure(action)
        return handler(body)

    def put(self, host, path, query, headers, data):
        if host.split(":")[0] != self.store_host:
            raise Refused(403, "Hôte de stockage inattendu")
        match = re.fullmatch(r"/objects/([^/]+)/([^/]+)/(single|part-([0-9]+))", path)
        if not match:
            raise Refused(403, "Signature invalide")
        self.signer.check(path, query)
        flight_id, media_id, piece, number = match.groups()
        with self.lock:
            medium = self.media.get(media_id)
        if medium is None or medium["flightId"] != flight_id:
            raise Refused(403, "Signature invalide")
        if piece == "single" and headers.get("Content-Type") != medium["contentType"]:
            raise Refused(403, "Type de contenu différent de la signature")
        self.take_failure("put")
        write_atomically(self.upload_dir(medium) / piece, data)
        entry = {"put": path, "uploadRequestId": medium["uploadRequestId"], "size": len(data),
                 "sha256": hashlib.sha256(data).hexdigest()}
        if number is not None:
            entry["partNumber"] = int(number)
        self.journal.log(entry)
        if self.put_delay:
            time.sleep(self.put_delay)

    def take_failure(self, what):
        with self.lock:
            for i, (kind, status) in enumerate(self.failures):
                if kind == what:
                    del self.failures[i]
                    self.journal.log({"failedOnce": what, "status": status})
                    raise Refused(status, "Échec demandé par le test")

    # Enrolment.
    def enroll(self, body, headers):
        if sorted(body) != ["action", "structureId"]:
            raise Refused(400, "Requête invalide")
        code = headers.get("x-structure-access-code")
        if code is not None:  # the header's bytes are UTF-8; http.server reads them as Latin-1
            code = code.encode("latin-1").decode("utf-8", "replace")
        if body["structureId"] != self.structure_id or code != self.access_code:
            raise Refused(403, "Structure ou code d'accès refusé")
        token = secrets.token_urlsafe(32)
        with self.lock:
            self.tokens.add(token)
        return {"token": token}

    # Flights.
    def action_catalog(self, body):
        with self.lock:
            flights = [self.flight_view(f) for f in self.flights.values()]
        return {"pilots": PILOTS, "flights": flights}

    def action_create_flight(self, body):
        request_id = text_member(body, "creationRequestId")
        if body.get("pilotId") not in [p["id"] for p in PILOTS]:
            raise Refused(400, "Pilote inconnu")
        with self.lock:
            flight_id = self.flight_requests.get(request_id)
            if flight_id is None:
                flight_id = str(uuid.uuid4())
                self.flight_requests[request_id] = flight_id
                self.flights[flight_id] = {
                    "flightId": flight_id,
                    "pilotId": body.get("pilotId"),
                    "flightLocalDate": body.get("flightLocalDate"),
                    "flightLocalTime": body.get("flightLocalTime"),
                    "passengerFirstName": body.get("passengerFirstName"),
                    "manifest": None,
                    "media": {},
                }
            return self.flight_view(self.flights[flight_id])

    @staticmethod
    def flight_view(flight):
        return {k: v for k, v in flight.items() if k not in ("manifest", "media")}

    def flight(self, body):
        flight = self.flights.get(body.get("flightId"))
        if flight is None:
            raise Refused(404, "Vol inconnu")
        return flight

    # The upload protocol.
    def action_begin(self, body):
        count, total = body.get("expectedFileCount"), body.get("expectedTotalBytes")
        request_id = text_member(body, "manifestRequestId")
        if not is_count(count) or not is_count(total) or count == 0:
            raise Refused(400, "Manifeste invalide")
        manifest = {"manifestRequestId": request_id, "expectedFileCount": count,
                    "expectedTotalBytes": total, "status": "open"}
        with self.lock:
            flight = self.flight(body)
            known = flight["manifest"]
            if known is None:
                flight["manifest"] = manifest
            elif {k: known[k] for k in manifest if k != "status"} != {k: manifest[k] for k in manifest
                                                                       if k != "status"}:
                raise Refused(409, "Manifeste différent")
            return {"manifest": {"status": flight["manifest"]["status"]}}

    def action_initiate(self, body):
        upload_request_id = text_member(body, "uploadRequestId")
        name = text_member(body, "fileName")
        size, sha256 = body.get("expectedSize"), body.get("contentSha256")
        if not is_count(size) or not isinstance(sha256, str) or not HEX64.match(sha256):
            raise Refused(400, "Média invalide")
        if body.get("contentType") != CONTENT_TYPES.get(name.rsplit(".", 1)[-1].lower()):
            raise Refused(400, "Type de contenu invalide")
        with self.lock:
            flight = self.flight(body)
            if flight["manifest"] is None:
                raise Refused(409, "Manifeste absent")
            medium = flight["media"].get(upload_request_id)
            if medium is None:
                medium = self.new_medium(flight, upload_request_id, name, body["contentType"], size, sha256)
            elif (medium["size"], medium["sha256"], medium["fileName"]) != (size, sha256, name):
                raise Refused(409, "Média différent")
            reply = {"upload": {"mediaId": medium["mediaId"], "status": medium["status"],
                                "uploadMode": medium["mode"]}}
            if medium["mode"] == "single":
                reply["uploadUrl"] = self.signer.sign(self.piece_path(medium, "single"))
            else:
                reply["upload"]["partSize"] = self.part_size
            return reply

    def new_medium(self, flight, upload_request_id, name, content_type, size, sha256):
        medium = {"mediaId": str(uuid.uuid4()), "flightId": flight["flightId"],
                  "uploadRequestId": upload_request_id, "fileName": name, "contentType": content_type,
                  "size": size, "sha256": sha256, "status": "pending",
                  "mode": "single" if size <= self.single_max else "multipart"}
        ahead = self.verified_ahead.pop(upload_request_id, None)
        if ahead is not None and len(ahead) == size and hashlib.sha256(ahead).hexdigest() == sha256:
            write_atomically(self.object_path(flight["flightId"], upload_request_id), ahead)
            medium["status"] = "verified"
        for number, data in self.parts_ahead.pop(upload_request_id, {}).items():
            write_atomically(self.upload_dir(medium) / f"part-{number}", data)
        flight["media"][upload_request_id] = medium
        self.media[medium["mediaId"]] = medium
        return medium

    def upload_dir(self, medium):
        return self.storage / "uploads" / medium["flightId"] / medium["mediaId"]

    @staticmethod
    def piece_path(medium, piece):
        return f"/objects/{medium['flightId']}/{medium['mediaId']}/{piece}"

    def medium_of(self, body):
        """The medium named by the request's "mediaId", of the request's flight."""
        flight = self.flight(body)
        medium = self.media.get(body.get("mediaId"))
        if medium is None or medium["flightId"] != flight["flightId"]:
            raise Refused(404, "Média inconnu")
        return medium

    def part_count(self, medium):
        return -(-medium["size"] // self.part_size)

    def stored_parts(self, medium):
        parts = []
        for number in range(1, self.part_count(medium) + 1):
            path = self.upload_dir(medium) / f"part-{number}"
            if path.is_file():
                data = path.read_bytes()
                parts.append({"etag": part_etag(data), "partNumber": number, "size": len(data)})
        return parts

    def action_list_parts(self, body):
        with self.lock:
            medium = self.medium_of(body)
        return {"upload": {"status": medium["status"]}, "parts": self.stored_parts(medium)}

    def action_sign_part(self, body):
        number = body.get("partNumber")
        with self.lock:
            medium = self.medium_of(body)
        if medium["mode"] != "multipart" or not is_count(number) or not 1 <= number <= self.part_count(medium):
            raise Refused(400, "partNumber invalide")
        reply = {"upload": {"status": medium["status"]}}
        if medium["status"] != "verified":
            reply["uploadUrl"] = self.signer.sign(self.piece_path(medium, f"part-{number}"))
        return reply

    def action_complete(self, body):
        with self.lock:
            medium = self.medium_of(body)
        if medium["status"] == "verified":
            return {"upload": {"status": "verified"}}
        folder = self.upload_dir(medium)
        if medium["mode"] == "single":
            pieces = [folder / "single"]
        else:
            # The agent passes back what "list_parts" answered: it must name
            # every part, as stored.
            if body.get("parts") != self.stored_parts(medium):
                raise Refused(409, "Liste des parties différente")
            pieces = [folder / f"part-{n}" for n in range(1, self.part_count(medium) + 1)]
        if not all(p.is_file() for p in pieces):
            raise Refused(409, "Parties manquantes")
        data = b"".join(p.read_bytes() for p in pieces)
        if len(data) != medium["size"] or hashlib.sha256(data).hexdigest() != medium["sha256"]:
            raise Refused(409, "Contenu différent du manifeste")
        write_atomically(self.object_path(medium["flightId"], medium["uploadRequestId"]), data)
        with self.lock:
            medium["status"] = "verified"
        return {"upload": {"status": "verified"}}

    def action_finalize(self, body):
        with self.lock:
            flight = self.flight(body)
            manifest = flight["manifest"]
            if manifest is None:
                raise Refused(409, "Manifeste absent")
            verified = [m for m in flight["media"].values() if m["status"] == "verified"]
            if (len(verified) != manifest["expectedFileCount"]
                    or sum(m["size"] for m in verified) != manifest["expectedTotalBytes"]):
                raise Refused(409, "Médias non vérifiés")
            manifest["status"] = "processed"
            return {"manifest": {"status": "processed"}}

    def action_cache_receipt(self, body):
        with self.lock:
            flight = self.flight(body)
            manifest = flight["manifest"]
            if manifest is None or manifest["status"] != "processed":
                raise Refused(409, "Manifeste non finalisé")
            files = [{"mediaId": m["mediaId"], "sha256": m["sha256"], "size": m["size"],
                      "uploadRequestId": m["uploadRequestId"]}
                     for m in flight["media"].values() if m["status"] == "verified"]
            return {"files": files, "flightId": flight["flightId"],
                    "manifestRequestId": manifest["manifestRequestId"], "safeToClean": True}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--storage", required=True, help="folder for everything received")
    parser.add_argument("--structure", required=True, help="the structure id enrolment accepts")
    parser.add_argument("--access-code", required=True, help="the access code enrolment accepts")
    parser.add_argument("--store-host", required=True, help="host name of the signed upload addresses")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="its private key (PEM)")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--port-file", help="write the port here once listening")
    parser.add_argument("--part-size", type=int, default=1024 * 1024)
    parser.add_argument("--single-max", type=int, default=1024 * 1024)
    parser.add_argument("--put-delay", type=float, default=0.0)
    args = parser.parse_args(argv)

    service = ProductionService(args.storage, args.structure, args.access_code, args.store_host,
                                args.part_size, args.single_max, args.put_delay)
    server = Server(service, "127.0.0.1", args.port, tls=(args.cert, args.key))
    if args.port != 443:
        service.signer.base_url += f":{server.port}"
    return server.run(f"Production reference service listening on 127.0.0.1:{server.port}", args.port_file)


if __name__ == "__main__":
    sys.exit(main())
