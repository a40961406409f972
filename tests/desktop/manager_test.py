"""The manager's own prompts on the desktop: the real manager (quillmere
/AUTORUN) reconnects a saved drive on Debian's sshd (the suite's fixture)
without a stored password, asks for the host key and the password in its
dialogs, answered here through the widgets, and mounts the drive through the
real quillmere-fsd."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import desktop

QUILLMERE, DRIVES, SSHD = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
ENV = None
SERVER = None
FIXTURE = {}
# A connection, a mount and the sanitizers take their time.
WAIT_SECONDS = 90


def setUpModule():
    global ENV, SERVER
    ENV = desktop.start()
    ENV["TMPDIR"] = tempfile.mkdtemp(prefix="quillmere-manager-")
    ENV["QUILLMERE_DEBUG"] = "1"
    ENV["QUILLMERE_UI"] = "gtk"
    SERVER, started = desktop.start_sshd(SSHD, ENV)
    FIXTURE.update(started)
    if "port" not in FIXTURE:
        raise RuntimeError("the sshd fixture did not start")


def tearDownModule():
    desktop.stop_sshd(SERVER)
    desktop.stop()


class PanelT:
    """A panel's XEmbed system tray (tray/xembed_tray.py) that docks the
    manager's icon and clicks and types on it as the user would."""

    def __init__(self):
        here = os.path.dirname(os.path.abspath(__file__))
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "tray", "xembed_tray.py")], env=ENV,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.expect({"event": "ready"})

    def next(self):
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the tray panel ended")
        return json.loads(line)

    def expect(self, wanted):
        said = self.next()
        if any(said.get(key) != value for key, value in wanted.items()):
            raise AssertionError("the tray panel said %r, not %r" % (said, wanted))
        return said

    def do(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.expect({"event": "done"})

    def stop(self):
        self.process.stdin.close()
        self.process.wait(10)
        self.process.stdout.close()


def fresh_user(env):
    """The environment with a user of its own: configuration, machine
    hive, runtime directory and mount folder all new."""
    env = dict(env)
    scratch = tempfile.mkdtemp(prefix="user-", dir=ENV["TMPDIR"])
    for variable, leaf in (("QUILLMERE_HOME", "home"), ("QUILLMERE_MACHINE_HOME", "machine"),
                           ("QUILLMERE_RUNTIME", "runtime"), ("QUILLMERE_MOUNT_ROOT", "mnt"),
                           ("XDG_CONFIG_HOME", "xdg")):
        os.makedirs(os.path.join(scratch, leaf), mode=0o700)
        env[variable] = os.path.join(scratch, leaf)
    return env


def drives(env, *arguments):
    done = subprocess.run([DRIVES] + list(arguments), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("quillmere-drives %s: %s" % (" ".join(arguments), done.stdout + done.stderr))
    return done.stdout


def protected_nowhere(env, secret):
    """True when no file of the user's configuration holds the secret in the
    clear."""
    for root, _, files in os.walk(env["QUILLMERE_HOME"]):
        for leaf in files:
            with open(os.path.join(root, leaf), "rb") as stored:
                if secret.encode() in stored.read():
                    return False
    return True


class ManagerPromptTest(unittest.TestCase):
    def setUp(self):
        self.env = fresh_user(ENV)
        self.addCleanup(desktop.stop_driver, self.env["QUILLMERE_RUNTIME"])

    def start_manager(self, name, letter):
        """Saves the drive without a password, reconnected at logon on the
        letter, and starts the manager as the logon does."""
        drives(self.env, "add", name, "--server", "127.0.0.1", "--port", FIXTURE["port"], "--user", FIXTURE["user"],
               "--dir", FIXTURE["remote"], "--letter", letter, "--reconnect-at-logon")
        # The manager starts with /AUTORUN only when launch at logon is on.
        drives(self.env, "launch-at-logon", "on")
        return self.launch(letter)

    def launch(self, letter):
        self.errors = tempfile.NamedTemporaryFile("w+", prefix="manager-", suffix=".err", delete=False)
        self.addCleanup(os.unlink, self.errors.name)
        manager = subprocess.Popen([QUILLMERE, "/AUTORUN"], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=self.errors, start_new_session=True)
        self.mount = os.path.join(self.env["QUILLMERE_MOUNT_ROOT"], letter)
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
            subprocess.run(["fusermount3", "-u", "-z", self.mount], stderr=subprocess.DEVNULL)

    def quit(self, manager):
        """Ends the manager as a logout does (SIGTERM); every drive goes."""
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(WAIT_SECONDS), 0, self.log())
        self.assertFalse(os.path.ismount(self.mount))

    def find_window(self, title, prefix=False):
        try:
            return desktop.find_window(title, WAIT_SECONDS, prefix, pid=self.manager.pid)
        except TimeoutError as error:
            raise AssertionError("%s\nthe manager's log:\n%s" % (error, self.log()))

    def answer_password(self, typed, save, button):
        window = self.find_window("Password Required for '%s@127.0.0.1'" % FIXTURE["user"])
        secret = desktop.descendants(window, "password text")
        self.assertEqual(len(secret), 1)
        desktop.type_into(secret[0], typed)
        box = desktop.find(window, "check box", "Save Password")
        pyatspi = desktop._pyatspi()
        if box.getState().contains(pyatspi.STATE_CHECKED) != save:
            desktop.click(box)
        desktop.wait_until(lambda: box.getState().contains(pyatspi.STATE_CHECKED) == save, 10, "the check box")
        desktop.click(desktop.find(window, "push button", button))
        desktop.window_gone("Password Required", WAIT_SECONDS, prefix=True)

    def test_1_host_key_accepted_always_password_saved_and_mounted(self):
        manager = self.start_manager("Work", "Q")
        window = self.find_window("Unknown Host Key")
        views = [v for v in desktop.descendants(window, "text") if desktop.is_showing(v)]
        self.assertIn(FIXTURE["host-key-md5"], desktop.text_of(views[0]))
        desktop.click(desktop.find(window, "push button", "Accept Always"))
        desktop.window_gone("Unknown Host Key", WAIT_SECONDS)
        self.answer_password(FIXTURE["password"], True, "OK")
        desktop.wait_until(lambda: os.path.ismount(self.mount), WAIT_SECONDS, "the mount: " + self.log())
        # The drive is the server's directory: a file written on it is
        # there.
        with open(os.path.join(self.mount, "through-the-drive.txt"), "w") as out:
            out.write("written on Q:\n")
        with open(os.path.join(FIXTURE["remote"], "through-the-drive.txt")) as landed:
            self.assertEqual(landed.read(), "written on Q:\n")
        # Saved (once the drive is mounted, a moment after the mount shows),
        # and protected: nowhere in the clear.
        desktop.wait_until(lambda: "Password: stored\n" in drives(self.env, "show", "Work"), WAIT_SECONDS,
                           "the password saved")
        self.assertTrue(protected_nowhere(self.env, FIXTURE["password"]))
        self.quit(manager)

        # The next logon asks nothing: the key is known, the password
        # stored, and the drive mounts.
        again = self.launch("Q")
        desktop.wait_until(lambda: os.path.ismount(self.mount), WAIT_SECONDS, "the mount: " + self.log())
        for title in ("Unknown Host Key", "Password Required"):
            self.assertFalse(any(w.name.startswith(title) for w in desktop.top_levels()), title)
        self.quit(again)

    def test_2_password_prompt_waits_alone_and_is_cancelled(self):
        panel = PanelT()
        self.addCleanup(panel.stop)
        manager = self.start_manager("Cancelled", "R")
        panel.expect({"event": "docked"})
        desktop.click(desktop.find(self.find_window("Unknown Host Key"), "push button", "Accept Once"))
        self.find_window("Password Required", prefix=True)
        # The prompt waits on the connecting thread (the logon's) only: the
        # tray's menu still carries out a command on the manager's UI thread
        # meanwhile ("&Open Connect Window...", chosen by its mnemonic).
        self.assertNotIn("connect window requested", self.log())
        panel.do("click 3")
        self.assertTrue(panel.do("popup")["shown"])
        panel.do("key o")
        desktop.wait_until(lambda: "connect window requested" in self.log(), WAIT_SECONDS,
                           "the tray's command")
        self.answer_password("not-this", False, "Cancel")
        try:
            desktop.wait_until(lambda: "connecting 'Cancelled' failed with 30003" in self.log(), WAIT_SECONDS,
                               "the connection's failure")
        except TimeoutError as error:
            raise AssertionError("%s; showing %s; the manager's log:\n%s" %
                                 (error, [w.name for w in desktop.top_levels()], self.log()))
        self.assertFalse(os.path.ismount(self.mount))
        self.assertIn("Password: none\n", drives(self.env, "show", "Cancelled"))
        self.quit(manager)


if __name__ == "__main__":
    unittest.main()
