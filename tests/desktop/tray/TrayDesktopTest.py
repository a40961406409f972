#!/usr/bin/python3
"""The tray on a desktop: the real manager (and a small program of the UI
layer's own) on the desktop of tests/desktop/desktop.py (Xvfb, a private
session bus), with a StatusNotifierWatcher and a notification server
(tray_host.py) standing for the panel.

  TrayDesktopTest.py BUILD_DIR [unittest arguments]

Each test starts its own X server, bus and tray host, and stops them.
"""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)) + "/..")
import desktop  # noqa: E402  (the desktop tests' one harness, beside this folder)

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
HERE = os.path.dirname(os.path.abspath(__file__))
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
# Generous bounds: a connection, a mount and sanitizers take their time.
WAIT_SECONDS = 90


def wait_until(predicate, seconds=WAIT_SECONDS, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def read_text(path):
    with open(path) as text:
        return text.read()


def menu_label(text):
    """A dbusmenu label with its mnemonic marks taken out ("__" is "_")."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "_" and i + 1 < len(text):
            i += 1
        out.append(text[i])
        i += 1
    return "".join(out)


def read_layout(node):
    """(id, properties, children) of dbusmenu's layout as plain dicts."""
    ident, properties, children = node
    item = {"id": int(ident), "label": menu_label(str(properties.get("label", ""))),
            "type": str(properties.get("type", "standard")),
            "enabled": bool(properties.get("enabled", True)),
            "visible": bool(properties.get("visible", True)),
            "toggle": int(properties.get("toggle-state", -1)),
            "icon": str(properties.get("icon-name", "")),
            "children": [read_layout(child) for child in children]}
    return item


class OutputT:
    """The lines a child process writes, each taken through parse, as they
    come."""

    def __init__(self, stream, parse):
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(parse(line)) for line in stream], daemon=True).start()

    def next(self, seconds=WAIT_SECONDS):
        """The next line; None when none comes in time."""
        try:
            return self.lines.get(timeout=seconds)
        except queue.Empty:
            return None


def stop_process(process, seconds=10):
    """Ends a child: its input closed (or, when it has none, a SIGTERM),
    then killed when it does not end in time."""
    if process.poll() is None:
        if process.stdin:
            process.stdin.close()
        else:
            process.terminate()
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream and not stream.closed:
            stream.close()


def item_property(bus, item, name):
    proxy = bus.get_object(item["service"], item["path"])
    return proxy.Get(ITEM, name, dbus_interface="org.freedesktop.DBus.Properties")


def visible_items(item):
    return [child for child in item["children"] if child["visible"]]


class TrayDesktopT:
    """The desktop of the tray tests (desktop.DesktopT without
    accessibility, on a bus that starts no services) and the tray host on
    it."""

    def __init__(self, root, watcher=True):
        self.root = root
        self.watcher = watcher
        self.desktop = desktop.DesktopT(accessibility=False, services=False, screen=(1280, 800))
        self.processes = []
        self.seen = []

    def start(self):
        self.env = self.desktop.start()
        self.env["QUILLMERE_UI"] = "gtk"
        self.display = self.env["DISPLAY"]
        self.bus_address = self.env["DBUS_SESSION_BUS_ADDRESS"]
        host = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "tray_host.py")] +
                                ([] if self.watcher else ["--no-watcher"]), env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.processes.append(host)
        self.events = OutputT(host.stdout, json.loads)
        if not self.next_event(lambda e: e["event"] == "ready", 30):
            raise RuntimeError("the tray host did not come up")
        self.bus = dbus.bus.BusConnection(self.bus_address)

    def next_event(self, wanted, seconds=WAIT_SECONDS):
        """The first event not yet taken that the predicate wants; None when
        none comes in time. Events passed over stay in self.seen."""
        for event in self.seen:
            if wanted(event):
                self.seen.remove(event)
                return event
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            event = self.events.next(max(0.05, deadline - time.monotonic()))
            if event is None:
                break
            if wanted(event):
                return event
            self.seen.append(event)
        return None

    def item_menu(self, item):
        """The item's menu object (bus name, path), from its Menu property."""
        return item["service"], str(item_property(self.bus, item, "Menu"))

    def layout(self, menu):
        proxy = self.bus.get_object(*menu)
        proxy.AboutToShow(dbus.Int32(0), dbus_interface=MENU)
        revision, root = proxy.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"),
                                         dbus_interface=MENU)
        return read_layout(root)

    def click(self, menu, ident):
        proxy = self.bus.get_object(*menu)
        proxy.Event(dbus.Int32(ident), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                    dbus_interface=MENU)

    def stop(self):
        for process in reversed(self.processes):
            stop_process(process)
        self.desktop.stop()


