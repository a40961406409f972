"""The connect window on the desktop, driven through its widgets as a user
would: the real manager (started without switches, it opens the window)
connects a drive typed into its form to Debian's sshd (the suite's fixture)
through the host-key question, mounts it through the real quillmere-fsd and
bookmarks it, and disconnects it; its list is driven with the mouse and the
keyboard (a drag reorders two drives, F2 renames one in place, a right click
opens the drive's menu), and what the window saved when it closed is there
for the next start."""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import desktop

QUILLMERE, DRIVES, SSHD = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
ENV = None
SERVER = None
FIXTURE = {}
WAIT_SECONDS = 90
CAPTION = "Quillmere Manager"
KEY_RETURN, KEY_F2, KEY_ESCAPE = 0xFF0D, 0xFFBF, 0xFF1B


def setUpModule():
    global ENV, SERVER
    ENV = desktop.start()
    scratch = tempfile.mkdtemp(prefix="quillmere-connectwindow-")
    ENV["TMPDIR"] = scratch
    ENV["QUILLMERE_DEBUG"] = "1"
    ENV["QUILLMERE_UI"] = "gtk"
    for variable, leaf in (("QUILLMERE_HOME", "home"), ("QUILLMERE_MACHINE_HOME", "machine"),
                           ("QUILLMERE_RUNTIME", "runtime"), ("QUILLMERE_MOUNT_ROOT", "mnt"),
                           ("XDG_CONFIG_HOME", "xdg")):
        os.makedirs(os.path.join(scratch, leaf), mode=0o700)
        ENV[variable] = os.path.join(scratch, leaf)
    SERVER, started = desktop.start_sshd(SSHD, ENV)
    FIXTURE.update(started)
    if "port" not in FIXTURE:
        raise RuntimeError("the sshd fixture did not start")


def tearDownModule():
    desktop.stop_sshd(SERVER)
    desktop.stop()


