"""A new user's first drives, from the tray to a key of their own, in one
go through the real widgets: the real manager (quillmere /SILENT, started
with nothing saved in a home of its own) puts its icon in the panel (a
StatusNotifierItem host of tray/tray_host.py); activating the icon opens the
connect window; a drive typed into the form connects to Debian's sshd (the
suite's fixture) through the progress window and the host-key question and
mounts through the real quillmere-fsd, shown in the list, in the tray menu
and as a file manager bookmark beside the user's own; Disconnect takes it
away again. A second drive logs in with a key made in the key dialogs and
exported through the file chooser into the account's authorized_keys. The
list is reordered with the mouse and a drive renamed in place; after Quit
from the tray menu the next start shows both, and the key still logs in."""
import json
import os
import pwd
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

import desktop

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tray"))
from TrayDesktopTest import ITEM, OutputT, find_item, read_layout, visible_items  # noqa: E402

QUILLMERE, SSHD = sys.argv.pop(1), sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
ENV = None
SERVER = None
FIXTURE = {}
WAIT_SECONDS = 90
CAPTION = "Quillmere Manager"
KEY_RETURN, KEY_F2 = 0xFF0D, 0xFFBF
MENU = "com.canonical.dbusmenu"
# The user's own file manager bookmarks, there before the first drive.
OWN_BOOKMARKS = ["file://%s/Documents Documents", "sftp://files.example.org/srv Example server",
                 "file://%s/Music"]


def setUpModule():
    global ENV, SERVER
    # One user with a home of their own: configuration, data, cache and
    # runtime folders all inside it and new.
    home = tempfile.mkdtemp(prefix="quillmere-first-drive-")
    ENV = desktop.start()
    user = {"HOME": home, "TMPDIR": os.path.join(home, "tmp"), "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "QUILLMERE_HOME": os.path.join(home, ".config", "quillmere"),
            "QUILLMERE_MACHINE_HOME": os.path.join(home, "machine"),
            "QUILLMERE_RUNTIME": os.path.join(home, "runtime"), "QUILLMERE_MOUNT_ROOT": os.path.join(home, "Quillmere")}
    for path in user.values():
        os.makedirs(path, mode=0o700, exist_ok=True)
    ENV.update(user)
    ENV["QUILLMERE_DEBUG"] = "1"
    # Whole stacks for the leak checker: GLib's own load-time block that it
    # drops on purpose (lsan.supp) is told apart by its constructor's frame.
    sanitizer = ENV.get("ASAN_OPTIONS", "")
    ENV["ASAN_OPTIONS"] = (sanitizer + ":" if sanitizer else "") + "fast_unwind_on_malloc=0"
    ENV["QUILLMERE_UI"] = "gtk"
    # The account's authorized_keys starts with a key of someone else's;
    # the user's own exported key is appended to it later.
    other = os.path.join(ENV["TMPDIR"], "someone-else")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "someone-else", "-f", other], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)
    SERVER, started = desktop.start_sshd(SSHD, ENV, "--authorized-key", other + ".pub")
    FIXTURE.update(started)
    if "port" not in FIXTURE or "authorized-keys" not in FIXTURE:
        raise RuntimeError("the sshd fixture did not start: %r" % FIXTURE)


def tearDownModule():
    desktop.stop_sshd(SERVER)
    desktop.stop()


_last_press = [0.0]
# Longer than GTK's double-click time (400 ms): two presses on one row
# closer together are a double click, which connects the drive.
PRESS_APART_SECONDS = 0.6


def mouse(x, y, what):
    """The mouse at (x, y): "b1c" clicks, "b1p" presses, "b1r" releases,
    "abs" moves. Presses come apart as a user's separate clicks do."""
    pyatspi = desktop._pyatspi()
    if what in ("b1c", "b1p"):
        time.sleep(max(0.0, _last_press[0] + PRESS_APART_SECONDS - time.monotonic()))
        _last_press[0] = time.monotonic()
    pyatspi.Registry.generateMouseEvent(int(x), int(y), what)


