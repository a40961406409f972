"""The key dialogs on the desktop, driven through their widgets: a new
Ed25519 key generated in the creation dialog (the default type), exported
through the desktop's file choosers as an OpenSSH public key line and an
OpenSSH private key file encrypted under a passphrase typed twice into the
private key's chooser itself (passphrases that differ, and No to replacing
a file, keep it open), which ssh-keygen reads back; the drive holds the key
afterwards, and with the exported public key in authorized_keys the drive's
key and the exported private key file both log in to sshd."""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

import desktop

PROBE, SSHD, SFTP = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
ENV = None


def setUpModule():
    global ENV
    ENV = desktop.start()


def tearDownModule():
    desktop.stop()


PASSPHRASE = "chooser pass 1"


def name_box(chooser):
    """The file chooser's name box (its only plain editable text)."""
    for entry in desktop.descendants(chooser, "text"):
        if desktop.is_showing(entry) and entry.getState().contains(desktop._pyatspi().STATE_EDITABLE):
            return entry
    raise AssertionError("no name box in the file chooser")


def choose_file(title, path):
    """Types the path into the file chooser's name box and saves."""
    chooser = desktop.find_window(title)
    name = name_box(chooser)
    name.queryEditableText().setTextContents(path)
    desktop.wait_until(lambda: desktop.text_of(name) == path, 10, "the path in the name box")
    desktop.click_when_enabled(desktop.find(chooser, "push button", "Save"))
    desktop.window_gone(title, timeout=10)


def sensitive(accessible):
    return accessible.getState().contains(desktop._pyatspi().STATE_SENSITIVE)


def choose_encrypted_file(test, title, path):
    """The private key's chooser holds the passphrase part itself: ticks
    Encrypt, types two passphrases that differ (Save stays greyed and the
    chooser open, saying so), then the same one twice, and saves."""
    chooser = desktop.find_window(title)
    # One dialog: no window of its own for the part.
    test.assertFalse([w for w in desktop.top_levels() if w.name == "Private Key File Protection"
                      and desktop.is_showing(w)])
    desktop.find_anywhere(chooser, "Private Key File Protection")
    encrypt = desktop.find(chooser, "check box", "Encrypt private key file using passphrase")
    first = desktop.field(chooser, "Enter passphrase:")
    second = desktop.field(chooser, "Confirm passphrase:")
    save = desktop.find(chooser, "push button", "Save")
    test.assertFalse(sensitive(first) or sensitive(second))
    name = name_box(chooser)
    name.queryEditableText().setTextContents(path)
    desktop.wait_until(lambda: desktop.text_of(name) == path, 10, "the path in the name box")
    desktop.click(encrypt)
    desktop.wait_until(lambda: sensitive(first) and sensitive(second), 10, "the passphrase boxes enabled")
    desktop.find_anywhere(chooser, "Enter the passphrase twice.")
    desktop.wait_until(lambda: not sensitive(save), 10, "Save greyed")

    desktop.type_into(first, PASSPHRASE)
    desktop.type_into(second, PASSPHRASE[:-1] + "2")
    desktop.find_anywhere(chooser, "The passphrases do not match.")
    desktop.screenshot(chooser, "key-export-protection")
    test.assertFalse(sensitive(save))
    desktop.click(save)  # a greyed Save takes nothing
    desktop.type_into(name, "")  # Enter in the name box neither
    desktop.press_key(0xff0d)
    desktop.find_window(title)
    test.assertFalse(os.path.exists(path))

    second.queryEditableText().setTextContents("")
    desktop.wait_until(lambda: second.queryText().characterCount == 0, 10, "the confirmation emptied")
    desktop.type_into(second, PASSPHRASE)
    desktop.find_anywhere(chooser, "The passphrases match!")

    # A file of that name is there already: No to replacing it keeps the
    # chooser open as it was, Yes saves.
    with open(path, "w"):
        pass
    for answer in ("No", "Yes"):
        desktop.click_when_enabled(save)
        question = desktop.find_window("Confirm Save As")
        desktop.click(desktop.find(question, "push button", answer))
        desktop.window_gone("Confirm Save As", timeout=10)
        if answer == "No":
            desktop.find_window(title)
            desktop.find_anywhere(chooser, "The passphrases match!")
            test.assertEqual(os.path.getsize(path), 0)
    desktop.window_gone(title, timeout=10)


