"""A drive's option dialogs on the desktop, driven through their widgets:
the proxy dialog switched on, filled from another drive through its copy
list, its port box taking digits only; the creation mask's boxes enabled by
the custom check box and summed on OK."""
import os
import sys
import tempfile
import time
import unittest

import desktop

PROBE = sys.argv.pop(1)
ENV = None


def setUpModule():
    global ENV
    ENV = desktop.start()


def tearDownModule():
    desktop.stop()


class OptionsTest(unittest.TestCase):
    def run_probe(self, which):
        return desktop.run_probe(self, [PROBE, which], ENV)

    def finish(self, probe):
        return desktop.finish_probe(self, probe)

    def test_proxy_copied_from_a_drive_with_a_digits_only_port(self):
        probe = self.run_probe("proxy")
        window = desktop.find_window("Proxy Connection via SSH Server")
        server = desktop.field(window, "Proxy Server:")
        self.assertFalse(server.getState().contains(desktop._pyatspi().STATE_SENSITIVE))
        desktop.click(desktop.find(window, "check box", "Use another SSH server as a proxy"))
        desktop.wait_until(lambda: server.getState().contains(desktop._pyatspi().STATE_SENSITIVE), 10,
                           "the server box enabled")
        copy = [c for c in desktop.descendants(window, "combo box") if desktop.is_showing(c)]
        self.assertEqual(len(copy), 2)
        source = [c for c in copy if c.name == "Select an existing drive to copy."][0]
        source.querySelection().selectChild(2)  # "Home"
        desktop.wait_until(lambda: desktop.text_of(server) == "home.example", 10, "Home's server copied")
        port = desktop.field(window, "Port:")
        self.assertEqual(desktop.text_of(port), "2200")
        self.assertEqual(desktop.text_of(desktop.field(window, "Username:")), "bob")
        port.queryEditableText().setTextContents("")
        # Digits go in; a letter and a colon typed between them do not.
        # A refused key changes nothing to wait for, and a key sent while
        # the synthesiser still maps the one before can be lost: each gets
        # a moment before the next.
        # (type_into focuses the box again, which selects its text: only the
        # first key goes through it.)
        pyatspi = desktop._pyatspi()
        desktop.type_into(port, "2")
        for kept, refused in (("2", "x"), ("22", ":")):
            pyatspi.Registry.generateKeyboardEvent(0, refused, pyatspi.KEY_STRING)
            time.sleep(0.5)
            self.assertEqual(desktop.text_of(port), kept)
            pyatspi.Registry.generateKeyboardEvent(0, "2", pyatspi.KEY_STRING)
            desktop.wait_until(lambda: desktop.text_of(port) == kept + "2", 10, "the digit after " + refused)
        desktop.wait_until(lambda: desktop.text_of(port) == "222", 10, "only the digits typed")
        desktop.screenshot(window, "proxy-dialog")
        desktop.click(desktop.find(window, "push button", "OK"))
        self.assertEqual(self.finish(probe), "proxy 1 home.example 222 bob 1\n")

    def test_creation_mask_boxes_follow_the_custom_check_box(self):
        probe = self.run_probe("mask")
        window = desktop.find_window("File Creation Mask")
        boxes = [b for b in desktop.descendants(window, "check box") if b.name in ("Read", "Write", "Execute")]
        self.assertEqual(len(boxes), 9)
        sensitive = desktop._pyatspi().STATE_SENSITIVE
        self.assertFalse(any(b.getState().contains(sensitive) for b in boxes))
        desktop.click(desktop.find(window, "check box", "Custom file creation mask"))
        desktop.wait_until(lambda: all(b.getState().contains(sensitive) for b in boxes), 10, "the boxes enabled")
        desktop.click(boxes[0])  # User Read
        desktop.click(boxes[1])  # User Write
        desktop.screenshot(window, "creation-mask")
        desktop.click(desktop.find(window, "push button", "OK"))
        self.assertEqual(self.finish(probe), "mask 1 600\n")

    def test_icon_from_a_theme_name_and_from_an_image_file(self):
        probe = self.run_probe("icon")
        window = desktop.find_window("Change Icon")
        box = desktop.field(window, "Icon:")
        themes = [c for c in desktop.descendants(window, "combo box") if desktop.is_showing(c)]
        self.assertEqual(len(themes), 1)
        themes[0].querySelection().selectChild(1)
        desktop.wait_until(lambda: desktop.text_of(box) == "folder-remote", 10, "the theme icon's name in the box")
        desktop.screenshot(window, "icon-chooser")
        desktop.click(desktop.find(window, "push button", "OK"))
        self.assertEqual(self.finish(probe), "icon 1 folder-remote 0\n")

        # An image file found with the desktop's file chooser.
        image = os.path.join(tempfile.mkdtemp(prefix="desktop-icon-"), "drive icon.svg")
        with open(image, "w") as out:
            out.write('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"/>')
        probe = self.run_probe("icon")
        window = desktop.find_window("Change Icon")
        desktop.click(desktop.find(window, "push button", "Browse..."))
        chooser = desktop.find_window("Choose an Icon")
        # A "/" typed into the chooser opens its location box.
        pyatspi = desktop._pyatspi()
        pyatspi.Registry.generateKeyboardEvent(0, "/", pyatspi.KEY_STRING)

        def location():
            for entry in desktop.descendants(chooser, "text"):
                if desktop.is_showing(entry) and entry.getState().contains(pyatspi.STATE_EDITABLE):
                    return entry
            return None
        desktop.wait_until(lambda: location() is not None, 10, "the chooser's location box")
        entry = location()
        entry.queryEditableText().setTextContents(image)
        desktop.wait_until(lambda: desktop.text_of(entry) == image, 10, "the path in the location box")
        desktop.click_when_enabled(desktop.find(chooser, "push button", "Open"))
        desktop.window_gone("Choose an Icon")
        box = desktop.field(window, "Icon:")
        desktop.wait_until(lambda: desktop.text_of(box) == image, 10, "the chosen file in the box")
        desktop.click(desktop.find(window, "push button", "OK"))
        self.assertEqual(self.finish(probe), "icon 1 %s 0\n" % image)


if __name__ == "__main__":
    unittest.main()
