#!/usr/bin/env python3
"""A local stand-in for the operator's web service and object store.

It answers the agent's test upload protocol on POST /v1/upload (begin,
initiate, sign_part, complete, finalize) and the bridge's relayed "catalog"
and "create_flight", signs PUT addresses on itself and stores what they
receive on disk, and serves the static pages of tests/e2e/web at its own
origin, which the harness is configured to trust as the web application.

Everything lives under --storage:
  uploads/<transferId>/<uploadRequestId>/part-<n> or single   bytes received
  objects/<transferId>/<uploadRequestId>                       assembled objects
  journal.jsonl                                                one line per request
"""

import argparse
import hashlib
import json
import re
import sys
import threading
import time
import uuid
from pathlib import Path

from service_base import WEB_DIR, Journal, Refused, Server, Signer, write_atomically

UUID_RE = re.compile(r"^[0-9a-fA-F-]{32,36}$")
SERVICE_PATH = "/v1/upload"


class Service:
    def __init__(self, storage, agent_key, part_size, single_max, put_delay, static_dir):
        self.storage = Path(storage)
        self.agent_key = agent_key
        self.part_size = part_size
        self.single_max = single_max
        self.put_delay = put_delay
        self.static_dir = Path(static_dir)
        self.signer = Signer()
        self.lock = threading.Lock()
        self.transfers = {}  # transferId -> {"manifest": {...}, "files": {id: entry}, "completed": bool}
        self.flights = {}  # creationRequestId -> flight
        (self.storage / "uploads").mkdir(parents=True, exist_ok=True)
        (self.storage / "objects").mkdir(parents=True, exist_ok=True)
        self.journal = Journal(self.storage)

    def log(self, entry):
        self.journal.log(entry)

    def sign(self, path):
        return self.signer.sign(path)

    def upload_dir(self, transfer_id, upload_id):
        return self.storage / "uploads" / transfer_id / upload_id

    def object_path(self, transfer_id, upload_id):
        return self.storage / "objects" / transfer_id / upload_id

    # The service actions.
    def handle_action(self, body):
        action = body.get("action") if isinstance(body, dict) else None
        handler = getattr(self, "action_" + action, None) if isinstance(action, str) else None
        if handler is None:
            raise Refused(400, "Action inconnue")
        return handler(body)

    def transfer(self, body):
        transfer_id = body.get("transferId")
        if not isinstance(transfer_id, str) or transfer_id not in self.transfers:
            raise Refused(404, "Transfert inconnu")
        return transfer_id, self.transfers[transfer_id]

    def file_entry(self, body):
        transfer_id, transfer = self.transfer(body)
        upload_id = body.get("uploadRequestId")
        if not isinstance(upload_id, str) or upload_id not in transfer["files"]:
            raise Refused(404, "Fichier inconnu")
        return transfer_id, upload_id, transfer["files"][upload_id]

    def action_begin(self, body):
        transfer_id = body.get("transferId")
        files = body.get("files")
        if not isinstance(transfer_id, str) or not UUID_RE.match(transfer_id):
            raise Refused(400, "transferId invalide")
        if not isinstance(files, list) or not files:
            raise Refused(400, "files invalide")
        manifest = {"manifestRequestId": body.get("manifestRequestId"), "files": files}
        with self.lock:
            known = self.transfers.get(transfer_id)
            if known is not None:
                if known["manifest"] != manifest:
                    raise Refused(409, "Manifeste différent")
                return {"status": "begun"}
            entries = {}
            for f in files:
                upload_id = f.get("uploadRequestId") if isinstance(f, dict) else None
                if not isinstance(upload_id, str) or not UUID_RE.match(upload_id):
                    raise Refused(400, "uploadRequestId invalide")
                if not isinstance(f.get("size"), int) or f["size"] < 0:
                    raise Refused(400, "size invalide")
                entries[upload_id] = {
                    "name": f.get("name"),
                    "size": f["size"],
                    "sha256": f.get("sha256"),
                    "mode": "single" if f["size"] <= self.single_max else "parts",
                    "verified": False,
                }
            self.transfers[transfer_id] = {"manifest": manifest, "files": entries, "completed": False}
        return {"status": "begun"}

    def stored_parts(self, transfer_id, upload_id, entry):
        folder = self.upload_dir(transfer_id, upload_id)
        parts = []
        count = -(-entry["size"] // self.part_size)
        for number in range(1, count + 1):
            path = folder / f"part-{number}"
            if path.is_file():
                parts.append({"partNumber": number, "size": path.stat().st_size})
        return parts

    def action_initiate(self, body):
        transfer_id, upload_id, entry = self.file_entry(body)
        if entry["verified"]:
            return {"status": "verified"}
        if entry["mode"] == "single":
            path = f"/objects/{transfer_id}/{upload_id}/single"
            return {"status": "pending", "uploadMode": "single", "uploadUrl": self.sign(path)}
        return {
            "status": "pending",
            "uploadMode": "parts",
            "partSize": self.part_size,
            "parts": self.stored_parts(transfer_id, upload_id, entry),
        }

    def action_sign_part(self, body):
        transfer_id, upload_id, entry = self.file_entry(body)
        number = body.get("partNumber")
        count = -(-entry["size"] // self.part_size)
        if entry["mode"] != "parts" or not isinstance(number, int) or not 1 <= number <= count:
            raise Refused(400, "partNumber invalide")
        if entry["verified"]:
            return {"status": "verified"}
        return {"status": "pending", "uploadUrl": self.sign(f"/objects/{transfer_id}/{upload_id}/part-{number}")}

    def action_complete(self, body):
        transfer_id, upload_id, entry = self.file_entry(body)
        if entry["verified"]:
            return {"status": "verified"}
        folder = self.upload_dir(transfer_id, upload_id)
        if entry["mode"] == "single":
            pieces = [folder / "single"]
        else:
            count = -(-entry["size"] // self.part_size)
            pieces = [folder / f"part-{n}" for n in range(1, count + 1)]
        if not all(p.is_file() for p in pieces):
            raise Refused(409, "Parties manquantes")
        data = b"".join(p.read_bytes() for p in pieces)
        if len(data) != entry["size"] or hashlib.sha256(data).hexdigest() != entry["sha256"]:
            raise Refused(409, "Contenu différent du manifeste")
        write_atomically(self.object_path(transfer_id, upload_id), data)
        with self.lock:
            entry["verified"] = True
        return {"status": "verified"}

    def action_finalize(self, body):
        transfer_id, transfer = self.transfer(body)
        missing = [f["name"] for f in transfer["files"].values() if not f["verified"]]
        if missing:
            raise Refused(409, "Fichiers non vérifiés : " + ", ".join(map(str, missing)))
        with self.lock:
            transfer["completed"] = True
        return {"status": "completed", "transferId": transfer_id}

    def action_catalog(self, body):
        with self.lock:
            flights = list(self.flights.values())
        return {
            "pilots": [{"id": "pilot-1", "name": "Pilote d'essai"}],
            "flights": flights,
        }

    def action_create_flight(self, body):
        request_id = body.get("creationRequestId")
        if not isinstance(request_id, str) or not request_id:
            raise Refused(400, "creationRequestId requis")
        with self.lock:
            flight = self.flights.get(request_id)
            if flight is None:
                flight = {
                    "flightId": str(uuid.uuid4()),
                    "pilotId": body.get("pilotId"),
                    "flightLocalDate": body.get("flightLocalDate"),
                    "flightLocalTime": body.get("flightLocalTime"),
                    "passengerFirstName": body.get("passengerFirstName"),
                }
                self.flights[request_id] = flight
        return dict(flight)

    # What the HTTP handler calls.
    def post(self, path, headers, data):
        if path != SERVICE_PATH:
            raise Refused(404, "Introuvable")
        if headers.get("Authorization") != "Bearer " + self.agent_key:
            raise Refused(401, "Identifiant de service refusé")
        try:
            body = json.loads(data)
        except ValueError:
            raise Refused(400, "JSON invalide")
        self.log({"request": body})
        return self.handle_action(body)

    def put(self, host, path, query, headers, data):
        match = re.fullmatch(r"/objects/([^/]+)/([^/]+)/(single|part-[0-9]+)", path)
        if not match:
            raise Refused(403, "Signature invalide")
        self.signer.check(path, query)
        transfer_id, upload_id, piece = match.groups()
        if not UUID_RE.match(transfer_id) or not UUID_RE.match(upload_id):
            raise Refused(403, "Signature invalide")
        write_atomically(self.upload_dir(transfer_id, upload_id) / piece, data)
        self.log({"put": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
        if self.put_delay:
            time.sleep(self.put_delay)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--storage", required=True, help="folder for everything received")
    parser.add_argument("--agent-key", required=True, help="the agent's service credential")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--port-file", help="write the port here once listening")
    parser.add_argument("--part-size", type=int, default=1024 * 1024)
    parser.add_argument("--single-max", type=int, default=1024 * 1024,
                        help="files up to this size are uploaded in one PUT")
    parser.add_argument("--put-delay", type=float, default=0.0,
                        help="seconds to wait before answering each PUT")
    parser.add_argument("--static", default=str(WEB_DIR))
    args = parser.parse_args(argv)

    service = Service(args.storage, args.agent_key, args.part_size, args.single_max,
                      args.put_delay, args.static)
    server = Server(service, "127.0.0.1", args.port)
    service.signer.base_url = f"http://127.0.0.1:{server.port}"
    return server.run(f"Reference service listening on http://127.0.0.1:{server.port}", args.port_file)


if __name__ == "__main__":
    sys.exit(main())