class KeysTest(unittest.TestCase):
    def test_generate_ed25519_and_export_it(self):
        directory = tempfile.mkdtemp(prefix="desktop-keys-")
        public_path = os.path.join(directory, "id_made.pub")
        private_path = os.path.join(directory, "id_made")
        probe = subprocess.Popen([PROBE], env=ENV, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: probe.poll() is None and (probe.kill(), probe.wait()))

        properties = desktop.find_window("Public Key Authentication Properties")
        self.assertIn("<none>", [desktop.text_of(t) for t in desktop.descendants(properties, "text")])
        desktop.click(desktop.find(properties, "push button", "Create New Key Pair"))

        create = desktop.find_window("Create a New Public Key Pair")
        types = [c for c in desktop.descendants(create, "combo box") if desktop.is_showing(c)]
        self.assertEqual(len(types), 2)
        self.assertEqual(sorted(c.name for c in types), ["256 bits", "Ed25519 (ssh-ed25519)"])
        desktop.click(desktop.find(create, "push button", "Create Key Pairs"))
        desktop.find(create, "label", "Keys generated!", timeout=120)
        desktop.screenshot(create, "key-generated")
        desktop.click(desktop.find(create, "push button", "OK"))
        desktop.window_gone("Create a New Public Key Pair")

        def shown_texts():
            return [desktop.text_of(t) for t in desktop.descendants(properties, "text")]
        desktop.wait_until(lambda: "ssh-ed25519" in shown_texts(), 10, "the new key's type")
        fingerprint = [t for t in shown_texts() if t.startswith("SHA256:")][0]
        desktop.screenshot(properties, "key-properties")
        desktop.click(desktop.find(properties, "push button", "Export Current Key Pair"))

        export = desktop.find_window("Export Current Key Pair")
        desktop.click(desktop.find(export, "push button", "Export Public Key"))
        choose_file("Export Public Key File...", public_path)
        desktop.wait_until(lambda: "Public key saved successfully." in
                           [desktop.text_of(t) for t in desktop.descendants(export, "text")], 10, "the result line")
        desktop.click(desktop.find(export, "push button", "Export Private Key"))
        choose_encrypted_file(self, "Export Private Key File...", private_path)
        desktop.wait_until(lambda: "Private key saved successfully." in
                           [desktop.text_of(t) for t in desktop.descendants(export, "text")], 10, "the result line")
        desktop.click(desktop.find(export, "push button", "OK"))
        desktop.window_gone("Export Current Key Pair")
        desktop.click(desktop.find(properties, "push button", "OK"))

        self.assertEqual(probe.stdout.readline(), "key ssh-ed25519 %s\n" % fingerprint)

        # The server takes the exported public key: the drive's key logs in,
        # and so does the exported private key file.
        server, fixture = desktop.start_sshd(SSHD, ENV, "--authorized-key", public_path)
        self.addCleanup(lambda: desktop.stop_sshd(server))
        self.assertIn("port", fixture)
        out, err = probe.communicate("%s %s\n" % (fixture["port"], fixture["user"]), timeout=60)
        self.assertEqual(probe.returncode, 0, err)
        self.assertEqual(out, "login 1 0\n", err)
        login = subprocess.run([SFTP, "-i", private_path, "--passphrase-env", "KEY_PASSPHRASE", "--host-key", "any",
                                "%s@127.0.0.1:%s" % (fixture["user"], fixture["port"]), "login"],
                               env=dict(ENV, KEY_PASSPHRASE=PASSPHRASE), stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(login.returncode, 0, login.stdout + login.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(private_path).st_mode), 0o600)
        # Encrypted under the passphrase typed twice, and only under it.
        unlocked = subprocess.run(["ssh-keygen", "-y", "-P", "", "-f", private_path], capture_output=True, text=True)
        self.assertNotEqual(unlocked.returncode, 0, unlocked.stdout)
        derived = subprocess.run(["ssh-keygen", "-y", "-P", PASSPHRASE, "-f", private_path],
                                 capture_output=True, text=True)
        self.assertEqual(derived.returncode, 0, derived.stderr)
        with open(public_path) as line:
            self.assertEqual(line.read().split()[:2], derived.stdout.split()[:2])
        listed = subprocess.run(["ssh-keygen", "-l", "-f", public_path], capture_output=True, text=True)
        self.assertEqual(listed.stdout.split()[1], fingerprint)


if __name__ == "__main__":
    unittest.main()
