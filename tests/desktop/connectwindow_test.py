"""The connect window on the desktop, driven through its widgets as a user
would: the real manager (started without switches, it opens the window)
connects a drive typed into its form to Debian's sshd (the suite's fixture)
through the host-key question, mounts it through the real quillmere-fsd and
bookmarks it, and disconnects it; its list is driven with the mouse and the
keyboard (a drag reorders two drives, F2 renames one in place, a right click
opens the drive's menu, whose "Change Icon" gives the drive an image file),
each row shows its drive's icon (read off the screen), and what the window
saved when it closed is there for the next start."""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import struct
import tempfile
import time
import unittest
import zlib

import desktop

QUILLMERE, DRIVES, SSHD = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
ENV = None
SERVER = None
FIXTURE = {}
WAIT_SECONDS = 90
CAPTION = "Quillmere Manager"
KEY_RETURN, KEY_F2, KEY_ESCAPE = 0xFF0D, 0xFFBF, 0xFF1B
# The icons given to drives: solid squares of colours no theme icon is.
PINK, GREEN = (255, 0, 255), (0, 200, 0)
THEME_ICON = "quillmere-test-green"


def setUpModule():
    global ENV, SERVER
    ENV = desktop.start()
    scratch = tempfile.mkdtemp(prefix="quillmere-connectwindow-")
    ENV["TMPDIR"] = scratch
    ENV["QUILLMERE_DEBUG"] = "1"
    ENV["QUILLMERE_UI"] = "gtk"
    for variable, leaf in (("QUILLMERE_HOME", "home"), ("QUILLMERE_MACHINE_HOME", "machine"),
                           ("QUILLMERE_RUNTIME", "runtime"), ("QUILLMERE_MOUNT_ROOT", "mnt"),
                           ("XDG_CONFIG_HOME", "xdg"), ("XDG_DATA_HOME", "data")):
        os.makedirs(os.path.join(scratch, leaf), mode=0o700)
        ENV[variable] = os.path.join(scratch, leaf)
    # A theme icon of the test's own, found where GTK looks for icons
    # outside any theme, and an image file.
    os.makedirs(os.path.join(ENV["XDG_DATA_HOME"], "icons"))
    write_png(os.path.join(ENV["XDG_DATA_HOME"], "icons", THEME_ICON + ".png"), GREEN)
    FIXTURE["picture"] = os.path.join(scratch, "pink.png")
    write_png(FIXTURE["picture"], PINK)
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


def write_png(path, colour, size=32):
    """A square PNG image of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(colour) * size for _ in range(size))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def screen_pixels(x, y, width, height):
    """The screen's pixels in the rectangle, as (r, g, b) rows."""
    from Xlib import X, display
    shown = display.Display(os.environ["DISPLAY"])
    try:
        image = shown.screen().root.get_image(int(x), int(y), int(width), int(height), X.ZPixmap, 0xFFFFFFFF)
    finally:
        shown.close()
    data = image.data if isinstance(image.data, bytes) else image.data.encode("latin-1")
    if len(data) != width * height * 4:
        raise AssertionError("%d bytes of pixels for %dx%d" % (len(data), width, height))
    return [[(data[i + 2], data[i + 1], data[i]) for i in range(row * width * 4, (row + 1) * width * 4, 4)]
            for row in range(height)]


