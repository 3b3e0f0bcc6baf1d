"""The agent program on a test desktop, seen from outside as a person would:
its window on the X display (xdotool types into it, ImageMagick photographs
it), the setup page's texts through the accessibility bus (AT-SPI, the way a
screen reader reads them), its files under HOME, the credential in the
keyring, its launch-at-login entry and its tray menu over D-Bus.

Everything runs inside tests/session/run.sh (a fresh HOME, a private D-Bus
session with an unlocked GNOME Keyring, and Xvfb), itself inside
tests/testnet/run.sh; enter_desktop_session() gets a test program there.
"""

import os
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import testnet

HERE = Path(__file__).resolve().parent
SESSION_RUNNER = HERE.parent / "session" / "run.sh"
TRAY_HOST = HERE.parent / "main" / "program" / "sni_watcher.py"
WINDOW_TITLE = "Novatrail Agent"
AUTOSTART_NAME = "Novatrail Agent Tessel.desktop"
CREDENTIAL_ATTRIBUTES = ["service", "NovatrailTessel", "username", "backend"]


def enter_desktop_session(own_display=True):
    """Runs this program again in the private network, then in a desktop
    session of its own, once each. Without `own_display` the session keeps
    the display of $DISPLAY instead of starting Xvfb."""
    testnet.reenter_unless_inside()
    if "TESSEL_SESSION_DIR" not in os.environ:
        options = ["--keyring", "--display"] if own_display else ["--keyring"]
        os.execv(str(SESSION_RUNNER), [str(SESSION_RUNNER), *options, "--", sys.executable, *sys.argv])
    # The session turns the accessibility bus off for its programs; these
    # tests read the page through it.
    os.environ.pop("NO_AT_BRIDGE", None)


def use_dialog_standins(work, folder):
    """The agent's dialogs, for programs started from here on: Yes to the
    pairing question, `folder` in the picker; each call logged in the file
    answered."""
    log = Path(work) / "dialogs.log"
    os.environ.update({
        "PATH": f"{HERE / 'standins'}:{os.environ['PATH']}",
        "DISPLAY": os.environ.get("DISPLAY") or ":99",  # the stand-in needs none; the agent asks for one
        "TESSEL_DIALOG_FOLDER": str(folder),
        "TESSEL_DIALOG_LOG": str(log),
    })
    return log


def wait_for(condition, timeout, what, interval=0.1):
    """Polls `condition` until it answers something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


def home():
    return Path(os.environ["HOME"])


def state_root():
    data = Path(os.environ.get("XDG_DATA_HOME") or home() / ".local" / "share")
    return data / "Novatrail" / "NovatrailTessel" / "data"


def autostart_entry():
    config = Path(os.environ.get("XDG_CONFIG_HOME") or home() / ".config")
    return config / "autostart" / AUTOSTART_NAME


def login_command():
    """The command line of the launch-at-login entry, as a session starts it."""
    for line in autostart_entry().read_text(encoding="utf-8").splitlines():
        if line.startswith("Exec="):
            return shlex.split(line[len("Exec="):])
    raise ValueError("the launch-at-login entry has no Exec line")


def stored_credential():
    """The service credential in the keyring, or None."""
    done = subprocess.run(["secret-tool", "lookup", *CREDENTIAL_ATTRIBUTES], capture_output=True,
                          timeout=30)
    return done.stdout.decode() if done.returncode == 0 else None


def files_holding(folder, text):
    """The files under `folder` whose bytes contain `text`."""
    needle = text.encode()
    found = []
    for path in Path(folder).rglob("*"):
        if path.is_file() and not path.is_symlink():
            try:
                if needle in path.read_bytes():
                    found.append(path)
            except OSError:
                pass
    return found


class AgentProgram:
    """One run of the agent program; its output goes to a log file."""

    def __init__(self, argv, log_path):
        self.argv = [str(a) for a in argv]
        self.log_path = Path(log_path)
        self.process = None

    def start(self):
        log = open(self.log_path, "ab")
        try:
            self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            start_new_session=True)
        finally:
            log.close()
        return self

    def running(self):
        return self.process is not None and self.process.poll() is None

    def kill(self):
        if self.running():
            self.process.send_signal(signal.SIGKILL)
        if self.process is not None:
            self.process.wait(10)

    def wait(self, timeout):
        return self.process.wait(timeout)

    def output(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""


# The window, by xdotool.
def visible_windows():
    done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$"],
                          capture_output=True, text=True, timeout=10)
    return done.stdout.split()


def type_into_setup_window(window, structure, access_code):
    """Focuses the window, types into its two fields in page order and presses Enter."""
    def xdotool(*args):
        subprocess.run(["xdotool", *args], check=True, timeout=30)
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--clearmodifiers", "Tab")  # from the document to its first field
    xdotool("type", "--delay", "15", structure)
    xdotool("key", "--clearmodifiers", "Tab")
    xdotool("type", "--delay", "15", access_code)
    xdotool("key", "--clearmodifiers", "Return")


def screenshot(window, path):
    """The window as PNG."""
    subprocess.run(["import", "-window", window, str(path)], check=True, timeout=30)


# The page, through the accessibility bus.
def page_texts(role=None):
    """The names of the accessible nodes on the display, in tree order (the
    texts of headings, paragraphs, buttons ...); with `role` (an Atspi.Role
    name such as "HEADING") only those of that role."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    wanted = None if role is None else getattr(Atspi.Role, role)
    texts = []

    def walk(node, depth):
        if node is None or depth > 40:
            return
        try:
            node.clear_cache()
            name = node.get_name()
            if not name and node.get_role() == Atspi.Role.PARAGRAPH and "Text" in node.get_interfaces():
                name = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)).strip()
            if name and (wanted is None or node.get_role() == wanted):
                texts.append(name)
            children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
        except Exception:  # a node, or a whole program, that went away while we looked
            return
        for child in children:
            walk(child, depth + 1)

    walk(Atspi.get_desktop(0), 0)
    return texts