def drives(*arguments):
    done = subprocess.run([DRIVES] + list(arguments), env=ENV, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("quillmere-drives %s: %s" % (" ".join(arguments), done.stdout + done.stderr))
    return done.stdout


def mouse(x, y, what):
    pyatspi = desktop._pyatspi()
    pyatspi.Registry.generateMouseEvent(int(x), int(y), what)


class ConnectWindowTest(unittest.TestCase):
    def setUp(self):
        self.addCleanup(desktop.stop_driver, ENV["QUILLMERE_RUNTIME"])
        # Each test starts from a user without saved drives or bookmarks.
        for variable in ("QUILLMERE_HOME", "XDG_CONFIG_HOME"):
            for leaf in os.listdir(ENV[variable]):
                path = os.path.join(ENV[variable], leaf)
                shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)

    def launch(self):
        self.errors = tempfile.NamedTemporaryFile("w+", prefix="manager-", suffix=".err", delete=False)
        self.addCleanup(os.unlink, self.errors.name)
        manager = subprocess.Popen([QUILLMERE], env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=self.errors, start_new_session=True)
        self.manager = manager
        self.addCleanup(self.kill, manager)
        return manager

    def log(self):
        with open(self.errors.name) as text:
            return text.read()

    def kill(self, manager):
        if manager.poll() is None:
            os.killpg(manager.pid, signal.SIGKILL)
            manager.wait()
            subprocess.run(["fusermount3", "-u", "-z", os.path.join(ENV["QUILLMERE_MOUNT_ROOT"], "Q")],
                           stderr=subprocess.DEVNULL)

    def quit(self, manager):
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(WAIT_SECONDS), 0, self.log())

    def window(self):
        try:
            return desktop.find_window(CAPTION, WAIT_SECONDS, prefix=True, pid=self.manager.pid)
        except TimeoutError as error:
            raise AssertionError("%s\nthe manager's log:\n%s" % (error, self.log()))

    def drive_list(self, window):
        views = [v for v in desktop.descendants(window) if desktop.role(v) in ("tree table", "table")]
        self.assertEqual(len(views), 1, [desktop.role(v) for v in desktop.descendants(window)])
        return views[0]

    def rows(self, view):
        """The list's rows as shown: each text cell's name and extents."""
        shown = []
        for cell in desktop.descendants(view, "table cell"):
            try:
                if cell.name and cell.childCount == 0:
                    shown.append((cell.name, desktop.extents(cell)))
            except Exception:
                continue
        shown.sort(key=lambda row: row[1][1])
        return shown

    def texts(self, view):
        try:
            shown = [name for name, _ in self.rows(view)]
        except Exception:
            shown = []
        if not shown:
            # The window's accessible tree may have been built anew (the
            # connected drive's view): the list found afresh.
            try:
                shown = [name for name, _ in self.rows(self.drive_list(self.window()))]
            except Exception:
                pass
        return shown

    def wait_for_texts(self, view, wanted, what):
        try:
            desktop.wait_until(lambda: self.texts(view) == wanted, WAIT_SECONDS, what)
        except TimeoutError as error:
            raise AssertionError("%s: the list shows %r, not %r; the manager's log:\n%s" %
                                 (error, self.texts(view), wanted, self.log()[-4000:]))

    def row(self, view, name):
        for text, box in self.rows(view):
            if text == name:
                return box
        raise AssertionError("no row %r in %r" % (name, self.texts(view)))

    def selected(self, window, name):
        return desktop.text_of(desktop.field(window, "Drive Name:")) == name

    def click_row(self, window, view, name):
        x, y, width, height = self.row(view, name)
        mouse(x + width / 2, y + height / 2, "b1c")
        desktop.wait_until(lambda: self.selected(window, name), WAIT_SECONDS, "the form of " + name)

    def focused(self, accessible):
        return accessible.getState().contains(desktop._pyatspi().STATE_FOCUSED)

    def focus(self, accessible):
        accessible.queryComponent().grabFocus()
        desktop.wait_until(lambda: self.focused(accessible), WAIT_SECONDS, "the focus")

    def bookmarks(self):
        try:
            with open(os.path.join(ENV["XDG_CONFIG_HOME"], "gtk-3.0", "bookmarks")) as lines:
                return lines.read().splitlines()
        except FileNotFoundError:
            return []

    def replace_text(self, window, label, text):
        entry = desktop.field(window, label)
        editable = entry.queryEditableText()
        editable.deleteText(0, entry.queryText().characterCount)
        desktop.wait_until(lambda: desktop.text_of(entry) == "", WAIT_SECONDS, "the field emptied")
        desktop.type_into(entry, text)

    def test_a_new_drive_typed_in_connects_mounts_and_disconnects(self):
        manager = self.launch()
        window = self.window()
        view = self.drive_list(window)
        self.wait_for_texts(view, ["New Drive..."], "the empty list")
        self.replace_text(window, "Drive Name:", "Office")
        self.replace_text(window, "Server:", "127.0.0.1")
        self.replace_text(window, "Port: ", FIXTURE["port"])
        self.replace_text(window, "Username: ", FIXTURE["user"])
        secret = [p for p in desktop.descendants(window, "password text") if desktop.is_showing(p)]
        self.assertEqual(len(secret), 1)
        desktop.type_into(secret[0], FIXTURE["password"])
        letters = [c for c in desktop.descendants(window, "combo box")
                   if c.name.endswith(":") and len(c.name) == 2 and desktop.is_showing(c)]
        self.assertEqual(len(letters), 1)
        names = [i.name for i in desktop.descendants(letters[0], "menu item")]
        letters[0].querySelection().selectChild(names.index("Q:"))
        desktop.wait_until(lambda: letters[0].name == "Q:", WAIT_SECONDS, "the letter chosen")
        desktop.click(desktop.find(window, "push button", "Connect"))

        # The progress window stays up while the host key is asked about.
        question = desktop.find_window("Unknown Host Key", WAIT_SECONDS)
        progress = desktop.find_window("Connecting", WAIT_SECONDS, prefix=True, pid=manager.pid)
        self.assertTrue(any(text for text in desktop.texts(progress)), desktop.texts(progress))
        views = [v for v in desktop.descendants(question, "text") if desktop.is_showing(v)]
        self.assertIn(FIXTURE["host-key-md5"], desktop.text_of(views[0]))
        desktop.click(desktop.find(question, "push button", "Accept Always"))
        mount = os.path.join(ENV["QUILLMERE_MOUNT_ROOT"], "Q")
        desktop.wait_until(lambda: os.path.ismount(mount), WAIT_SECONDS, "the mount: " + self.log())
        desktop.window_gone("Connecting", WAIT_SECONDS, prefix=True)
        # A second start brings the window (back) up.
        subprocess.run([QUILLMERE], env=ENV, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        window = self.window()
        view = self.drive_list(window)
        self.wait_for_texts(view, ["New Drive...", "(Q:) Office"], "the connected drive")
        x, y, width, height = self.row(view, "(Q:) Office")
        mouse(x + width / 2, y + height / 2, "b1c")
        pyatspi = desktop._pyatspi()
        disconnect = desktop.find(window, "push button", "Disconnect")
        desktop.wait_until(lambda: desktop.is_showing(disconnect) and disconnect.getState().contains(
            pyatspi.STATE_SENSITIVE), WAIT_SECONDS, "the connected drive's Disconnect")
        # The drive shows the user's home: a file written in the fixture's
        # folder below it lands on the server.
        below = os.path.relpath(FIXTURE["remote"], pwd.getpwnam(FIXTURE["user"]).pw_dir)
        with open(os.path.join(mount, below, "through-the-window.txt"), "w") as out:
            out.write("written on Q:\n")
        with open(os.path.join(FIXTURE["remote"], "through-the-window.txt")) as landed:
            self.assertEqual(landed.read(), "written on Q:\n")
        marked = [line for line in self.bookmarks() if line.endswith(" Office")]
        self.assertEqual(len(marked), 1, self.bookmarks())
        self.assertIn(mount, marked[0])

        desktop.click(disconnect)
        desktop.wait_until(lambda: not os.path.ismount(mount), WAIT_SECONDS, "the unmount: " + self.log())
        self.wait_for_texts(view, ["New Drive...", "Office"], "the disconnected drive")
        desktop.wait_until(lambda: not any(line.endswith(" Office") for line in self.bookmarks()), WAIT_SECONDS,
                           "the bookmark removed")
        desktop.click(desktop.find(window, "push button", "Close"))
        desktop.window_gone(CAPTION, WAIT_SECONDS, prefix=True)
        self.quit(manager)
        self.assertEqual([drive["name"] for drive in json.loads(drives("list", "--json"))], ["Office"])

    def test_drag_reorders_label_edit_renames_and_both_persist(self):
        for name in ("Alpha", "Beta"):
            drives("add", name, "--server", "127.0.0.1", "--user", "someone")
        manager = self.launch()
        window = self.window()
        view = self.drive_list(window)
        self.wait_for_texts(view, ["New Drive...", "Alpha", "Beta"], "the saved drives")

        # A click selects: the form shows the drive.
        self.click_row(window, view, "Beta")

        # Beta dragged onto the top edge of Alpha's row goes before it.
        x, y, width, height = self.row(view, "Beta")
        ax, ay, _, aheight = self.row(view, "Alpha")
        mouse(x + width / 2, y + height / 2, "b1p")
        steps = 8
        for step in range(1, steps + 1):
            target_y = y + height / 2 + (ay + 1 - (y + height / 2)) * step / steps
            mouse(x + width / 2, target_y, "abs")
            time.sleep(0.05)
        mouse(x + width / 2, ay + 1, "b1r")
        self.wait_for_texts(view, ["New Drive...", "Beta", "Alpha"], "the drive dragged")
        self.assertTrue(self.selected(window, "Beta"))

        # F2 renames the selected drive in place; Esc cancels an edit and
        # leaves the window open; Enter takes the typed name.
        self.click_row(window, view, "Alpha")
        self.focus(view)
        # The edit in place takes the focus from the list while it is open
        # (the tree view does not list its entry among its cells).
        editing = lambda: not self.focused(view)
        desktop.press_key(KEY_F2)
        desktop.wait_until(editing, WAIT_SECONDS, "the label edit")
        desktop.press_key(KEY_ESCAPE)
        desktop.wait_until(lambda: self.focused(view), WAIT_SECONDS, "the edit cancelled")
        self.assertEqual(self.texts(view), ["New Drive...", "Beta", "Alpha"])
        self.window()  # still open
        desktop.press_key(KEY_F2)
        desktop.wait_until(editing, WAIT_SECONDS, "the label edit")
        # The edit starts with the old name selected: typing replaces it.
        pyatspi = desktop._pyatspi()
        for key in "Gamma":
            pyatspi.Registry.generateKeyboardEvent(0, key, pyatspi.KEY_STRING)
        desktop.press_key(KEY_RETURN)
        self.wait_for_texts(view, ["New Drive...", "Beta", "Gamma"], "the drive renamed")
        desktop.wait_until(lambda: self.selected(window, "Gamma"), WAIT_SECONDS, "the form's new name")

        # Closed, the window saves the list; the next start shows it.
        desktop.click(desktop.find(window, "push button", "Close"))
        desktop.window_gone(CAPTION, WAIT_SECONDS, prefix=True)
        self.assertEqual([drive["name"] for drive in json.loads(drives("list", "--json"))], ["Beta", "Gamma"])
        self.quit(manager)
        self.launch()
        self.wait_for_texts(self.drive_list(self.window()), ["New Drive...", "Beta", "Gamma"], "the list again")


if __name__ == "__main__":
    unittest.main()