def near(pixel, colour):
    return all(abs(a - b) <= 40 for a, b in zip(pixel, colour))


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

    def texts(self, view):
        try:
            shown = [name for name, _ in desktop.list_rows(view)]
        except Exception:
            shown = []
        if not shown:
            # The window's accessible tree may have been built anew (the
            # connected drive's view): the list found afresh.
            try:
                shown = [name for name, _ in desktop.list_rows(desktop.list_view(self.window()))]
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
        for text, box in desktop.list_rows(view):
            if text == name:
                return box
        raise AssertionError("no row %r in %r" % (name, self.texts(view)))

    def image_colours(self, view, name):
        """How many pixels of PINK and of GREEN the row's image shows, and
        how many differ from the row's background: the image stands left of
        the row's text, between the list's edge and the text cell."""
        x, y, width, height = self.row(view, name)
        left = desktop.extents(view)[0]
        pixels = [p for row in screen_pixels(left, y, max(x - left, 1), height) for p in row]
        background = pixels[0]
        return (sum(near(p, PINK) for p in pixels), sum(near(p, GREEN) for p in pixels),
                sum(p != background for p in pixels))

    def wait_for_image(self, view, name, colour):
        """Until the row's image is mostly of the colour (None: the default
        drive icon, neither PINK nor GREEN yet drawn)."""
        def shown():
            try:
                pink, green, drawn = self.image_colours(view, name)
            except Exception:
                return False
            if colour is None:
                return pink == 0 and green == 0 and drawn >= 20
            return (pink if colour == PINK else green) >= 150
        try:
            desktop.wait_until(shown, WAIT_SECONDS, "the image of " + name)
        except TimeoutError as error:
            raise AssertionError("%s: pink, green, drawn pixels %r" % (error, self.image_colours(view, name)))

    def pick_icon(self, image):
        """Answers the icon chooser with an image file's path or a theme
        icon's name, typed."""
        chooser = desktop.find_window("Change Icon", WAIT_SECONDS, pid=self.manager.pid)
        desktop.type_into(desktop.field(chooser, "Icon:"), image)
        desktop.click(desktop.find(chooser, "push button", "OK"))
        desktop.window_gone("Change Icon", WAIT_SECONDS)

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
        view = desktop.list_view(window)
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
        view = desktop.list_view(window)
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

    def test_rows_show_their_drives_icons_and_the_menu_changes_one(self):
        for name in ("Plain", "Pictured", "Themed"):
            drives("add", name, "--server", "127.0.0.1", "--user", "someone")
        manager = self.launch()
        window = self.window()
        view = desktop.list_view(window)
        self.wait_for_texts(view, ["New Drive...", "Plain", "Pictured", "Themed"], "the saved drives")
        for name in ("New Drive...", "Plain", "Pictured", "Themed"):
            self.wait_for_image(view, name, None)

        # A right click on a drive (a user's click: the button goes up a
        # moment after it went down) opens its menu, which stays up until
        # an item is clicked.
        x, y, width, height = self.row(view, "Pictured")
        mouse(x + width / 2, y + height / 2, "b3p")
        time.sleep(0.1)
        mouse(x + width / 2, y + height / 2, "b3r")

        def menu_item():
            for top in desktop.top_levels():
                for item in desktop.descendants(top, "menu item"):
                    if item.name == "Change Icon" and desktop.is_showing(item):
                        return item
            return None
        item = desktop.wait_until(menu_item, WAIT_SECONDS, "the drive's menu")
        self.assertTrue(self.selected(window, "Pictured"))
        time.sleep(1)  # what the menu lost its grab to would have closed it by now
        item = menu_item()
        self.assertIsNotNone(item, "the drive's menu went away by itself")
        ix, iy, iwidth, iheight = desktop.extents(item)
        mouse(ix + iwidth / 2, iy + iheight / 2, "b1c")
        self.pick_icon(FIXTURE["picture"])
        self.wait_for_image(view, "Pictured", PINK)

        # The form's "Change Icon" gives a drive a theme icon.
        self.click_row(window, view, "Themed")
        desktop.click(desktop.find(window, "push button", "Change Icon"))
        self.pick_icon(THEME_ICON)
        self.wait_for_image(view, "Themed", GREEN)
        for name in ("New Drive...", "Plain"):
            self.wait_for_image(view, name, None)
        self.wait_for_image(view, "Pictured", PINK)

        # The icons are saved with the drives.
        desktop.click(desktop.find(window, "push button", "Close"))
        desktop.window_gone(CAPTION, WAIT_SECONDS, prefix=True)
        self.quit(manager)
        self.launch()
        view = desktop.list_view(self.window())
        self.wait_for_texts(view, ["New Drive...", "Plain", "Pictured", "Themed"], "the list again")
        self.wait_for_image(view, "Pictured", PINK)
        self.wait_for_image(view, "Themed", GREEN)
        self.wait_for_image(view, "Plain", None)

    def test_drag_reorders_label_edit_renames_and_both_persist(self):
        for name in ("Alpha", "Beta"):
            drives("add", name, "--server", "127.0.0.1", "--user", "someone")
        manager = self.launch()
        window = self.window()
        view = desktop.list_view(window)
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
        self.wait_for_texts(desktop.list_view(self.window()), ["New Drive...", "Beta", "Gamma"], "the list again")


if __name__ == "__main__":
    unittest.main()