class TrayTestBase(unittest.TestCase):
    # Whether the panel knows StatusNotifierItems.
    WATCHER = True

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quillmere-tray-")
        for variable, leaf in (("QUILLMERE_HOME", "home"), ("QUILLMERE_MACHINE_HOME", "machine"),
                               ("QUILLMERE_RUNTIME", "runtime"), ("QUILLMERE_MOUNT_ROOT", "mnt"),
                               ("XDG_CONFIG_HOME", "xdg")):
            path = os.path.join(self.root, leaf)
            os.makedirs(path, mode=0o700)
            os.environ[variable] = path
        self.desktop = TrayDesktopT(self.root, self.WATCHER)
        self.addCleanup(self.cleanUp)
        self.desktop.start()

    def cleanUp(self):
        self.desktop.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def wait_for_item(self):
        item = self.desktop.next_event(lambda e: e["event"] == "item")
        self.assertIsNotNone(item, "no StatusNotifierItem registered")
        return item


def find_item(items, label):
    for item in items:
        if item["label"] == label:
            return item
    return None


class ManagerTestBase(TrayTestBase):
    """The real manager with a saved drive on the sshd fixture."""

    def start_server(self):
        self.sshd = subprocess.Popen([os.path.join(BUILD, "tests", "quillmere-test-sshd"), "--host-key-type",
                                      "ed25519"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=self.desktop.env)
        self.addCleanup(self.stop_server)
        facts = {}
        while "host-key-md5" not in facts:
            line = self.sshd.stdout.readline()
            self.assertTrue(line, "the sshd fixture did not come up")
            key, _, value = line.strip().partition("=")
            facts[key] = value
        return facts

    def stop_server(self):
        stop_process(self.sshd, 30)

    def drives(self, *arguments, env=None):
        result = subprocess.run([os.path.join(BUILD, "bin", "quillmere-drives")] + list(arguments),
                                env=env or self.desktop.env, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def start_manager(self):
        """Saves the drive "Work" on Q:, reconnected at logon, and starts the
        manager as the logon does; waits until the drive is mounted."""
        facts = self.start_server()
        with open(facts["password-file"]) as secret:
            password = secret.read().strip()
        env = dict(self.desktop.env, DRIVE_PASSWORD=password)
        self.drives("add", "Work", "--server", "127.0.0.1", "--port", facts["port"], "--user", facts["user"],
                    "--dir", facts["remote"], "--letter", "Q", "--password-env", "DRIVE_PASSWORD",
                    "--reconnect-at-logon", env=env)
        self.drives("test", "Work", "--host-key", facts["host-key-md5"])
        self.drives("launch-at-logon", "on")

        errors = os.path.join(self.root, "manager.err")
        manager_env = dict(self.desktop.env, QUILLMERE_DEBUG="1")
        with open(errors, "w") as err:
            self.manager = subprocess.Popen([os.path.join(BUILD, "bin", "quillmere"), "/AUTORUN"],
                                            env=manager_env, stdin=subprocess.DEVNULL, stderr=err,
                                            start_new_session=True)
        self.manager_errors = errors
        self.mount = os.path.join(os.environ["QUILLMERE_MOUNT_ROOT"], "Q")
        self.addCleanup(desktop.stop_driver, os.environ["QUILLMERE_RUNTIME"])
        self.addCleanup(self.stop_manager)
        self.assertTrue(wait_until(lambda: os.path.ismount(self.mount)), self.log())

    def log(self):
        return read_text(self.manager_errors)

    def stop_manager(self):
        if self.manager.poll() is None:
            os.killpg(self.manager.pid, signal.SIGKILL)
            self.manager.wait()
            subprocess.run(["fusermount3", "-u", "-z", self.mount], stderr=subprocess.DEVNULL)

    def expect_quit(self):
        """The manager ends by itself, with every drive unmounted."""
        try:
            code = self.manager.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            code = None
        self.assertEqual(code, 0, self.log())
        self.assertFalse(os.path.ismount(self.mount))
        dosdevices = os.path.join(os.environ["QUILLMERE_RUNTIME"], "dosdevices")
        letters = os.listdir(dosdevices) if os.path.isdir(dosdevices) else []
        self.assertEqual([name for name in letters if not name.startswith(".")], [])


class ManagerTrayTest(ManagerTestBase):
    def test_tray_menu_shows_the_mounted_drive_and_quit_unmounts_it(self):
        self.start_manager()
        log, mount = self.log, self.mount
        item = self.wait_for_item()
        menu = self.desktop.item_menu(item)

        # The menu follows the drives: the mounted one heads it.
        def top_labels():
            return [i["label"] for i in visible_items(self.desktop.layout(menu))]
        self.assertTrue(wait_until(lambda: top_labels()[:1] == ["(Q:) Work"]), (top_labels(), log()))
        root = self.desktop.layout(menu)
        items = visible_items(root)
        self.assertEqual([i["label"] if i["type"] != "separator" else "----" for i in items],
                         ["(Q:) Work", "----", "Quit Quillmere", "Preferences", "Open Connect Window..."])
        # Requests on the drive turn the icon busy while they come, and
        # it comes back to rest once they stop.
        def icon_name():
            return str(item_property(self.desktop.bus, item, "IconName"))
        self.assertTrue(wait_until(lambda: icon_name() == "quillmere-tray"), icon_name())
        stop = threading.Event()

        def keep_busy():
            for _ in range(20000):
                if stop.is_set():
                    return
                os.listdir(mount)
                os.stat(mount)
        worker = threading.Thread(target=keep_busy)
        worker.start()
        try:
            self.assertTrue(wait_until(lambda: icon_name() == "quillmere-tray-busy", 60, 0.01))
        finally:
            stop.set()
            worker.join()
        self.assertTrue(wait_until(lambda: icon_name() == "quillmere-tray"))

        preferences = visible_items(find_item(items, "Preferences"))
        launch = find_item(preferences, "Launch at Logon")
        self.assertIsNotNone(launch, preferences)
        self.assertEqual(launch["toggle"], 1)
        self.assertEqual(find_item(preferences, "Open Explorer on Connect")["toggle"], 1)

        # A check item of the submenu is the manager's command: launch
        # at logon goes off, and the menu shows it.
        self.desktop.click(menu, launch["id"])
        autostart = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "quillmere.desktop")
        self.assertTrue(wait_until(lambda: not os.path.exists(autostart)), log())

        def launch_state():
            found = find_item(visible_items(find_item(visible_items(self.desktop.layout(menu)),
                                                      "Preferences")), "Launch at Logon")
            return found and found["toggle"]
        self.assertTrue(wait_until(lambda: launch_state() == 0), launch_state())

        # Activating the item opens what the left click opens.
        self.assertNotIn("connect window requested", log())
        proxy = self.desktop.bus.get_object(item["service"], item["path"])
        proxy.SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
        self.assertTrue(wait_until(lambda: "connect window requested" in log()), log())

        # Quit from the menu: the manager ends and the drive is gone.
        self.desktop.click(menu, find_item(visible_items(self.desktop.layout(menu)), "Quit Quillmere")["id"])
        self.expect_quit()


class ProbeTestBase(TrayTestBase):
    """The UI layer's tray icon through a small program
    (quillmere-tray-probe) that uses it as the manager does."""

    def start_probe(self, *arguments):
        self.probe_errors = os.path.join(self.root, "probe.err")
        with open(self.probe_errors, "w") as errors:
            self.probe = subprocess.Popen([os.path.join(BUILD, "tests", "quillmere-tray-probe")] + list(arguments),
                                          env=dict(self.desktop.env, QUILLMERE_DEBUG="1"),
                                          stdin=subprocess.PIPE if "--hold" in arguments else subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=errors, text=True)
        self.said = OutputT(self.probe.stdout, str.strip)
        self.addCleanup(stop_process, self.probe)
        # It reads no more input once it goes on: a SIGTERM ends it.
        self.addCleanup(lambda: self.probe.poll() is None and self.probe.terminate())
        self.assertEqual(self.probe_says(), "ready")

    def probe_says(self):
        return self.said.next()

    def item_property(self, item, name):
        return item_property(self.desktop.bus, item, name)

    def command(self, menu, label):
        found = find_item(visible_items(self.desktop.layout(menu)), label)
        self.assertIsNotNone(found, label)
        self.desktop.click(menu, found["id"])

    def notification(self):
        shown = self.desktop.next_event(lambda e: e["event"] in ("notify", "close"))
        self.assertIsNotNone(shown, "no notification came")
        return shown



class TrayIconTest(ProbeTestBase):
    def test_icon_menu_balloons_and_activation(self):
        self.start_probe()
        item = self.wait_for_item()
        self.assertEqual(str(self.item_property(item, "IconName")), "quillmere-tray")
        theme = str(self.item_property(item, "IconThemePath"))
        self.assertTrue(os.path.isfile(os.path.join(theme, "quillmere-tray.svg")), theme)
        self.assertEqual(str(self.item_property(item, "Title")), "Tray probe")
        menu = self.desktop.item_menu(item)

        # The program's own popup menu, as it builds it on a right click.
        self.assertTrue(wait_until(lambda: len(visible_items(self.desktop.layout(menu))) == 5))
        items = visible_items(self.desktop.layout(menu))
        self.assertEqual([i["label"] if i["type"] != "separator" else "----" for i in items],
                         ["Info Balloon", "Warning Balloon", "Hide Balloon", "----", "Remove Icon"])
        # An item's image goes with it: a theme icon by its name.
        self.assertEqual([i["icon"] for i in items], ["", "dialog-warning", "", "", ""])

        # A balloon is a notification of the program, its text shown as
        # text (not markup), for the tray's ten seconds.
        self.command(menu, "Info Balloon")
        self.assertEqual(self.probe_says(), "info")
        first = self.notification()
        self.assertEqual((first["event"], first["replaces"], first["app"], first["summary"], first["body"],
                          first["timeout"], first["hints"].get("urgency")),
                         ("notify", 0, "Quillmere", "Drive connected (Q:)",
                          "Your drive &lt;Work&gt; &amp; more is ready.", 10000, 1))
        self.assertTrue(os.path.isfile(first["icon"]), first["icon"])

        # The next balloon replaces it; the icon turns busy with it.
        self.command(menu, "Warning Balloon")
        self.assertEqual(self.probe_says(), "warning")
        second = self.notification()
        self.assertEqual((second["event"], second["replaces"], second["summary"]),
                         ("notify", first["id"], "Second balloon"))
        self.assertTrue(wait_until(lambda: str(self.item_property(item, "IconName")) == "quillmere-tray-busy"))

        # The host's activation of the item chooses the menu's default item
        # (another balloon of the same kind, replacing the shown one).
        proxy = self.desktop.bus.get_object(item["service"], item["path"])
        proxy.SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
        self.assertEqual(self.probe_says(), "info")
        again = self.notification()
        self.assertEqual((again["event"], again["replaces"], again["summary"]),
                         ("notify", first["id"], "Drive connected (Q:)"))

        # An empty balloon takes the shown one away; the next is new.
        self.command(menu, "Hide Balloon")
        self.assertEqual(self.probe_says(), "hide")
        self.assertEqual(self.notification(), {"event": "close", "id": again["id"]})
        self.command(menu, "Info Balloon")
        self.assertEqual(self.probe_says(), "info")
        third = self.notification()
        self.assertEqual((third["event"], third["replaces"]), ("notify", 0))

        # The icon's removal takes its balloon with it.
        self.command(menu, "Remove Icon")
        self.assertEqual(self.probe_says(), "remove")
        self.assertEqual(self.notification(), {"event": "close", "id": third["id"]})
        self.assertEqual(self.probe.wait(WAIT_SECONDS), 0, read_text(self.probe_errors))


class ManagerBalloonTest(TrayTestBase):
    """The manager's application object shows its tray balloons as desktop
    notifications, each replacing the one before, gone with its icon."""

    def test_the_managers_balloons_are_notifications(self):
        errors = os.path.join(self.root, "balloons.err")
        with open(errors, "w") as err:
            probe = subprocess.Popen([os.path.join(BUILD, "tests", "quillmere-manager-balloon-probe")],
                                     env=self.desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                     text=True)
        self.addCleanup(stop_process, probe)
        said = OutputT(probe.stdout, str.strip)
        self.assertEqual(said.next(), "ready", read_text(errors))
        self.wait_for_item()

        def show(title, text):
            probe.stdin.write(title + "\t" + text + "\n")
            probe.stdin.flush()
            self.assertEqual(said.next(), "shown", read_text(errors))
            shown = self.desktop.next_event(lambda e: e["event"] == "notify")
            self.assertIsNotNone(shown, read_text(errors))
            return shown

        first = show("Quillmere successfully connected (Q:)",
                     "Your connection to 'Work' was successfully established on drive Q.")
        self.assertEqual((first["replaces"], first["app"], first["summary"], first["body"], first["timeout"],
                          first["hints"].get("urgency")),
                         (0, "Quillmere", "Quillmere successfully connected (Q:)",
                          "Your connection to &apos;Work&apos; was successfully established on drive Q.", 10000, 1))
        second = show("Quillmere successfully connected (R:)",
                      "Your connection to 'Home' was successfully established on drive R.")
        self.assertEqual((second["replaces"], second["summary"]), (first["id"], "Quillmere successfully connected (R:)"))
        # Quit: the icon goes, and its balloon with it.
        probe.stdin.close()
        self.assertEqual(probe.wait(WAIT_SECONDS), 0, read_text(errors))
        self.assertEqual(self.desktop.next_event(lambda e: e["event"] == "close"), {"event": "close", "id": second["id"]})


class XEmbedPanelMixin:
    """A panel with an XEmbed tray (xembed_tray.py) and no StatusNotifierItem
    host, acting as the user's mouse and keyboard."""
    WATCHER = False

    def start_tray(self):
        self.tray = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "xembed_tray.py")],
                                     env=self.desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.tray_said = OutputT(self.tray.stdout, json.loads)
        self.addCleanup(stop_process, self.tray)
        self.assertEqual(self.tray_event(), {"event": "ready"})

    def tray_event(self):
        return self.tray_said.next()

    def wait_for_popup(self):
        """The rectangle of the popup menu on the screen, once it is there."""
        self.tray.stdin.write("popup\n")
        self.tray.stdin.flush()
        answer = self.tray_event()
        self.assertEqual(answer and (answer["command"], answer["shown"]), ("popup", True))
        return answer["where"]

    def tray_do(self, command):
        self.tray.stdin.write(command + "\n")
        self.tray.stdin.flush()
        self.assertEqual(self.tray_event(), {"event": "done", "command": command})


    def save_screenshot(self, name, where):
        """With QUILLMERE_SCREENSHOTS naming a folder, the rectangle of the
        screen goes there as NAME.png."""
        desktop.capture(name, where, self.desktop.env)


