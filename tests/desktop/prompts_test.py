"""The keyboard-interactive and password-change prompts (the real dialog
procedures) answered through their widgets; a wrong confirmation shows the
balloon on the new password's box and keeps the dialog open."""
import sys
import unittest

import desktop

PROBE = sys.argv.pop(1)
ENV = None


def setUpModule():
    global ENV
    ENV = desktop.start()


def tearDownModule():
    desktop.stop()


class PromptsTest(unittest.TestCase):
    def ask(self, which):
        return desktop.run_probe(self, [PROBE, which], ENV)

    def finish(self, probe):
        return desktop.finish_probe(self, probe)

    def test_keyboard_interactive_response_typed(self):
        probe = self.ask("keyboard-interactive")
        window = desktop.find_window("Token Check")
        shown = desktop.texts(window)
        self.assertIn("Type the code your token shows.", shown)
        self.assertIn("Code: ", shown)
        # The response is secret (echo off) and labelled by the prompt.
        response = desktop.field(window, "Code: ")
        self.assertEqual(desktop.role(response), "password text")
        desktop.type_into(response, "492817")
        desktop.screenshot(window, "keyboard-interactive")
        desktop.click(desktop.find(window, "push button", "OK"))
        self.assertEqual(self.finish(probe), "answer 1 492817\n")

    def test_keyboard_interactive_cancelled(self):
        probe = self.ask("keyboard-interactive")
        window = desktop.find_window("Token Check")
        desktop.type_into(desktop.field(window, "Code: "), "1")
        desktop.click(desktop.find(window, "push button", "Cancel"))
        self.assertEqual(self.finish(probe), "answer 0 \n")

    def test_password_change_with_a_wrong_confirmation_first(self):
        probe = self.ask("new-password")
        title = "Change Password for 'alice@example.test'"
        window = desktop.find_window(title)
        self.assertIn("Your password has expired.", desktop.texts(window))
        self.assertEqual(desktop.text_of(desktop.field(window, "Username: ")), "alice")
        desktop.type_into(desktop.field(window, "Old Password: "), "old-one")
        desktop.type_into(desktop.field(window, "New Password: "), "new-one")
        desktop.type_into(desktop.field(window, "Confirm New Password: "), "new-onf")
        desktop.click(desktop.find(window, "push button", "OK"))
        # The balloon points at the new password's box; both boxes are
        # emptied and the dialog stays.
        balloon = desktop.find_anywhere(window, "New Password Doesn't Match Itself")
        self.assertIn("Please make sure that you typed the same new password in both boxes by retyping your new "
                      "password.", desktop.texts(balloon))
        new_box = desktop.field(window, "New Password: ")
        desktop.wait_until(lambda: desktop.text_of(new_box) == "", 10, "the new password's box to be emptied")
        box_x, box_y, box_width, box_height = desktop.extents(new_box)
        x, y, width, height = desktop.extents(balloon)
        # It points at the box: over the box's width, above or below it.
        centre_y = y + height // 2
        beside = centre_y < box_y or centre_y > box_y + box_height
        self.assertTrue(box_x - width < x < box_x + box_width and beside,
                        ((x, y, width, height), (box_x, box_y, box_width, box_height)))
        # The dialog lies within the screen.
        dialog_x, dialog_y, dialog_width, dialog_height = desktop.extents(window)
        self.assertLessEqual(dialog_x + dialog_width, desktop.SCREEN[0])
        self.assertLessEqual(dialog_y + dialog_height, desktop.SCREEN[1])
        self.assertIsNone(probe.poll())
        desktop.screenshot(window, "password-change-balloon")
        desktop.type_into(new_box, "new-one")
        desktop.type_into(desktop.field(window, "Confirm New Password: "), "new-one")
        desktop.click(desktop.find(window, "push button", "OK"))
        self.assertEqual(self.finish(probe), "answer 1 old=old-one new=new-one\n")


if __name__ == "__main__":
    unittest.main()
