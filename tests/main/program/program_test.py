#!/usr/bin/env python3
"""The agent program itself, as a pilot's desktop runs it.

Runs inside tests/testnet/run.sh (its own loopback, so the bridge's port 47831
is the test's) and tests/session/run.sh --keyring --display (a private X
display, D-Bus session bus and unlocked keyring, and a home of its own). A
StatusNotifierWatcher stand-in (sni_watcher.py) plays the desktop's tray host,
so the tray menu is read and clicked over D-Bus as a tray host does.

  program_test.py --agent PATH --origin ORIGIN --scenario unenrolled|enrolled|locked
"""
import argparse
import hashlib
import http.client
import json
import os
import queue
import sqlite3
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
gi.require_version("Secret", "1")
from gi.repository import Gio, GLib, Secret  # noqa: E402
from Xlib import X, Xatom, display as xdisplay, protocol  # noqa: E402

HERE = Path(__file__).resolve().parent
TITLE = "Novatrail Agent"
LABELS = ["État / association", "Révoquer les navigateurs associés",
          "Quitter (suspend les transferts)"]
HOME = Path(os.environ["HOME"])
STATE_ROOT = Path(os.environ["XDG_DATA_HOME"]) / "Novatrail/NovatrailTessel/data"
AUTOSTART = Path(os.environ["XDG_CONFIG_HOME"]) / "autostart/Novatrail Agent Tessel.desktop"
BUS = Gio.bus_get_sync(Gio.BusType.SESSION, None)
started = []


def fail(message):
    raise AssertionError(message)


