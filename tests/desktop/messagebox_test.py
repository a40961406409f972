"""Message boxes on the desktop: each button set shows its caption, text and
buttons, centred on the screen, and clicking a button returns its id."""
import subprocess
import sys
import unittest

import desktop

PROBE = sys.argv.pop(1)
ENV = None

MB_OK, MB_OKCANCEL, MB_ABORTRETRYIGNORE, MB_YESNOCANCEL, MB_YESNO, MB_RETRYCANCEL = 0, 1, 2, 3, 4, 5
MB_ICONERROR, MB_ICONQUESTION, MB_ICONWARNING, MB_ICONINFORMATION = 0x10, 0x20, 0x30, 0x40
IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO = 1, 2, 3, 4, 5, 6, 7

# Each set: its type, and its buttons in order with the id each returns.
BUTTON_SETS = [
    (MB_OK | MB_ICONINFORMATION, [("OK", IDOK)]),
    (MB_OKCANCEL | MB_ICONQUESTION, [("OK", IDOK), ("Cancel", IDCANCEL)]),
    (MB_ABORTRETRYIGNORE | MB_ICONERROR, [("Abort", IDABORT), ("Retry", IDRETRY), ("Ignore", IDIGNORE)]),
    (MB_YESNOCANCEL | MB_ICONWARNING, [("Yes", IDYES), ("No", IDNO), ("Cancel", IDCANCEL)]),
    (MB_YESNO, [("Yes", IDYES), ("No", IDNO)]),
    (MB_RETRYCANCEL | MB_ICONERROR, [("Retry", IDRETRY), ("Cancel", IDCANCEL)]),
]


def setUpModule():
    global ENV
    ENV = desktop.start()


def tearDownModule():
    desktop.stop()


class MessageBoxTest(unittest.TestCase):
    def show(self, box_type, caption, text):
        return subprocess.Popen([PROBE, "messagebox", str(box_type), caption, text], env=ENV,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, probe):
        out, err = probe.communicate(timeout=30)
        self.assertEqual(probe.returncode, 0, err)
        self.assertIn("backend gtk", err)
        return out

    def test_each_button_returns_its_id(self):
        for number, (box_type, expected) in enumerate(BUTTON_SETS):
            for label, answer in expected:
                with self.subTest(type=box_type, button=label):
                    caption = "Box %d %s" % (number, label)
                    probe = self.show(box_type, caption, "Text of box %d" % number)
                    try:
                        window = desktop.find_window(caption)
                        self.assertIn("Text of box %d" % number, desktop.texts(window))
                        self.assertEqual(desktop.buttons(window), [name for name, _ in expected])
                        desktop.click(desktop.find(window, "push button", label))
                        self.assertEqual(self.finish(probe), "answer %d\n" % answer)
                    finally:
                        if probe.poll() is None:
                            probe.kill()
                            probe.wait()

    def test_box_is_centred_on_the_screen(self):
        probe = self.show(MB_OKCANCEL, "Centred", "A box without an owner goes in the middle of the screen.")
        try:
            window = desktop.find_window("Centred")
            desktop.screenshot(window, "message-box")
            x, y, width, height = desktop.extents(window)
            self.assertLessEqual(abs(x - (desktop.SCREEN[0] - width) // 2), 2, (x, width))
            self.assertLessEqual(abs(y - (desktop.SCREEN[1] - height) // 2), 2, (y, height))
            desktop.click(desktop.find(window, "push button", "Cancel"))
            self.assertEqual(self.finish(probe), "answer %d\n" % IDCANCEL)
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait()

    def test_a_box_waits_for_its_own_thread_only(self):
        # Two threads show a box each; the second is answered first and its
        # thread goes on while the first box still waits.
        probe = subprocess.Popen([PROBE, "two-boxes"], env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            first = desktop.find_window("First")
            second = desktop.find_window("Second")
            desktop.click(desktop.find(second, "push button", "OK"))
            self.assertEqual(probe.stdout.readline(), "Second %d\n" % IDOK)
            self.assertTrue(desktop.is_showing(first))
            desktop.click(desktop.find(first, "push button", "Cancel"))
            self.assertEqual(self.finish(probe), "First %d\n" % IDCANCEL)
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait()


if __name__ == "__main__":
    unittest.main()
