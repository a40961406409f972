"""A private desktop for the desktop tests: an Xvfb display, a session bus
and (unless asked not to) the accessibility bus, and the calls that find and
drive widgets through AT-SPI the way a user would. Both kinds of desktop
test use it: the dialog tests through start() and stop() (one desktop for
the whole test program), the tray tests through DesktopT (one per test,
without accessibility, on a bus that starts no services).

Import it before pyatspi: start() sets the environment pyatspi connects with.
Every wait is bounded; every process started here is ended by its id.
"""
import atexit
import os
import signal
import subprocess
import sys
import tempfile
import time

SCREEN = (1280, 1024)


def _wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError("timed out waiting for " + what)


# A session bus of our own that starts no services: the user's keyring, the
# accessibility bus and any notification daemon stay out.
_QUIET_BUS = ('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
              '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
              "<busconfig><type>session</type><listen>unix:path=%s</listen>"
              "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
              "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n")


class DesktopT:
    """Xvfb on a free display, a private session bus and, with
    accessibility, the AT-SPI bus. services=False gives a bus that starts
    nothing by itself."""

    def __init__(self, accessibility=True, services=True, screen=SCREEN):
        self.accessibility = accessibility
        self.services = services
        self.screen = screen
        self.processes = []  # in the order they were started
        self.env = None

    def spawn(self, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def start(self):
        """Starts them; returns the environment for the programs of the
        test (DISPLAY, DBUS_SESSION_BUS_ADDRESS and the rest)."""
        if not os.path.exists("/usr/bin/Xvfb"):
            print("Xvfb is not installed (scripts/install-deps)", file=sys.stderr)
            sys.exit(77)
        env = dict(os.environ)
        self.root = tempfile.mkdtemp(prefix="quillmere-desktop-")
        os.chmod(self.root, 0o700)
        # GTK's own settings and the file choosers' bookmarks and recent
        # files stay in the test's folder, never the user's.
        config = os.path.join(self.root, "config")
        os.mkdir(config, 0o700)
        env.update({"XDG_RUNTIME_DIR": self.root, "XDG_CONFIG_HOME": config, "GSETTINGS_BACKEND": "memory",
                    "GTK_THEME": "Adwaita", "LANG": "C.UTF-8"})
        if self.accessibility:
            env["NO_AT_BRIDGE"] = "0"
        else:
            env.update({"NO_AT_BRIDGE": "1", "GTK_A11Y": "none"})
        here = os.path.dirname(os.path.abspath(__file__))
        # Fontconfig's cache lives until the process ends.
        leaks = env.get("LSAN_OPTIONS", "")
        env["LSAN_OPTIONS"] = (leaks + ":" if leaks else "") + "suppressions=" + os.path.join(here, "lsan.supp")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QUILLMERE_UI", None)
        self.env = env
        # Xvfb picks a free display itself and tells which on the pipe.
        read_end, write_end = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % self.screen, "-nolisten",
                    "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        env["DISPLAY"] = ":" + number
        if self.services:
            bus_argv = ["dbus-daemon", "--session", "--nofork", "--print-address=1"]
        else:
            config = os.path.join(self.root, "bus.conf")
            with open(config, "w") as out:
                out.write(_QUIET_BUS % os.path.join(self.root, "bus"))
            bus_argv = ["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"]
        bus = self.spawn(bus_argv, stdout=subprocess.PIPE, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        bus.stdout.close()
        if not env["DBUS_SESSION_BUS_ADDRESS"]:
            raise RuntimeError("dbus-daemon gave no address")
        # The test support of the C++ suites hands the bus on under this name.
        env["QUILLMERE_TEST_BUS"] = env["DBUS_SESSION_BUS_ADDRESS"]
        if self.accessibility:
            self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

            def a11y_bus_up():
                reply = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                        "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=env, capture_output=True,
                                       text=True)
                return reply.returncode == 0

            _wait_until(a11y_bus_up, 20, "the accessibility bus")
        return env

    def stop(self):
        """Ends what start() started, newest first."""
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait(5)
        self.processes.clear()


_desktop = None  # the one of start()


def start():
    """Starts the desktop of this test program and points this process (and
    every program it starts) at it. Returns the environment for those
    programs."""
    global _desktop
    _desktop = DesktopT()
    env = _desktop.start()
    os.environ.update(env)
    # A test that is ended (ctest's time-out) still ends what it started.
    atexit.register(stop)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    for name in ("WAYLAND_DISPLAY", "QUILLMERE_UI"):
        os.environ.pop(name, None)
    return env


def stop():
    """Ends what start() started."""
    if _desktop:
        _desktop.stop()


def run_probe(test, argv, env):
    """Starts a probe program of a test case; it is killed at the test's end
    if it still runs."""
    probe = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    test.addCleanup(lambda: probe.poll() is None and (probe.kill(), probe.wait()))
    return probe


def finish_probe(test, probe, timeout=30):
    """Waits for a probe to end, checks it ended well and gives its output."""
    out, err = probe.communicate(timeout=timeout)
    test.assertEqual(probe.returncode, 0, err)
    return out


def start_sshd(program, env, *options):
    """Starts the sshd fixture (tests/quillmere-test-sshd) and reads the
    key=value lines it prints up to its host key; returns the process and
    those values, with the account's password as "password" when it gave
    one. The fixture runs while its standard input is open: stop_sshd."""
    server = subprocess.Popen([program, "--host-key-type", "ed25519"] + list(options), env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    fixture = {}
    for line in server.stdout:
        key, _, value = line.strip().partition("=")
        fixture[key] = value
        if key == "host-key-md5":
            break
    if "password-file" in fixture:
        with open(fixture["password-file"]) as stored:
            fixture["password"] = stored.read()
    return server, fixture


def stop_sshd(server):
    """Ends a fixture of start_sshd."""
    if server:
        server.stdin.close()
        server.wait(30)


def spawn(argv, **kwargs):
    """Starts a program on the desktop of start(); stop() ends it."""
    return _desktop.spawn(argv, **kwargs)


# ---------------------------------------------------------------------------
# Finding and driving widgets.

def _pyatspi():
    import pyatspi  # after start(): it connects to the buses start() made
    return pyatspi


def _walk(accessible, depth=0):
    if accessible is None or depth > 40:
        return
    yield accessible
    try:
        count = accessible.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = accessible.getChildAtIndex(i)
        except Exception:
            continue
        yield from _walk(child, depth + 1)


TOP_ROLES = ("frame", "dialog", "alert", "window")


def top_levels():
    pyatspi = _pyatspi()
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        for window in app:
            if window is not None:
                yield window


def role(accessible):
    return accessible.getRoleName()


def is_showing(accessible):
    pyatspi = _pyatspi()
    return accessible.getState().contains(pyatspi.STATE_SHOWING)


def _titled(window, name, prefix):
    return window.name.startswith(name) if prefix else window.name == name


def find_window(name, timeout=20, prefix=False, pid=None):
    """The showing top-level window whose title is name (begins with it, with
    prefix), of the process pid when given (a program ended a moment ago may
    still be listed)."""
    def look():
        for window in top_levels():
            try:
                if pid is not None and window.get_process_id() != pid:
                    continue
                if _titled(window, name, prefix) and is_showing(window):
                    return window
            except Exception:
                continue
        return None
    try:
        return _wait_until(look, timeout, "window " + repr(name))
    except TimeoutError:
        seen = []
        for window in top_levels():
            try:
                seen.append("%s %r" % (role(window), window.name))
            except Exception as error:
                seen.append(repr(error))
        raise TimeoutError("no window %r; showing: %s" % (name, ", ".join(seen)))


def window_gone(name, timeout=20, prefix=False):
    def gone():
        for window in top_levels():
            try:
                if _titled(window, name, prefix) and is_showing(window):
                    return False
            except Exception:
                continue
        return True
    _wait_until(gone, timeout, "window " + repr(name) + " to go")


def descendants(window, role_name=None):
    return [a for a in _walk(window) if role_name is None or role(a) == role_name]


def find(window, role_name, name, timeout=10):
    """The descendant of the role whose accessible name is name."""
    def look():
        for accessible in descendants(window, role_name):
            if accessible.name == name:
                return accessible
        return None
    return _wait_until(look, timeout, "%s %r" % (role_name, name))


def buttons(window):
    return [b.name for b in descendants(window, "push button") if is_showing(b)]


def texts(window):
    """The texts of the window's labels."""
    return [label.name for label in descendants(window, "label") if is_showing(label)]


def click(accessible):
    """Presses a button or toggles a check box through its action."""
    action = accessible.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate", "toggle"):
            action.doAction(i)
            return
    action.doAction(0)


def type_into(entry, text):
    """Focuses the entry and types the text on the keyboard."""
    pyatspi = _pyatspi()
    entry.queryComponent().grabFocus()
    _wait_until(lambda: entry.getState().contains(pyatspi.STATE_FOCUSED), 10, "focus on the entry")
    before = entry.queryText().characterCount
    # One key at a time, each waited for before the next: a whole string at
    # once can reach a busy client with a modifier of one key applied to its
    # neighbour, which a password field would not show.
    for typed, key in enumerate(text, start=1):
        pyatspi.Registry.generateKeyboardEvent(0, key, pyatspi.KEY_STRING)
        _wait_until(lambda: entry.queryText().characterCount == before + typed, 10, "the typed text")


def press_key(keysym):
    pyatspi = _pyatspi()
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)


def text_of(accessible):
    text = accessible.queryText()
    return text.getText(0, text.characterCount)


def extents(accessible):
    pyatspi = _pyatspi()
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def list_view(window):
    """The window's one list view (a GtkTreeView)."""
    views = [v for v in descendants(window) if role(v) in ("tree table", "table")]
    if len(views) != 1:
        raise AssertionError("%d list views: %s" % (len(views), [role(v) for v in descendants(window)]))
    return views[0]


def list_rows(view):
    """A list view's rows as shown, top to bottom: each text cell's name and extents."""
    shown = []
    for cell in descendants(view, "table cell"):
        try:
            if cell.name and cell.childCount == 0:
                shown.append((cell.name, extents(cell)))
        except Exception:
            continue
    return sorted(shown, key=lambda row: row[1][1])


def wait_until(predicate, timeout, what):
    return _wait_until(predicate, timeout, what)


def click_when_enabled(button, timeout=10):
    """Clicks the button once it is enabled, as a user waits for a greyed
    button: a file chooser greys its accept button until it has taken in
    the name typed, and a greyed button ignores the click."""
    sensitive = _pyatspi().STATE_SENSITIVE
    _wait_until(lambda: button.getState().contains(sensitive), timeout, "button " + repr(button.name) + " enabled")
    click(button)


def field(window, label):
    """The entry labelled by the label of this text (as a screen reader
    pairs them)."""
    pyatspi = _pyatspi()

    def look():
        for accessible in descendants(window):
            if role(accessible) not in ("text", "password text") or not is_showing(accessible):
                continue
            for relation in accessible.getRelationSet():
                if relation.getRelationType() != pyatspi.RELATION_LABELLED_BY:
                    continue
                for i in range(relation.getNTargets()):
                    if relation.getTarget(i).name == label:
                        return accessible
        return None
    return _wait_until(look, 10, "the field labelled " + repr(label))


def find_anywhere(window, name, timeout=10):
    """A showing descendant of any role with this name."""
    def look():
        for accessible in descendants(window):
            try:
                if accessible.name == name and is_showing(accessible):
                    return accessible
            except Exception:
                continue
        return None
    return _wait_until(look, timeout, repr(name))


def screenshot(window, name):
    """With QUILLMERE_SCREENSHOTS naming a folder, the window as it is on the
    screen goes there as NAME.png (for the README)."""
    if not os.environ.get("QUILLMERE_SCREENSHOTS"):
        return
    time.sleep(0.3)  # let the last frame be drawn
    x, y, width, height = extents(window)
    margin = 8  # room for a balloon's shadow
    x, y = max(x - margin, 0), max(y - margin, 0)
    width, height = min(width + 2 * margin, SCREEN[0] - x), min(height + 2 * margin, SCREEN[1] - y)
    capture(name, [x, y, width, height])


def capture(name, rectangle, env=None):
    """With QUILLMERE_SCREENSHOTS naming a folder, the rectangle [x, y,
    width, height] of the screen (of env's display) goes there as NAME.png."""
    folder = os.environ.get("QUILLMERE_SCREENSHOTS")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    script = ("import sys, gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
              "x, y, w, h = map(int, sys.argv[2:6]); "
              "Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)"
              ".savev(sys.argv[1], 'png', [], [])")
    subprocess.run(["/usr/bin/python3", "-c", script, os.path.join(folder, name + ".png")] +
                   [str(v) for v in rectangle], env=env, check=True, timeout=60)


def close_window(title):
    """Asks the top-level X window of this title to close, as a window
    manager does when its close button is clicked: the WM_DELETE_WINDOW
    message of the ICCCM's WM_PROTOCOLS."""
    from Xlib import X, display
    from Xlib.protocol import event
    shown = display.Display(os.environ["DISPLAY"])
    try:
        protocols = shown.intern_atom("WM_PROTOCOLS")
        delete = shown.intern_atom("WM_DELETE_WINDOW")
        for window in shown.screen().root.query_tree().children:
            try:
                if window.get_wm_name() != title or window.get_attributes().map_state != X.IsViewable:
                    continue
                if delete not in (window.get_wm_protocols() or []):
                    raise AssertionError("window %r does not take WM_DELETE_WINDOW" % title)
            except Exception as error:
                if isinstance(error, AssertionError):
                    raise
                continue  # gone meanwhile
            message = event.ClientMessage(window=window, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(message)
            shown.sync()
            return
        raise AssertionError("no top-level X window %r" % title)
    finally:
        shown.close()


def stop_driver(runtime):
    """Ends the driver daemon (quillmere-fsd) that a manager started as its
    service in this runtime directory: it outlives the manager, as a driver
    does, and a test ends it with everything else it made."""
    try:
        with open(os.path.join(runtime, "services", "Quillmere.lock")) as lock:
            pid = int(lock.read().strip() or 0)
    except (OSError, ValueError):
        return
    if pid <= 0:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
        time.sleep(0.05)
    if os.path.exists("/proc/%d" % pid):
        os.kill(pid, signal.SIGKILL)