def wait_for(what, predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def start(command, **kwargs):
    process = subprocess.Popen(command, **kwargs)
    started.append(process)
    return process


def stop_started():
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()


# --- The tray, over D-Bus ----------------------------------------------------

class Watcher:
    """The StatusNotifierWatcher stand-in and the tray icons registered with it."""

    def __init__(self):
        self.process = start([sys.executable, str(HERE / "sni_watcher.py")],
                             stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if self.next_line(30) != "ready":
            fail("the watcher stand-in did not start")

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def next_line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            fail("no tray icon registered within %d s" % timeout)
        if line is None:
            fail("the watcher ended")
        return line


class Tray:
    """The next tray icon that registers with the watcher stand-in."""

    def __init__(self, watcher, timeout=30):
        item = json.loads(watcher.next_line(timeout))
        self.bus_name, self.path = item["bus_name"], item["path"]

    def prop(self, name):
        reply = BUS.call_sync(self.bus_name, self.path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                              GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def menu_items(self):
        """[(id, label)] of the menu's top level, in order."""
        menu = self.prop("Menu")
        reply = BUS.call_sync(self.bus_name, menu, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), None,
                              Gio.DBusCallFlags.NONE, 5000, None)
        _, (_, _, children) = reply.unpack()
        return [(child[0], child[1].get("label")) for child in children
                if child[1].get("visible", True) and child[1].get("type") != "separator"]

    def click(self, label):
        ids = {item_label: item_id for item_id, item_label in self.menu_items()}
        BUS.call_sync(self.bus_name, self.prop("Menu"), "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (ids[label], "clicked", GLib.Variant("s", ""), 0)),
                      None, Gio.DBusCallFlags.NONE, 5000, None)


# --- The window, over X ------------------------------------------------------

class Screen:
    def __init__(self):
        self.display = xdisplay.Display()
        self.root = self.display.screen().root

    def main_window(self):
        """The program's window titled TITLE, or None."""
        pending = [self.root]
        while pending:
            window = pending.pop()
            try:
                name = window.get_wm_name()
                children = window.query_tree().children
            except Exception:  # gone meanwhile
                continue
            if name == TITLE:
                return window
            pending.extend(children)
        return None

    def visible(self):
        window = self.main_window()
        return window is not None and window.get_attributes().map_state == X.IsViewable

    def request_close(self):
        """What a window manager sends when the user closes the window."""
        window = self.main_window()
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.display.flush()


# --- The bridge ---------------------------------------------------------------

def post_session(origin, pairing_key):
    connection = http.client.HTTPConnection("127.0.0.1", 47831, timeout=10)
    connection.request("POST", "/session", body=b"{}", headers={
        "Host": "127.0.0.1:47831", "Origin": origin, "Content-Type": "application/json",
        "x-tessel-pairing": pairing_key})
    status = connection.getresponse().status
    connection.close()
    return status


def bridge_listens():
    try:
        connection = http.client.HTTPConnection("127.0.0.1", 47831, timeout=2)
        connection.request("GET", "/hello")
        connection.getresponse().read()
        return True
    except OSError:
        return False


def enrol_on_disk(origin, pairing_key):
    """What a successful enrolment leaves: config.json, the credential, and a
    browser paired before."""
    STATE_ROOT.mkdir(parents=True)
    config = {"environment": "novatrail-desktop", "webOrigin": origin, "apiUrl": origin,
              "localHarness": False}
    (STATE_ROOT / "config.json").write_text(json.dumps(config, indent=2))
    schema = Secret.Schema.new("com.novatrail.tessel", Secret.SchemaFlags.NONE, {
        "service": Secret.SchemaAttributeType.STRING,
        "username": Secret.SchemaAttributeType.STRING})
    Secret.password_store_sync(schema, {"service": "NovatrailTessel", "username": "backend"},
                               Secret.COLLECTION_DEFAULT, "backend.NovatrailTessel",
                               "k" * 40, None)
    with sqlite3.connect(STATE_ROOT / "queue.sqlite3") as db:
        db.execute("CREATE TABLE pairing(hash TEXT PRIMARY KEY,origin TEXT NOT NULL)")
        db.execute("INSERT INTO pairing VALUES(?,?)",
                   (hashlib.sha256(pairing_key.encode()).hexdigest(), origin))


# --- Scenarios ----------------------------------------------------------------

def start_program(agent, watcher=None, tray_timeout=30):
    program = start([agent])
    return program, Tray(watcher or Watcher(), tray_timeout)


def check_tray(tray):
    if tray.prop("Title") != TITLE:
        fail("tray title: %r" % tray.prop("Title"))
    icon = Path(tray.prop("IconThemePath")) / (tray.prop("IconName") + ".png")
    if not icon.read_bytes().startswith(b"\x89PNG"):
        fail("no tray icon at %s" % icon)
    labels = [label for _, label in tray.menu_items()]
    if labels != LABELS:
        fail("menu: %r" % labels)


def second_launch(agent, *args, timeout=20):
    started_at = time.monotonic()
    status = subprocess.run([agent, *args], timeout=timeout).returncode
    if status != 0:
        fail("second launch ended with %d" % status)
    return time.monotonic() - started_at


def quit_program(program, tray):
    tray.click(LABELS[2])
    status = program.wait(timeout=20)
    if status != 0:
        fail("quit ended with %d" % status)


def check_fatal_start(agent):
    """Without a display the application cannot be built: a fatal stop."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([agent], env=env, capture_output=True, text=True, timeout=30)
    if result.returncode != 101 or not result.stderr.startswith(
            "Novatrail Agent : démarrage impossible"):
        fail("start without a display: %d %r" % (result.returncode, result.stderr))


def unenrolled(agent, origin):
    check_fatal_start(agent)
    screen = Screen()
    program, tray = start_program(agent)
    check_tray(tray)
    # Never enrolled: the start fails and the setup window shows.
    wait_for("the setup window", screen.visible)

    second_launch(agent, "novatrail-tessel://open?flight=1")
    if program.poll() is not None:
        fail("the first instance ended")

    # Closing only hides; the program and its tray go on.
    screen.request_close()
    wait_for("the window to hide", lambda: not screen.visible())
    time.sleep(0.5)
    if program.poll() is not None or screen.visible():
        fail("closing ended the program or left the window")
    tray.click(LABELS[0])
    wait_for("the window to come back", screen.visible)

    # A second launch while the agent does not run shows the window again.
    screen.request_close()
    wait_for("the window to hide", lambda: not screen.visible())
    second_launch(agent)
    wait_for("the window after a second launch", screen.visible)

    if AUTOSTART.exists():
        fail("launch at login was turned on without an enrolment")
    quit_program(program, tray)


def enrolled(agent, origin):
    pairing_key = str(uuid.uuid4()) + str(uuid.uuid4())
    enrol_on_disk(origin, pairing_key)
    screen = Screen()
    program, tray = start_program(agent)
    check_tray(tray)
    wait_for("the bridge", bridge_listens)
    time.sleep(0.5)
    if screen.visible():
        fail("the window shows although the agent started")

    if post_session(origin, pairing_key) != 200:
        fail("the browser paired before cannot open a session")
    tray.click(LABELS[1])
    wait_for("the pairing to be revoked", lambda: post_session(origin, pairing_key) == 401)

    # A second launch while the agent runs: nothing visible happens.
    second_launch(agent, "novatrail-tessel://open")
    time.sleep(0.5)
    if screen.visible() or program.poll() is not None:
        fail("a second launch changed the running instance")
    if AUTOSTART.exists():
        fail("launch at login was turned on by a start from disk")
    quit_program(program, tray)


# --- A locked keyring ------------------------------------------------------------

KEYRING_PASSWORD = "tessel-test-password"  # tests/session/run.sh unlocked it with this


def lock_keyring():
    """Locks the login collection, as after an automatic login: the next read
    of a secret makes GNOME Keyring ask for its password."""
    BUS.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets",
                  "org.freedesktop.Secret.Service", "Lock",
                  GLib.Variant("(ao)", (["/org/freedesktop/secrets/collection/login"],)),
                  None, Gio.DBusCallFlags.NONE, 5000, None)


def unlock_prompt():
    """The keyring's unlock prompt (its system prompter's window), or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"],
                           capture_output=True, text=True).stdout.split()
    return found[-1] if found else None