def showing(window, role_name):
    return [a for a in desktop.descendants(window, role_name) if desktop.is_showing(a)]


def choose_item(combo, name):
    """Chooses the drop-down list's item of this text, as a click on it in
    the opened list does."""
    names = [item.name for item in desktop.descendants(combo, "menu item")]
    combo.querySelection().selectChild(names.index(name))
    desktop.wait_until(lambda: combo.name == name, WAIT_SECONDS, "the item " + repr(name) + " chosen")


def replace_text(window, label, text):
    """Empties the field of this label and types the text into it."""
    entry = desktop.field(window, label)
    entry.queryEditableText().deleteText(0, entry.queryText().characterCount)
    desktop.wait_until(lambda: desktop.text_of(entry) == "", WAIT_SECONDS, "the field emptied")
    desktop.type_into(entry, text)


def save_file_as(title, path):
    """Types the path into the file chooser's name box and saves."""
    chooser = desktop.find_window(title, WAIT_SECONDS)
    names = [e for e in showing(chooser, "text") if e.getState().contains(desktop._pyatspi().STATE_EDITABLE)]
    if not names:
        raise AssertionError("no name box in the file chooser")
    names[0].queryEditableText().setTextContents(path)
    desktop.wait_until(lambda: desktop.text_of(names[0]) == path, WAIT_SECONDS, "the path in the name box")
    desktop.click_when_enabled(desktop.find(chooser, "push button", "Save"), WAIT_SECONDS)
    desktop.window_gone(title, WAIT_SECONDS)


class PanelT:
    """The panel: a StatusNotifierWatcher (tray/tray_host.py) that shows
    the manager's item, reads its menu and chooses from it."""

    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "tray", "tray_host.py")], env=ENV,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = OutputT(self.process.stdout, json.loads)
        self.bus = dbus.bus.BusConnection(ENV["DBUS_SESSION_BUS_ADDRESS"])
        self.item = None
        if self.next_event("ready") is None:
            raise AssertionError("the panel did not come up")

    def next_event(self, kind):
        for _ in range(1000):
            event = self.events.next(WAIT_SECONDS)
            if event is None or event["event"] == kind:
                return event
        return None

    def owner(self, name):
        try:
            return int(self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetConnectionUnixProcessID(
                name, dbus_interface="org.freedesktop.DBus"))
        except dbus.DBusException:
            return None  # gone: an item of a program that ended

    def wait_for_item(self, pid):
        """The item of the program pid, once it has registered and built its
        menu."""
        for _ in range(100):
            self.item = self.next_event("item")
            if self.item is None or self.owner(self.item["service"]) == pid:
                break
        if self.item is None:
            raise AssertionError("the manager's tray item did not come")
        proxy = self.bus.get_object(self.item["service"], self.item["path"])
        self.menu = (self.item["service"],
                     str(proxy.Get(ITEM, "Menu", dbus_interface="org.freedesktop.DBus.Properties")))
        desktop.wait_until(lambda: "Open Connect Window..." in self.labels(), WAIT_SECONDS, "the tray menu")

    def layout(self):
        proxy = self.bus.get_object(*self.menu)
        proxy.AboutToShow(dbus.Int32(0), dbus_interface=MENU)
        _, root = proxy.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"), dbus_interface=MENU)
        return read_layout(root)

    def labels(self):
        try:
            return [i["label"] if i["type"] != "separator" else "----" for i in visible_items(self.layout())]
        except dbus.DBusException:
            return []

    def activate(self):
        """What a click on the icon does in a panel that gives the click to
        the item (SecondaryActivate)."""
        proxy = self.bus.get_object(self.item["service"], self.item["path"])
        proxy.SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)

    def choose(self, label):
        """Clicks the menu's item. The program builds its menu anew when
        the drives change; an item of a menu replaced meanwhile is gone, and
        the item is looked for again in the new one."""
        for _ in range(20):
            found = find_item(visible_items(self.layout()), label)
            if found is None:
                raise AssertionError("no %r in the tray menu %r" % (label, self.labels()))
            proxy = self.bus.get_object(*self.menu)
            try:
                proxy.Event(dbus.Int32(found["id"]), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                            dbus_interface=MENU)
                return
            except dbus.DBusException as error:
                if "does not refer to a menu item" not in str(error):
                    raise
        raise AssertionError("the tray menu kept changing under the click")

    def stop(self):
        self.process.stdin.close()
        self.process.wait(10)
        self.process.stdout.close()


