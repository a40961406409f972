"""The manager's windows under a window manager (openbox), which frames each
with a caption and borders: the connect window, placed in the work area's
bottom-right corner, fits on the screen frame and all, every button of it
within reach."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import desktop

QUILLMERE = sys.argv.pop(1)
ENV = None
WAIT_SECONDS = 90


def setUpModule():
    global ENV
    if not shutil.which("openbox") or not shutil.which("xprop"):
        print("openbox or xprop is not installed (scripts/install-deps)", file=sys.stderr)
        sys.exit(77)
    ENV = desktop.start()
    scratch = tempfile.mkdtemp(prefix="quillmere-framed-")
    ENV["TMPDIR"] = scratch
    ENV["QUILLMERE_UI"] = "gtk"
    for variable, leaf in (("QUILLMERE_HOME", "home"), ("QUILLMERE_MACHINE_HOME", "machine"),
                           ("QUILLMERE_RUNTIME", "runtime"), ("QUILLMERE_MOUNT_ROOT", "mnt")):
        os.makedirs(os.path.join(scratch, leaf), mode=0o700)
        ENV[variable] = os.path.join(scratch, leaf)
    desktop.spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desktop.wait_until(lambda: "window id #" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=ENV, capture_output=True, text=True).stdout,
        WAIT_SECONDS, "the window manager")


def tearDownModule():
    desktop.stop()


def inside_screen(box):
    x, y, width, height = box
    return x >= 0 and y >= 0 and x + width <= desktop.SCREEN[0] and y + height <= desktop.SCREEN[1]


class FramedWindowTest(unittest.TestCase):
    def test_connect_window_fits_on_the_screen_with_its_frame(self):
        errors = tempfile.NamedTemporaryFile("w+", prefix="manager-", suffix=".err", delete=False)
        self.addCleanup(os.unlink, errors.name)
        self.addCleanup(desktop.stop_driver, ENV["QUILLMERE_RUNTIME"])
        manager = subprocess.Popen([QUILLMERE], env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=errors, start_new_session=True)
        self.addCleanup(lambda: manager.poll() is None and (os.killpg(manager.pid, signal.SIGKILL), manager.wait()))
        window = desktop.find_window("Quillmere Manager", WAIT_SECONDS, prefix=True, pid=manager.pid)
        close = desktop.find(window, "push button", "Close")
        # Framed: the window manager has told the window its frame.
        desktop.wait_until(lambda: "_NET_FRAME_EXTENTS(CARDINAL)" in subprocess.run(
            ["xprop", "-name", window.name, "_NET_FRAME_EXTENTS"], env=ENV, capture_output=True, text=True).stdout,
            WAIT_SECONDS, "the frame")
        # The window answers the frame's coming by moving back inside the
        # work area; once it stays where it is, it has.
        places = [None]

        def settled():
            time.sleep(0.5)
            places.append(desktop.extents(window))
            return places[-1] == places[-2]
        desktop.wait_until(settled, WAIT_SECONDS, "the window in its place")
        buttons = [b for b in desktop.descendants(window, "push button") if desktop.is_showing(b)]
        self.assertIn("Connect", [b.name for b in buttons])

        def off_screen():
            return [(b.name, desktop.extents(b)) for b in buttons if not inside_screen(desktop.extents(b))]
        self.assertTrue(inside_screen(places[-1]) and not off_screen(),
                        "the window %r reaches past the screen %r: %r" % (places[-1], desktop.SCREEN, off_screen()))
        desktop.click(close)
        desktop.window_gone("Quillmere Manager", WAIT_SECONDS, prefix=True)
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(WAIT_SECONDS), 0)


if __name__ == "__main__":
    unittest.main()
