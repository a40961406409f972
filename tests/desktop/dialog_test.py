"""Dialogs from the templates on the desktop: their controls as real widgets,
filled by the dialog's procedure, and the user's typing, clicks and keys
delivered to the procedure as its notifications."""
import subprocess
import sys
import unittest

import desktop

PROBE = sys.argv.pop(1)
ENV = None
EN_CHANGE, BN_CLICKED, CBN_SELCHANGE, CBN_SELENDOK = 0x300, 0, 1, 9
GDK_KEY_Return, GDK_KEY_Escape = 0xFF0D, 0xFF1B


def setUpModule():
    global ENV
    ENV = desktop.start()


def tearDownModule():
    desktop.stop()


class DialogTest(unittest.TestCase):
    def run_dialog(self, dialog_id, *texts):
        probe = subprocess.Popen([PROBE, "dialog", str(dialog_id)] + list(texts), env=ENV, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: probe.poll() is None and (probe.kill(), probe.wait()))
        return probe

    def finish(self, probe):
        out, err = probe.communicate(timeout=30)
        self.assertEqual(probe.returncode, 0, err)
        self.assertIn("backend gtk", err)
        return out.splitlines()

    def password_dialog(self):
        probe = self.run_dialog(9, "1066=Log in to example.test as alice.", "1009=alice")
        window = desktop.find_window("Password Required")
        return probe, window

    def test_password_typed_saved_and_confirmed(self):
        probe, window = self.password_dialog()
        self.assertIn("Log in to example.test as alice.", desktop.texts(window))
        # The labels carry their mnemonics; the user name is what the
        # procedure set.
        self.assertIn("Username:", desktop.texts(window))
        user = [e for e in desktop.descendants(window, "text") if desktop.is_showing(e)]
        self.assertEqual([desktop.text_of(e) for e in user], ["alice"])
        secret = desktop.descendants(window, "password text")
        self.assertEqual(len(secret), 1)
        desktop.type_into(secret[0], "s3kr1t")
        save = desktop.find(window, "check box", "Save Password")
        desktop.click(save)
        desktop.screenshot(window, "password-prompt")
        desktop.click(desktop.find(window, "push button", "OK"))
        lines = self.finish(probe)
        self.assertIn("command 1010 %d s3kr1t" % EN_CHANGE, lines)
        self.assertIn("command 1011 %d &Save Password" % BN_CLICKED, lines)
        end = lines.index("end 1")
        self.assertIn("1010 0 s3kr1t", lines[end:])
        self.assertIn("1011 1 &Save Password", lines[end:])
        self.assertEqual(lines[-1], "result 1")

    def test_the_dialogs_class_icon_is_the_windows_icon(self):
        from Xlib import display
        for icon in (None, "113"):
            with self.subTest(icon=icon):
                texts = ["1009=alice"] + (["icon=" + icon] if icon else [])
                probe = self.run_dialog(9, *texts)
                desktop.find_window("Password Required")
                shown = display.Display(ENV["DISPLAY"])
                try:
                    name = shown.intern_atom("_NET_WM_ICON")
                    icons = []
                    for window in shown.screen().root.query_tree().children:
                        try:
                            if window.get_wm_name() == "Password Required":
                                icons.append(window.get_full_property(name, 0))
                        except Exception:
                            continue
                finally:
                    shown.close()
                self.assertEqual(len(icons), 1)
                if icon:
                    # The program's icon, as width, height and pixels.
                    self.assertIsNotNone(icons[0])
                    width, height = icons[0].value[0], icons[0].value[1]
                    self.assertGreater(width * height, 0)
                else:
                    self.assertIsNone(icons[0])
                desktop.click(desktop.find(desktop.find_window("Password Required"), "push button", "Cancel"))
                self.finish(probe)

    def test_enter_presses_the_default_button(self):
        probe, window = self.password_dialog()
        secret = desktop.descendants(window, "password text")[0]
        desktop.type_into(secret, "pw")
        desktop.press_key(GDK_KEY_Return)
        lines = self.finish(probe)
        self.assertIn("end 1", lines)
        self.assertIn("1010 0 pw", lines)
        self.assertIn("1011 0 &Save Password", lines)

    def test_escape_is_cancel(self):
        probe, window = self.password_dialog()
        desktop.type_into(desktop.descendants(window, "password text")[0], "x")
        desktop.press_key(GDK_KEY_Escape)
        lines = self.finish(probe)
        self.assertIn("command 2 %d &Cancel" % BN_CLICKED, lines)
        self.assertEqual(lines[-1], "result 2")

    def test_the_focus_the_user_moves_is_the_focus_the_program_reads(self):
        # The dialog gives the focus to its first control; the user moves
        # it to the password box and presses Enter: the program's GetFocus
        # names that box.
        probe, window = self.password_dialog()
        secret = desktop.descendants(window, "password text")[0]
        desktop.type_into(secret, "pw")
        desktop.press_key(GDK_KEY_Return)
        lines = self.finish(probe)
        self.assertIn("end 1", lines)
        self.assertEqual(lines[-2], "focus 1010")

    def test_an_item_chosen_from_a_drop_down_list(self):
        # The user picks an item from the list: the procedure hears of it
        # as it does from the headless backend, CBN_SELCHANGE and then
        # CBN_SELENDOK, with that item selected.
        probe = self.run_dialog(123, "1052=RSA|DSA|Ed25519")
        window = desktop.find_window("Create a New Public Key Pair")
        box = desktop.find(window, "combo box", "RSA")
        items = desktop.descendants(box, "menu item")
        self.assertEqual([item.name for item in items], ["RSA", "DSA", "Ed25519"])
        desktop.click(items[2])
        desktop.wait_until(lambda: box.name == "Ed25519", 10, "the chosen item")
        desktop.click(desktop.find(window, "push button", "Cancel"))
        lines = self.finish(probe)
        chosen = [line for line in lines if line.startswith("command 1052 ")]
        self.assertEqual(chosen, ["command 1052 %d Ed25519" % CBN_SELCHANGE, "command 1052 %d Ed25519" % CBN_SELENDOK])

    def test_the_close_button_is_wm_close(self):
        # The window manager's close button: WM_CLOSE, which the dialog
        # takes as IDCANCEL without a button (no control, no text), unlike
        # Esc, which clicks Cancel.
        probe, window = self.password_dialog()
        desktop.close_window("Password Required")
        lines = self.finish(probe)
        self.assertIn("command 2 %d " % BN_CLICKED, lines)
        self.assertNotIn("command 2 %d &Cancel" % BN_CLICKED, lines)
        self.assertEqual(lines[-1], "result 2")

    def test_host_key_dialog_shows_the_key_and_its_answers(self):
        key = "ssh-ed25519 SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"
        probe = self.run_dialog(105, "1041=The server's host key is not known.\n" + key)
        window = desktop.find_window("Unknown Host Key")
        self.assertEqual(desktop.buttons(window), ["Accept Always", "Accept Once", "Cancel"])
        views = [v for v in desktop.descendants(window, "text") if desktop.is_showing(v)]
        self.assertEqual(len(views), 1)
        self.assertIn(key, desktop.text_of(views[0]))
        desktop.screenshot(window, "unknown-host-key")
        desktop.click(desktop.find(window, "push button", "Accept Always"))
        lines = self.finish(probe)
        self.assertIn("end 1007", lines)
        self.assertEqual(lines[-1], "result 1007")


if __name__ == "__main__":
    unittest.main()