class FirstDriveTest(unittest.TestCase):
    def setUp(self):
        self.addCleanup(desktop.stop_driver, ENV["QUILLMERE_RUNTIME"])
        self.errors = tempfile.NamedTemporaryFile("w+", prefix="manager-", suffix=".err", delete=False)
        self.addCleanup(os.unlink, self.errors.name)
        self.panel = PanelT()
        self.addCleanup(self.panel.stop)

    # -- the manager ---------------------------------------------------------

    def launch(self):
        """Starts the manager without its window and waits for its icon."""
        self.manager = subprocess.Popen([QUILLMERE, "/SILENT"], env=ENV, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.errors, start_new_session=True)
        self.addCleanup(self.kill, self.manager)
        self.panel.wait_for_item(self.manager.pid)

    def log(self):
        with open(self.errors.name) as text:
            return text.read()

    def kill(self, manager):
        if manager.poll() is None:
            os.killpg(manager.pid, signal.SIGKILL)
            manager.wait()
        for letter in "QR":
            subprocess.run(["fusermount3", "-u", "-z", self.mount(letter)], stderr=subprocess.DEVNULL)

    def quit_from_tray(self):
        self.panel.choose("Quit Quillmere")
        self.assertEqual(self.manager.wait(WAIT_SECONDS), 0, self.log())
        # A critical of GTK or GLib is a fault of the program's own use of
        # them, even where the program goes on. (Their warnings are not:
        # dbusmenu warns of a panel asking for a menu before it has items.)
        self.assertEqual([line for line in self.log().splitlines() if "-CRITICAL **" in line], [])
        for letter in "QR":
            self.assertFalse(os.path.ismount(self.mount(letter)), letter)

    def mount(self, letter):
        return os.path.join(ENV["QUILLMERE_MOUNT_ROOT"], letter)

    def wait(self, predicate, what):
        try:
            desktop.wait_until(predicate, WAIT_SECONDS, what)
        except TimeoutError as error:
            raise AssertionError("%s; the manager's log:\n%s" % (error, self.log()[-4000:]))

    # -- the connect window --------------------------------------------------

    def open_window_from_tray(self):
        self.assertFalse(self.window_open())
        self.panel.activate()
        return self.window()

    def window_open(self):
        return any(w.name.startswith(CAPTION) and desktop.is_showing(w) for w in desktop.top_levels()
                   if w.get_process_id() == self.manager.pid)

    def window(self):
        try:
            return desktop.find_window(CAPTION, WAIT_SECONDS, prefix=True, pid=self.manager.pid)
        except TimeoutError as error:
            raise AssertionError("%s\nthe manager's log:\n%s" % (error, self.log()))

    def texts(self):
        try:
            return [name for name, _ in desktop.list_rows(desktop.list_view(self.window()))]
        except Exception as error:
            self.unread = error
            return []

    def wait_for_texts(self, wanted, what):
        try:
            desktop.wait_until(lambda: self.texts() == wanted, WAIT_SECONDS, what)
        except TimeoutError as error:
            raise AssertionError("%s: the list shows %r, not %r (%r); the manager's log:\n%s" %
                                 (error, self.texts(), wanted, getattr(self, "unread", None), self.log()[-4000:]))

    def row(self, name):
        """The extents of the drive's row; the list's accessible cells are
        made anew when it is filled again, so it is looked for until it is
        there."""
        def look():
            try:
                return dict(desktop.list_rows(desktop.list_view(self.window()))).get(name)
            except Exception:
                return None
        try:
            return desktop.wait_until(look, WAIT_SECONDS, "the row " + repr(name))
        except TimeoutError:
            raise AssertionError("no row %r in %r" % (name, self.texts()))

    def click_row(self, name, form_name=None):
        """Clicks the drive's row; the form shows it (by its name, or, for
        a connected drive, by the connected view's Disconnect)."""
        x, y, width, height = self.row(name)
        mouse(x + width / 2, y + height / 2, "b1c")
        if form_name is None:
            return self.button(self.window(), "Disconnect")
        self.wait(lambda: self.form_name() == form_name, "the form of " + name)

    def form_name(self):
        """The name in the form's name box (a drive that is not connected)."""
        window = self.window()
        try:
            return desktop.text_of(desktop.field(window, "Drive Name:"))
        except TimeoutError:
            return None

    def combo_with(self, window, item):
        for combo in showing(window, "combo box"):
            if item in [i.name for i in desktop.descendants(combo, "menu item")]:
                return combo
        raise AssertionError("no drop-down list offers %r" % item)

    def fill_form(self, window, name, letter):
        replace_text(window, "Drive Name:", name)
        replace_text(window, "Server:", "127.0.0.1")
        replace_text(window, "Port: ", FIXTURE["port"])
        replace_text(window, "Username: ", FIXTURE["user"])
        choose_item(self.combo_with(window, letter + ":"), letter + ":")

    def button(self, window, name):
        pyatspi = desktop._pyatspi()
        found = desktop.find(window, "push button", name)
        self.wait(lambda: desktop.is_showing(found) and found.getState().contains(pyatspi.STATE_SENSITIVE),
                  "the button " + repr(name))
        return found

    def connect_and_watch_progress(self, window, name):
        """Connect; the progress window's lines until the host-key question
        comes up beside it, and the question."""
        desktop.click(desktop.find(window, "push button", "Connect"))
        progress = desktop.find_window("Connecting", WAIT_SECONDS, prefix=True, pid=self.manager.pid)
        lines = []
        question = None
        for _ in range(4000):
            shown = desktop.texts(progress)
            lines.extend(line for line in shown if line and line not in lines)
            question = [w for w in desktop.top_levels() if w.name == "Unknown Host Key" and desktop.is_showing(w)]
            if question:
                break
            time.sleep(0.02)
        self.assertIn("Connecting to '%s'..." % name, lines, lines)
        self.assertTrue(question, lines)
        return lines, question[0]

    def connect_unasked(self, window, letter):
        """Connect, and the drive mounts on the letter with no question
        asked on the way (no window of the manager's but its own)."""
        desktop.click(desktop.find(window, "push button", "Connect"))
        asked = set()
        for _ in range(WAIT_SECONDS * 20):
            if os.path.ismount(self.mount(letter)):
                break
            for shown in desktop.top_levels():
                try:
                    if shown.get_process_id() == self.manager.pid and desktop.is_showing(shown):
                        asked.add(shown.name)
                except Exception:
                    continue
            time.sleep(0.05)
        self.assertTrue(os.path.ismount(self.mount(letter)), self.log()[-4000:])
        self.assertEqual([name for name in asked if not name.startswith(CAPTION) and name != "Connecting..."], [])

    def bookmarks(self):
        try:
            with open(os.path.join(ENV["XDG_CONFIG_HOME"], "gtk-3.0", "bookmarks")) as lines:
                return lines.read().splitlines()
        except FileNotFoundError:
            return []

    def test_first_drives_from_the_tray(self):
        own = [line.replace("%s", ENV["HOME"]) for line in OWN_BOOKMARKS]
        os.makedirs(os.path.join(ENV["XDG_CONFIG_HOME"], "gtk-3.0"), exist_ok=True)
        with open(os.path.join(ENV["XDG_CONFIG_HOME"], "gtk-3.0", "bookmarks"), "w") as out:
            out.write("\n".join(own) + "\n")
        self.launch()
        self.assertEqual(self.panel.labels()[-3:], ["Quit Quillmere", "Preferences", "Open Connect Window..."])

        # The icon opens the window: nothing saved yet.
        window = self.open_window_from_tray()
        self.wait_for_texts(["New Drive..."], "the empty list")
        self.fill_form(window, "Office", "Q")
        secret = showing(window, "password text")
        self.assertEqual(len(secret), 1)
        desktop.type_into(secret[0], FIXTURE["password"])
        lines, question = self.connect_and_watch_progress(window, "Office")
        # The server's key is asked about once the keys are being
        # exchanged: the stages up to there have been shown.
        self.assertIn("Securely exchanging cryptographic keys...", lines)
        views = showing(question, "text")
        self.assertIn(FIXTURE["host-key-md5"], desktop.text_of(views[0]))
        desktop.click(desktop.find(question, "push button", "Accept Always"))
        self.wait(lambda: os.path.ismount(self.mount("Q")), "the mount of Q:")
        desktop.window_gone("Connecting", WAIT_SECONDS, prefix=True)

        # Mounted: the drive's folder is the account's home on the server.
        below = os.path.relpath(FIXTURE["remote"], pwd.getpwnam(FIXTURE["user"]).pw_dir)
        with open(os.path.join(self.mount("Q"), below, "first-file.txt"), "w") as out:
            out.write("written on Q:\n")
        with open(os.path.join(FIXTURE["remote"], "first-file.txt")) as landed:
            self.assertEqual(landed.read(), "written on Q:\n")
        # The tray menu heads with it; the file manager has it beside the
        # user's own bookmarks.
        self.wait(lambda: self.panel.labels()[:1] == ["(Q:) Office"], "the drive in the tray menu")
        self.wait(lambda: len(self.bookmarks()) == len(own) + 1, "the bookmark")
        marked = [line for line in self.bookmarks() if line not in own]
        self.assertEqual(len(marked), 1, self.bookmarks())
        self.assertTrue(marked[0].startswith("file://" + self.mount("Q")) and marked[0].endswith(" Office"), marked)
        self.assertEqual([line for line in self.bookmarks() if line in own], own)

        # The connected view, from the tray again; Disconnect.
        window = self.open_window_from_tray()
        self.wait_for_texts(["New Drive...", "(Q:) Office"], "the connected drive")
        disconnect = self.click_row("(Q:) Office")
        self.assertTrue(desktop.is_showing(desktop.find(window, "push button", "Open Home Directory in Explorer")))
        desktop.click(disconnect)
        self.wait(lambda: not os.path.ismount(self.mount("Q")), "the unmount of Q:")
        self.wait_for_texts(["New Drive...", "Office"], "the disconnected drive")
        self.wait(lambda: self.bookmarks() == own, "the bookmark removed")
        self.wait(lambda: "(Q:) Office" not in self.panel.labels(), "the drive gone from the tray menu")

        # A drive that logs in with a key of the user's own, made here.
        self.click_row("New Drive...", "")
        self.fill_form(window, "Keyed", "R")
        self.make_and_export_key(window)
        self.assertFalse(showing(window, "password text")[0].getState().contains(
            desktop._pyatspi().STATE_SENSITIVE))
        # The host key is known by now, and no password is asked for.
        self.connect_unasked(window, "R")
        self.assertTrue(os.path.isfile(os.path.join(self.mount("R"), below, "first-file.txt")))
        self.wait(lambda: self.panel.labels()[:1] == ["(R:) Keyed"], "the key drive in the tray menu")

        window = self.open_window_from_tray()
        self.wait_for_texts(["New Drive...", "Office", "(R:) Keyed"], "the key drive connected")
        desktop.click(self.click_row("(R:) Keyed"))
        self.wait(lambda: not os.path.ismount(self.mount("R")), "the unmount of R:")
        self.wait_for_texts(["New Drive...", "Office", "Keyed"], "the key drive disconnected")

        # Keyed dragged onto the top edge of Office's row goes before it.
        self.click_row("Keyed", "Keyed")
        x, y, width, height = self.row("Keyed")
        _, oy, _, _ = self.row("Office")
        mouse(x + width / 2, y + height / 2, "b1p")
        for step in range(1, 9):
            mouse(x + width / 2, y + height / 2 + (oy + 1 - (y + height / 2)) * step / 8, "abs")
            time.sleep(0.05)
        mouse(x + width / 2, oy + 1, "b1r")
        self.wait_for_texts(["New Drive...", "Keyed", "Office"], "the drive dragged")
        # F2 renames the selected drive in place: typing replaces the name.
        self.click_row("Office", "Office")
        view = desktop.list_view(window)
        view.queryComponent().grabFocus()
        pyatspi = desktop._pyatspi()
        focused = lambda: view.getState().contains(pyatspi.STATE_FOCUSED)
        self.wait(focused, "the focus on the list")
        desktop.press_key(KEY_F2)
        self.wait(lambda: not focused(), "the label edit")
        for key in "Works":
            pyatspi.Registry.generateKeyboardEvent(0, key, pyatspi.KEY_STRING)
        desktop.press_key(KEY_RETURN)
        self.wait_for_texts(["New Drive...", "Keyed", "Works"], "the drive renamed")
        desktop.click(desktop.find(window, "push button", "Close"))
        desktop.window_gone(CAPTION, WAIT_SECONDS, prefix=True)
        self.quit_from_tray()

        # The next start shows the order and the name; the key drive still
        # holds its key and logs in with it.
        self.launch()
        window = self.open_window_from_tray()
        self.wait_for_texts(["New Drive...", "Keyed", "Works"], "the list after the start")
        self.click_row("Keyed", "Keyed")
        self.connect_unasked(window, "R")
        self.wait(lambda: self.panel.labels()[:1] == ["(R:) Keyed"], "the key drive in the tray menu again")
        self.quit_from_tray()
        self.assertEqual(self.bookmarks(), own)

    def make_and_export_key(self, window):
        """Chooses public-key login in the form, makes an Ed25519 key in the
        key dialogs, exports its public half through the file chooser and
        appends it to the account's authorized_keys."""
        choose_item(self.combo_with(window, "Use a public key to log in..."), "Use a public key to log in...")
        properties = desktop.find_window("Public Key Authentication Properties", WAIT_SECONDS)
        desktop.click(desktop.find(properties, "push button", "Create New Key Pair"))
        create = desktop.find_window("Create a New Public Key Pair", WAIT_SECONDS)
        self.assertEqual(sorted(c.name for c in showing(create, "combo box")), ["256 bits", "Ed25519 (ssh-ed25519)"])
        desktop.click(desktop.find(create, "push button", "Create Key Pairs"))
        desktop.find(create, "label", "Keys generated!", timeout=WAIT_SECONDS)
        desktop.click_when_enabled(desktop.find(create, "push button", "OK"))
        desktop.window_gone("Create a New Public Key Pair", WAIT_SECONDS)

        def shown():
            return [desktop.text_of(t) for t in desktop.descendants(properties, "text")]
        self.wait(lambda: "ssh-ed25519" in shown(), "the new key's type")
        fingerprint = [t for t in shown() if t.startswith("SHA256:")][0]
        desktop.click(desktop.find(properties, "push button", "Export Current Key Pair"))
        export = desktop.find_window("Export Current Key Pair", WAIT_SECONDS)
        desktop.click(desktop.find(export, "push button", "Export Public Key"))
        public = os.path.join(ENV["HOME"], "keyed.pub")
        save_file_as("Export Public Key File...", public)
        self.wait(lambda: "Public key saved successfully." in
                  [desktop.text_of(t) for t in desktop.descendants(export, "text")], "the result line")
        desktop.click(desktop.find(export, "push button", "OK"))
        desktop.window_gone("Export Current Key Pair", WAIT_SECONDS)
        desktop.click(desktop.find(properties, "push button", "OK"))
        desktop.window_gone("Public Key Authentication Properties", WAIT_SECONDS)

        listed = subprocess.run(["ssh-keygen", "-l", "-f", public], capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.stdout.split()[1:2], [fingerprint], listed.stdout + listed.stderr)
        with open(public) as line, open(FIXTURE["authorized-keys"], "a") as keys:
            keys.write(line.read())


if __name__ == "__main__":
    unittest.main()