def answer_prompt(window, password):
    """Types the password and presses Enter, or dismisses the prompt (Escape)."""
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=10,
                   stderr=subprocess.DEVNULL)
    if password is not None:
        subprocess.run(["xdotool", "type", "--delay", "20", password], check=True, timeout=30)
    subprocess.run(["xdotool", "key", "Return" if password is not None else "Escape"],
                   check=True, timeout=10)
    wait_for("the prompt to close", lambda: unlock_prompt() is None)


def prompt_open_start(agent, watcher):
    """Starts the program on the locked keyring: while the unlock prompt is
    open, the tray and its menu answer, a second launch ends at once, and the
    agent does not run yet."""
    lock_keyring()
    program, tray = start_program(agent, watcher, tray_timeout=10)
    prompt = wait_for("the unlock prompt", unlock_prompt)
    check_tray(tray)
    second_launch(agent, "novatrail-tessel://open", timeout=10)
    time.sleep(0.5)
    if program.poll() is not None or bridge_listens():
        fail("the agent ended or runs before the keyring is unlocked")
    return program, tray, prompt


def locked(agent, origin):
    pairing_key = str(uuid.uuid4()) + str(uuid.uuid4())
    enrol_on_disk(origin, pairing_key)
    screen = Screen()
    watcher = Watcher()

    # The prompt dismissed: the credential cannot be read, so the start fails
    # as any failed start does, and the setup window shows.
    program, tray, prompt = prompt_open_start(agent, watcher)
    if screen.visible():
        fail("the window shows while the start waits on the keyring")
    answer_prompt(prompt, None)
    wait_for("the setup window", screen.visible)
    if bridge_listens():
        fail("the agent started without its credential")
    quit_program(program, tray)

    # The keyring unlocked: the agent starts then. A revoke chosen while the
    # prompt was open applies to the agent that starts; the second launch
    # shows no window, since the agent runs.
    program, tray, prompt = prompt_open_start(agent, watcher)
    tray.click(LABELS[1])
    answer_prompt(prompt, KEYRING_PASSWORD)
    wait_for("the bridge", bridge_listens)
    wait_for("the pairing to be revoked", lambda: post_session(origin, pairing_key) == 401)
    time.sleep(0.5)
    if screen.visible():
        fail("the window shows although the agent started")
    quit_program(program, tray)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--origin", required=True)
    parser.add_argument("--scenario", required=True, choices=["unenrolled", "enrolled", "locked"])
    args = parser.parse_args()
    try:
        {"unenrolled": unenrolled, "enrolled": enrolled, "locked": locked}[args.scenario](
            args.agent, args.origin)
    finally:
        stop_started()
    print("ok: " + args.scenario)


if __name__ == "__main__":
    main()
