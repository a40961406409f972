"""The system's prompts on the desktop during a real connection: the
quillmere-drives tool connects a saved drive to Debian's sshd (the suite's
fixture) and asks its questions in dialogs, answered here through the
widgets as a user would."""
import os
import subprocess
import sys
import tempfile
import unittest

import desktop

DRIVES, SSHD = sys.argv.pop(1), sys.argv.pop(1)
ENV = None
SERVER = None
FIXTURE = {}


def setUpModule():
    global ENV, SERVER
    ENV = desktop.start()
    scratch = tempfile.mkdtemp(prefix="quillmere-connect-")
    for variable, leaf in (("QUILLMERE_HOME", "home"), ("QUILLMERE_MACHINE_HOME", "machine"),
                           ("QUILLMERE_RUNTIME", "runtime"), ("QUILLMERE_MOUNT_ROOT", "mnt"),
                           ("XDG_CONFIG_HOME", "xdg")):
        os.makedirs(os.path.join(scratch, leaf))
        ENV[variable] = os.path.join(scratch, leaf)
    ENV["TMPDIR"] = scratch
    SERVER, started = desktop.start_sshd(SSHD, ENV)
    FIXTURE.update(started)
    if "port" not in FIXTURE:
        raise RuntimeError("the sshd fixture did not start")


def tearDownModule():
    desktop.stop_sshd(SERVER)
    desktop.stop()


def drives(*arguments, timeout=60):
    return subprocess.run([DRIVES] + list(arguments), env=ENV, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)


class ConnectTest(unittest.TestCase):
    def add(self, name):
        added = drives("add", name, "--server", "127.0.0.1", "--port", FIXTURE["port"], "--user", FIXTURE["user"])
        self.assertEqual(added.returncode, 0, added.stderr)

    def start_test(self, name):
        tool = subprocess.Popen([DRIVES, "test", name], env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: tool.poll() is None and (tool.kill(), tool.wait()))
        return tool

    def answer_password(self, typed, save, button):
        window = desktop.find_window("Password Required for '%s@127.0.0.1'" % FIXTURE["user"], 60)
        secret = desktop.descendants(window, "password text")
        self.assertEqual(len(secret), 1)
        desktop.type_into(secret[0], typed)
        box = desktop.find(window, "check box", "Save Password")
        pyatspi = desktop._pyatspi()
        if box.getState().contains(pyatspi.STATE_CHECKED) != save:
            desktop.click(box)
        desktop.wait_until(lambda: box.getState().contains(pyatspi.STATE_CHECKED) == save, 10, "the check box")
        desktop.click(desktop.find(window, "push button", button))
        desktop.window_gone("Password Required", prefix=True)

    def test_1_host_key_accepted_always_and_password_saved(self):
        self.add("saved")
        tool = self.start_test("saved")
        window = desktop.find_window("Unknown Host Key", 60)
        views = [v for v in desktop.descendants(window, "text") if desktop.is_showing(v)]
        self.assertIn(FIXTURE["host-key-md5"], desktop.text_of(views[0]))
        desktop.click(desktop.find(window, "push button", "Accept Always"))
        self.answer_password(FIXTURE["password"], True, "OK")
        out, err = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 0, err)
        self.assertIn("connected", out)
        shown = drives("show", "saved")
        self.assertIn("Password: stored\n", shown.stdout)
        # Stored: the password is not kept in the clear anywhere in the
        # user's files.
        for root, _, files in os.walk(ENV["QUILLMERE_HOME"]):
            for leaf in files:
                with open(os.path.join(root, leaf), "rb") as stored:
                    self.assertNotIn(FIXTURE["password"].encode(), stored.read(), leaf)
        # Not asked again: no dialog, no terminal, and it connects.
        again = drives("test", "saved")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("Unknown Host Key", again.stderr)

    def test_2_password_prompt_cancelled(self):
        self.add("cancelled")
        tool = self.start_test("cancelled")
        self.answer_password("not-this", False, "Cancel")
        out, err = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 1, out + err)
        self.assertIn("connect error 30003: Password Authentication Cancelled", err)
        self.assertIn("Password: none\n", drives("show", "cancelled").stdout)


if __name__ == "__main__":
    unittest.main()