def page_headings():
    return page_texts("HEADING")


def wait_for_heading(text, timeout=30):
    return wait_for(lambda: text in page_headings(), timeout, f"the page to show {text!r}", 0.3)


def start_tray_host():
    """The StatusNotifierWatcher stand-in, owning its name on the session bus."""
    watcher = subprocess.Popen([sys.executable, str(TRAY_HOST)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, text=True)
    if watcher.stdout.readline().strip() != "ready":
        watcher.kill()
        watcher.wait()
        raise RuntimeError("the StatusNotifierWatcher stand-in did not start")
    return watcher


# The tray, over D-Bus: the items registered with the session's
# StatusNotifierWatcher, each with its menu under com.canonical.dbusmenu.
def _bus():
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def _call(bus, destination, path, interface, method, args, reply_type):
    from gi.repository import GLib
    return bus.call_sync(destination, path, interface, method, args,
                         GLib.VariantType.new(reply_type) if reply_type else None, 0, 10000, None).unpack()


def _get_property(bus, destination, path, interface, name):
    from gi.repository import GLib
    return _call(bus, destination, path, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", (interface, name)), "(v)")[0]


def tray_items():
    """The registered items of programs still running, as (bus name, object
    path). The stand-in watcher keeps the items of programs that ended."""
    from gi.repository import GLib
    bus = _bus()
    items = _get_property(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                          "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
    out = []
    for item in items:
        slash = item.find("/")
        name, path = (item, "/StatusNotifierItem") if slash < 0 else (item[:slash], item[slash:])
        if _call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                 GLib.Variant("(s)", (name,)), "(b)")[0]:
            out.append((name, path))
    return out


def tray_menu(item):
    """The labels of the item's menu entries, by entry id."""
    from gi.repository import GLib
    bus = _bus()
    name, path = item
    menu = _get_property(bus, name, path, "org.kde.StatusNotifierItem", "Menu")
    _, layout = _call(bus, name, menu, "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, ["label"])), "(u(ia{sv}av))")
    labels = {}

    def walk(node):
        entry_id, properties, children = node
        if "label" in properties:
            labels[entry_id] = properties["label"]
        for child in children:
            walk(child)

    walk(layout)
    return name, menu, labels


def choose_tray_item(label):
    """Clicks the menu entry `label` of the one registered tray item."""
    from gi.repository import GLib
    [item] = wait_for(tray_items, 30, "the tray icon")
    name, menu, labels = tray_menu(item)
    [entry_id] = [i for i, text in labels.items() if text == label]
    _call(_bus(), name, menu, "com.canonical.dbusmenu", "Event",
          GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), int(time.time()))), None)
