"""What the two local stand-ins for the operator's web service share: the
refusal with its "error" text, the journal of requests, HMAC-signed object
addresses and the PUT sink that keeps every piece it receives, the HTTP
handler (JSON posts, signed PUTs, the static pages of the web application)
and the server, over plain HTTP or TLS.

A service object gives the handler:
  post(path, headers, data)  -> the JSON value to answer with 200, or raises Refused
  put(host, path, query, headers, data)  -> stores the piece (answered 200), or raises Refused
  static_dir                 the folder served by GET
"""

import hashlib
import hmac
import json
import os
import secrets
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

STATIC_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8"}
MAX_BODY = 64 * 1024 * 1024
WEB_DIR = Path(__file__).resolve().parent / "web"


class Refused(Exception):
    """A request the service refuses: HTTP status and its "error" text."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class Journal:
    """One JSON line per request, in journal.jsonl of the storage folder."""

    def __init__(self, storage):
        self.lock = threading.Lock()
        self.file = open(Path(storage) / "journal.jsonl", "a", encoding="utf-8")

    def log(self, entry):
        with self.lock:
            self.file.write(json.dumps(entry, sort_keys=True) + "\n")
            self.file.flush()

    def close(self):
        with self.lock:
            self.file.close()


def read_journal(storage):
    path = Path(storage) / "journal.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line]


class Signer:
    """Object addresses signed with an HMAC of their path, as the query."""

    def __init__(self):
        self.secret = secrets.token_bytes(32)
        self.base_url = ""  # set once the server's address is known

    def sign(self, path):
        sig = hmac.new(self.secret, path.encode(), hashlib.sha256).hexdigest()
        return f"{self.base_url}{path}?sig={sig}"

    def check(self, path, query):
        want = hmac.new(self.secret, path.encode(), hashlib.sha256).hexdigest()
        got = parse_qs(query).get("sig", [""])[0]
        if not hmac.compare_digest(want, got):
            raise Refused(403, "Signature invalide")


def write_atomically(path, data):
    """Stores a whole piece or nothing: a cut-off upload never leaves half a file."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(path.name + ".tmp-" + secrets.token_hex(4))
    temporary.write_bytes(data)
    os.replace(temporary, path)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TesselReferenceService"

    @property
    def service(self):
        return self.server.service

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            total = 0
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                total += size
                if total > MAX_BODY:
                    self.close_connection = True
                    raise Refused(413, "Corps trop grand")
                chunk = self.rfile.read(size)
                if len(chunk) != size:
                    raise ConnectionError("body cut short")
                chunks.append(chunk)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.close_connection = True
            raise Refused(413, "Corps trop grand")
        data = self.rfile.read(length)
        if len(data) != length:
            # The client went away in the middle of its body: keep nothing.
            raise ConnectionError("body cut short")
        return data

    def reply(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, status, value):
        self.reply(status, json.dumps(value, ensure_ascii=False).encode("utf-8"))

    def answer(self, work):
        try:
            value = work(self.read_body())
            self.reply_json(200, value) if value is not None else self.reply(200, b"", "text/plain")
        except Refused as refused:
            self.reply_json(refused.status, {"error": refused.text})
        except (ConnectionError, ValueError, ssl.SSLError):
            self.close_connection = True

    def do_POST(self):
        self.answer(lambda data: self.service.post(urlsplit(self.path).path, self.headers, data))

    def do_PUT(self):
        url = urlsplit(self.path)
        self.answer(lambda data: self.service.put(self.headers.get("Host", ""), url.path, url.query,
                                                  self.headers, data))

    def do_GET(self):
        name = urlsplit(self.path).path.lstrip("/") or "index.html"
        path = Path(self.service.static_dir) / name
        if "/" in name or path.suffix not in STATIC_TYPES or not path.is_file():
            self.reply_json(404, {"error": "Introuvable"})
            return
        self.reply(200, path.read_bytes(), STATIC_TYPES[path.suffix])

    do_HEAD = do_GET


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, service, host, port, tls=None):
        super().__init__((host, port), Handler)
        self.service = service
        if tls is not None:
            cert, key = tls
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            # The handshake runs on the connection's own thread, at its first
            # read, so a client that opens a connection and waits (as browsers
            # do) never holds up the others.
            self.socket = context.wrap_socket(self.socket, server_side=True,
                                              do_handshake_on_connect=False)

    @property
    def port(self):
        return self.server_address[1]

    def start(self):
        """Serves on a thread of its own; stop with shutdown()."""
        thread = threading.Thread(target=self.serve_forever, daemon=True)
        thread.start()
        return self

    def handle_error(self, request, client_address):
        pass  # a client that went away or failed its handshake

    def run(self, banner, port_file=None):
        """Announces the port (in `port_file` too, when given) and serves
        until interrupted; the exit status of a service's main."""
        if port_file:
            write_port_file(port_file, self.port)
        print(banner, flush=True)
        try:
            self.serve_forever()
        except KeyboardInterrupt:
            pass
        return 0


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(port))
    os.replace(temporary, path)