class XEmbedTrayTest(XEmbedPanelMixin, ProbeTestBase):
    """Where no StatusNotifierItem host runs, the icon docks in the panel's
    XEmbed tray and answers the mouse there."""

    def test_icon_docks_and_answers_the_mouse(self):
        self.start_tray()
        self.start_probe()
        docked = self.tray_event()
        self.assertEqual(docked and docked["event"], "docked")

        # The left click is the program's own: it pops up a menu of its
        # own, chosen from with the keyboard.
        self.tray_do("click 1")
        self.assertEqual(self.probe_says(), "activated")
        # It asks where the pointer is (GetCursorPos): over the icon, where
        # the user clicked, and the menu opens there.
        where = self.wait_for_popup()
        self.assertEqual(where[:2], [docked["width"] // 2, docked["height"] // 2], where)
        for key in ("Down", "Down", "Return"):
            self.tray_do("key " + key)
        self.assertEqual(self.probe_says(), "chose 202", read_text(self.probe_errors))
        # Esc closes it with nothing chosen.
        self.tray_do("click 1")
        self.assertEqual(self.probe_says(), "activated")
        self.wait_for_popup()
        self.tray_do("key Escape")
        self.assertEqual(self.probe_says(), "chose 0")

        # The right click shows the program's menu; the keyboard chooses
        # its first item, and its balloon is a notification.
        self.tray_do("click 3")
        self.wait_for_popup()
        for key in ("Down", "Return"):
            self.tray_do("key " + key)
        self.assertEqual(self.probe_says(), "info")
        shown = self.notification()
        self.assertEqual((shown["event"], shown["summary"]), ("notify", "Drive connected (Q:)"))
        self.assertIsNone(self.desktop.next_event(lambda e: e["event"] == "item", 1))

    def test_a_right_click_before_the_menu_came_shows_it_once_it_comes(self):
        # The icon docks while the program does not answer yet: its menu
        # has not been asked for. The click is not lost: the menu comes up
        # once the program answers, and the keyboard chooses from it.
        self.start_tray()
        self.start_probe("--hold")
        docked = self.tray_event()
        self.assertEqual(docked and docked["event"], "docked")
        self.tray_do("click 3")
        self.assertTrue(wait_until(lambda: "the menu is shown once it comes" in read_text(self.probe_errors)),
                        read_text(self.probe_errors))
        self.probe.stdin.write("go\n")
        self.probe.stdin.flush()
        self.assertEqual(self.probe_says(), "going on")
        self.wait_for_popup()
        for key in ("Down", "Down", "Return"):
            self.tray_do("key " + key)
        self.assertEqual(self.probe_says(), "warning", read_text(self.probe_errors))


class XEmbedManagerTrayTest(XEmbedPanelMixin, ManagerTestBase):
    """The manager's XEmbed icon: its right click shows the manager's menu,
    and Quit chosen there ends it with the drive unmounted."""

    def test_menu_of_the_xembed_icon_quits(self):
        self.start_tray()
        self.start_manager()
        docked = self.tray_event()
        self.assertEqual(docked and docked["event"], "docked", self.log())
        if os.environ.get("QUILLMERE_SCREENSHOTS"):
            # The menu is asked for once a second: a picture taken after
            # two of them shows the drive.
            time.sleep(2.5)
        self.tray_do("click 3")
        where = self.wait_for_popup()
        self.save_screenshot("tray-menu", [max(0, where[0] - 8), max(0, where[1] - 8), where[2] + 16,
                                           where[3] + 16])
        # "&Quit Quillmere": its mnemonic chooses it.
        self.tray_do("key q")
        self.expect_quit()
        self.assertIsNone(self.desktop.next_event(lambda e: e["event"] == "item", 1))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
