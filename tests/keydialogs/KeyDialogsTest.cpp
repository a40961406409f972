// The key dialogs as a user goes through them, answered by the headless
// responder: what the properties show, generation of every type and size
// offered (read back by ssh-keygen, fingerprints as ssh-keygen prints them),
// the export's passphrase part, import of every key type ssh-keygen and
// puttygen make, with and without a passphrase, followed by a login with the
// imported key at OpenSSH's sshd, and the imports that must be refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Service/KeyDialogs.h"
#include "connection/DriveConnection.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "connection/UserInterfaceDelegate.h"
#include "platform/sync.h"
#include "platform/ui/headless.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/support/HeadlessUi.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::CommandResult;
using testsupport::DialogItemText;
using testsupport::ReadFileText;
using testsupport::RunCommand;

// Serves the thread's messages until the condition holds; false when it does
// not within the limit (a hang, not a speed target).
bool ServeUntil(const std::function<bool()>& condition, int seconds = 600) {
  // The steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the deadline, so a condition that already holds returns true at once, without a
  // message being taken.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message;
    if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&message);
    } else {
      // The pause is taken just when the queue is empty, so queued messages are dispatched back to
      // back, with the condition tested again after each one.
      Sleep(5);
    }
  }
  return true;
}

// The result points into the event passed in, or is null when no item has that id. Keep the event
// in a named variable for as long as the pointer is used, as the callers do with DescribeDialog's
// result.
const _UiItem* ItemOf(const _UiEvent& shown, int id) {
  for (const _UiItem& item : shown.items)
    if (item.id == id) return &item;
  return nullptr;
}

bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

// The file dialogs answer with these paths, in order.
void AnswerFileDialogs(int dialogId, std::vector<std::string> paths,
                       std::function<void(HWND fileDialog)> before = nullptr) {
  // The queue is shared because the responder outlives this call and can run several times, taking
  // one path per dialog. Two paths therefore serve two dialogs, and a third dialog finds the queue
  // empty.
  auto queue = std::make_shared<std::vector<std::string>>(std::move(paths));
  SetDialogResponder(dialogId, [queue, before](HWND dialog, const _UiEvent&) {
    if (queue->empty()) return;  // left open: cancelled
    SetDlgItemTextA(dialog, kFileNameEdit, queue->front().c_str());
    queue->erase(queue->begin());
    // The hook runs after the file name is typed and before OK is pressed, so it can still fill in
    // other parts of the dialog, such as the passphrases.
    if (before) before(dialog);
    PressDialogButton(dialog, IDOK);
  });
}

// "type base64" of a public key line.
std::string KeyOfLine(const std::string& line) {
  // The key ends at the second blank or at the line's end: "ssh-rsa AAAA me@box" gives "ssh-rsa
  // AAAA", and so does the same line without a comment. Dropping the comment lets lines from
  // different writers be compared.
  size_t space = line.find(' ');
  return line.substr(0, line.find_first_of(" \n", space + 1));
}

// ssh-keygen -l's "bits SHA256:... comment (TYPE)" of a key file.
std::string SshKeygenFingerprint(const std::string& path) {
  CommandResult listed = RunCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", path});
  EXPECT_EQ(0, listed.exitCode) << listed.err;
  // From "256 SHA256:abc me (ED25519)" this cuts "SHA256:abc". The bit count in front and the
  // comment behind are left out, because the dialog shows the bare fingerprint. Output without a
  // fingerprint gives an empty string, which then fails the caller's comparison.
  size_t start = listed.out.find("SHA256:");
  return start == std::string::npos ? "" : listed.out.substr(start, listed.out.find(' ', start) - start);
}
// atoi stops at the first blank, so "3072 SHA256:..." gives 3072. A failed command with no output
// gives 0, which matches none of the expected sizes.
int SshKeygenBits(const std::string& path) {
  CommandResult listed = RunCommand({"ssh-keygen", "-l", "-f", path});
  return atoi(listed.out.c_str());
}

// Dialog and message box responders are registered outside the test object and often hold
// references to a test's local variables. They are therefore cleared after each test as well as
// before it, so that no dialog can call a responder whose variables are gone.
class KeyDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearDialogResponders();
    SetMessageBoxResponder(nullptr);
    // The returned events are dropped on purpose: the call is made to discard what was recorded
    // before this test.
    TakeUiEvents();
    directory_ = testsupport::MakeTempDirectory("keydialogs");
  }
  void TearDown() override {
    ClearDialogResponders();
    SetMessageBoxResponder(nullptr);
  }
  std::string directory_;
};

// ---------------------------------------------------------------------------

TEST_F(KeyDialogsTest, PropertiesShowTheDrivesKeyOrNone) {
  PublicKeyT* key = new PublicKeyT();
  ASSERT_TRUE(key->GeneratePublicKey("ssh-ed25519", 256));
  std::string pub = directory_ + "/shown.pub";
  ASSERT_TRUE(key->SavePublicKeyToFile(pub.c_str(), "c"));
  // The last field stands for two buttons at once: Export and OK are both expected to be enabled
  // exactly when there is a key.
  const struct {
    const char* name;
    PublicKeyT* key;
    std::string type, fingerprint;
    bool exportAndOk;
  } cases[] = {
      {"no key", nullptr, "<none>", "<none>", false},
      {"an ed25519 key", key, "ssh-ed25519", SshKeygenFingerprint(pub), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionT session;
    // The session gets a copy, because the original is used to build the table and is deleted by
    // the test itself at the end.
    session.SetPublicKey(c.key ? new PublicKeyT(*c.key) : nullptr);
    // The expectations sit inside the responder, so they would pass unnoticed if the dialog were
    // not opened. This flag proves that it was.
    bool asked = false;
    SetDialogResponder(kKeyPropertiesDialog, [&](HWND dialog, const _UiEvent& shown) {
      asked = true;
      EXPECT_EQ("Public Key Authentication Properties", shown.caption);
      EXPECT_EQ(c.type, DialogItemText(dialog, kKeyTypeText));
      EXPECT_EQ(c.fingerprint, DialogItemText(dialog, kKeyFingerprintText));
      EXPECT_EQ(c.exportAndOk, Enabled(dialog, kExportKeyButton));
      EXPECT_EQ(c.exportAndOk, Enabled(dialog, IDOK));
      // OK where it is disabled does nothing; Cancel ends.
      PressDialogButton(dialog, IDOK);
      EXPECT_EQ(c.exportAndOk, IsWindowVisible(dialog) == FALSE);
      if (IsWindowVisible(dialog)) PressDialogButton(dialog, IDCANCEL);
    });
    EXPECT_FALSE(EditPublicKey(&session, nullptr));  // nothing new
    EXPECT_TRUE(asked);
  }
  delete key;
}

// The lists offer the modern types first, and each type's sizes with its
// default first; switching the type back and forth starts its sizes again.
TEST_F(KeyDialogsTest, TypeListOffersModernKeysAndResetsTheSizes) {
  PublicKeyT* slot = nullptr;
  SetDialogResponder(kGenerateKeyDialog, [&](HWND dialog, const _UiEvent& shown) {
    const _UiItem* types = ItemOf(shown, kKeyTypeList);
    const _UiItem* sizes = ItemOf(shown, kKeySizeList);
    // A fatal assertion in a responder leaves just the responder, not the test. The dialog then
    // stays unanswered, which counts as cancelled.
    ASSERT_TRUE(types && sizes);
    EXPECT_EQ((std::vector<std::string>{"Ed25519 (ssh-ed25519)", "ECDSA (ecdsa-sha2-nistp256/384/521)",
                                        "RSA (rsa-sha2)", "DSA (ssh-dss), legacy"}),
              types->strings);
    EXPECT_EQ(0, types->selected);
    EXPECT_EQ((std::vector<std::string>{"256 bits"}), sizes->strings);
    EXPECT_EQ(0, sizes->selected);
    EXPECT_EQ("", DialogItemText(dialog, kGenerateStatus));
    EXPECT_FALSE(Enabled(dialog, IDOK));

    // The steps build on each other. The first picks RSA and its second size, 4096 bits; the
    // second moves to ECDSA; the third returns to RSA and expects position 0 again, which shows
    // that the earlier choice of 1 was not kept.
    const struct {
      int type;
      int size;  // -1: leave the size
      std::vector<std::string> sizes;
      int selected;
    } steps[] = {
        {2, 1, {"3072 bits", "4096 bits", "2048 bits"}, 1},
        {1, -1, {"256 bits (nistp256)", "384 bits (nistp384)", "521 bits (nistp521)"}, 0},
        {2, -1, {"3072 bits", "4096 bits", "2048 bits"}, 0},
        {3, -1, {"1024 bits"}, 0},
    };
    for (const auto& step : steps) {
      // The type goes first because choosing it refills the size list; a size chosen before it
      // would be lost.
      SelectDialogListItem(dialog, kKeyTypeList, step.type);
      if (step.size >= 0) SelectDialogListItem(dialog, kKeySizeList, step.size);
      // The event handed to the responder describes the dialog as it opened, so the lists are read
      // anew after each selection.
      _UiEvent now = DescribeDialog(dialog);
      EXPECT_EQ(step.sizes, ItemOf(now, kKeySizeList)->strings) << step.type;
      EXPECT_EQ(step.selected, ItemOf(now, kKeySizeList)->selected) << step.type;
      EXPECT_TRUE(Enabled(dialog, kCreateKeyButton));
    }
    PressDialogButton(dialog, IDCANCEL);
  });
  // Cancelling must return false and leave the caller's pointer as it was, here null.
  EXPECT_FALSE(GenerateKeyPair(&slot, nullptr));
  EXPECT_EQ(nullptr, slot);
}

// Type and size are positions in the dialog's two lists, while method and bits are what the
// finished key must report. For example {2, 2} picks RSA and its third size, so the bits expected
// are 2048.
struct _GenerateCase {
  int type, size;
  const char* method;
  int bits;
  const char* passphrase;  // "" exports the private key unencrypted
};

// Generates in dialog 123 (checking the dialog while the thread runs),
// exports both halves in dialog 125, and OKs dialog 122: the session holds
// the new key.
void GenerateAndExport(SessionT* session, const _GenerateCase& c, const std::string& base, std::string* shownPrint) {
  // The responders are registered from the innermost dialog outwards, and nothing runs until
  // EditPublicKey at the end opens the properties. They keep references to this function's
  // parameters after it returns, so they must be replaced or cleared before one of these dialogs
  // opens again.
  SetDialogResponder(kGenerateKeyDialog, [&](HWND dialog, const _UiEvent&) {
    SelectDialogListItem(dialog, kKeyTypeList, c.type);
    SelectDialogListItem(dialog, kKeySizeList, c.size);
    PressDialogButton(dialog, kCreateKeyButton);
    // While it runs nothing ends the dialog or starts another generation.
    EXPECT_EQ("Generating...", DialogItemText(dialog, kGenerateStatus));
    for (int id : std::vector<int>{kKeyTypeList, kKeySizeList, kCreateKeyButton, IDCANCEL, IDOK})
      EXPECT_FALSE(Enabled(dialog, id)) << id;
    _UiEvent running = DescribeDialog(dialog);
    EXPECT_TRUE(ItemOf(running, kGenerateProgress)->style & PBS_MARQUEE);
    PressDialogButton(dialog, IDCANCEL);  // Esc
    EXPECT_TRUE(IsWindowVisible(dialog));
    // The wait ends on a change to whatever other text, not just on success. A failed generation
    // is thus reported by the next expectation at once instead of running into the time limit.
    ASSERT_TRUE(ServeUntil([&] { return DialogItemText(dialog, kGenerateStatus) != "Generating..."; }));
    EXPECT_EQ("Keys generated!", DialogItemText(dialog, kGenerateStatus));
    _UiEvent done = DescribeDialog(dialog);
    EXPECT_FALSE(ItemOf(done, kGenerateProgress)->style & PBS_MARQUEE);
    EXPECT_EQ(0, ItemOf(done, kGenerateProgress)->position);
    EXPECT_TRUE(Enabled(dialog, IDOK));
    EXPECT_TRUE(Enabled(dialog, IDCANCEL));
    PressDialogButton(dialog, IDOK);
  });
  // The paths must stand in the order in which the export responder below presses its buttons:
  // public key first, then private key.
  AnswerFileDialogs(kSaveFileDialog, {base + ".pub", base}, [&](HWND fileDialog) {
    HWND part = GetFileDialogChild(fileDialog);
    // A save dialog without the passphrase part has nothing to fill in, and an empty passphrase
    // leaves the box unchecked so that the private key is written unencrypted.
    if (!part || !*c.passphrase) return;
    PressDialogButton(part, kEncryptCheck);
    SetDlgItemTextA(part, kPassphraseEdit, c.passphrase);
    SetDlgItemTextA(part, kConfirmEdit, c.passphrase);
    EXPECT_EQ("The passphrases match!", DialogItemText(part, kPassphraseMatchText));
  });
  SetDialogResponder(kExportKeyDialog, [&](HWND dialog, const _UiEvent&) {
    PressDialogButton(dialog, kExportPublicButton);
    EXPECT_EQ("Public key saved successfully.", DialogItemText(dialog, kExportResult));
    PressDialogButton(dialog, kExportPrivateButton);
    EXPECT_EQ("Private key saved successfully.", DialogItemText(dialog, kExportResult));
    PressDialogButton(dialog, IDOK);
  });
  SetDialogResponder(kKeyPropertiesDialog, [&](HWND dialog, const _UiEvent&) {
    // The press returns after the generation dialog has ended, so the lines below already read the
    // new key's type and fingerprint.
    PressDialogButton(dialog, kCreateKeyButton);
    EXPECT_EQ(c.method, DialogItemText(dialog, kKeyTypeText));
    *shownPrint = DialogItemText(dialog, kKeyFingerprintText);
    // The export comes before OK, so it works on the key held by the dialog, which the session has
    // not yet taken over.
    PressDialogButton(dialog, kExportKeyButton);
    PressDialogButton(dialog, IDOK);
  });
  EXPECT_TRUE(EditPublicKey(session, nullptr));
}

TEST_F(KeyDialogsTest, GeneratedKeysExportForSshKeygen) {
  const _GenerateCase cases[] = {
      {0, 0, "ssh-ed25519", 256, ""},
      {0, 0, "ssh-ed25519", 256, "ed pass"},
      {1, 0, "ecdsa-sha2-nistp256", 256, ""},
      {1, 1, "ecdsa-sha2-nistp384", 384, "p384 pass"},
      {1, 2, "ecdsa-sha2-nistp521", 521, ""},
      {2, 0, "ssh-rsa", 3072, "rsa pass"},
      {2, 2, "ssh-rsa", 2048, ""},
      {3, 0, "ssh-dss", 1024, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.bits) + (*c.passphrase ? " encrypted" : ""));
    SessionT session;
    // The suffix keeps the two Ed25519 runs apart: they write "ssh-ed25519-256" and
    // "ssh-ed25519-256-enc" in the same directory.
    std::string base = directory_ + "/" + c.method + "-" + std::to_string(c.bits) + (*c.passphrase ? "-enc" : "");
    std::string shown;
    GenerateAndExport(&session, c, base, &shown);
    ASSERT_NE(nullptr, session.GetPublicKey());
    EXPECT_STREQ(c.method, session.GetPublicKey()->GetPublicKeyMethod());

    // The public key line and the private key file, as ssh-keygen reads them.
    std::string line = ReadFileText(base + ".pub");
    EXPECT_EQ('\n', line.back());
    struct stat status;
    ASSERT_EQ(0, stat(base.c_str(), &status));
    // The mask removes the file type bits. The private key must be readable and writable by its
    // owner alone; ssh-keygen refuses to load a private key file that others can read.
    EXPECT_EQ(0600u, status.st_mode & 0777);
    // With -y ssh-keygen computes the public key from the private file, so the comparison proves
    // that the two exported files belong together. Passing -P even when it is empty prevents a
    // prompt that nobody would answer.
    CommandResult derived = RunCommand({"ssh-keygen", "-y", "-P", c.passphrase, "-f", base});
    ASSERT_EQ(0, derived.exitCode) << derived.err;
    EXPECT_EQ(KeyOfLine(line), KeyOfLine(derived.out));
    if (*c.passphrase) {
      // Encrypted: without the passphrase ssh-keygen cannot read it.
      EXPECT_NE(0, RunCommand({"ssh-keygen", "-y", "-P", "", "-f", base}).exitCode);
    }
    EXPECT_EQ(SshKeygenFingerprint(base + ".pub"), shown);
    EXPECT_EQ(c.bits, SshKeygenBits(base + ".pub"));
  }
}

// The passphrase part of the private key's save dialog: Save goes only
// while the two passphrases agree (and are not empty), and the key is
// written under the passphrase that was typed twice.
TEST_F(KeyDialogsTest, PrivateKeySaveWaitsForMatchingPassphrases) {
  PublicKeyT key;
  ASSERT_TRUE(key.GeneratePublicKey("ssh-ed25519", 256));
  std::string path = directory_ + "/protected";
  bool checked = false;
  SetDialogResponder(kSaveFileDialog, [&](HWND fileDialog, const _UiEvent&) {
    HWND part = GetFileDialogChild(fileDialog);
    ASSERT_NE(nullptr, part);
    // The passphrase part may not be visible yet when the responder starts, so messages are served
    // until it is. Thirty seconds is a limit for a hang.
    ASSERT_TRUE(ServeUntil([&] { return IsWindowVisible(part) != FALSE; }, 30));
    EXPECT_EQ(fileDialog, GetParent(part));
    for (int id : {kPassphraseLabel, kPassphraseEdit, kConfirmLabel, kConfirmEdit})
      EXPECT_FALSE(Enabled(part, id)) << id;
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(part, kPassphraseMatchText)));
    SetDlgItemTextA(fileDialog, kFileNameEdit, path.c_str());
    // Each step starts from the state the previous one left. The toggle flag means a click on the
    // check box, not its new state: the fourth step unchecks it and the fifth checks it again. A
    // null text means that the match line must be hidden.
    const struct {
      const char* name;
      bool toggle;
      const char *first, *second;
      const char* shown;
      bool saveEnabled;
    } steps[] = {
        {"checked, nothing typed", true, "", "", "Enter the passphrase twice.", false},
        {"typed once", false, "secret one", "", "The passphrases do not match.", false},
        {"typed differently", false, "secret one", "secret two", "The passphrases do not match.", false},
        {"unchecked", true, "secret one", "secret two", nullptr, true},
        {"checked again", true, "secret one", "secret two", "The passphrases do not match.", false},
        {"agreeing", false, "secret one", "secret one", "The passphrases match!", true},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.toggle) PressDialogButton(part, kEncryptCheck);
      // A field is written just when its text differs. The steps that merely toggle the box
      // therefore test the toggle alone, without a text change that could refresh the Save button
      // by itself.
      if (DialogItemText(part, kPassphraseEdit) != step.first) SetDlgItemTextA(part, kPassphraseEdit, step.first);
      if (DialogItemText(part, kConfirmEdit) != step.second) SetDlgItemTextA(part, kConfirmEdit, step.second);
      if (step.shown) {
        EXPECT_EQ(step.shown, DialogItemText(part, kPassphraseMatchText));
      }
      EXPECT_EQ(step.shown != nullptr, IsWindowVisible(GetDlgItem(part, kPassphraseMatchText)) != FALSE);
      EXPECT_EQ(step.saveEnabled, Enabled(fileDialog, IDOK));
      if (!step.saveEnabled) {
        PressDialogButton(fileDialog, IDOK);  // a disabled Save saves nothing
        EXPECT_TRUE(IsWindowVisible(fileDialog));
      }
    }
    checked = true;
    // The last step left the box checked and "secret one" in both fields, so Save is enabled and
    // this press writes the file that ssh-keygen opens below.
    PressDialogButton(fileDialog, IDOK);
  });
  SetDialogResponder(kExportKeyDialog, [&](HWND dialog, const _UiEvent&) {
    PressDialogButton(dialog, kExportPrivateButton);
    EXPECT_EQ("Private key saved successfully.", DialogItemText(dialog, kExportResult));
    PressDialogButton(dialog, IDOK);
  });
  ExportKeyPair(&key, nullptr);
  EXPECT_TRUE(checked);
  // Both directions are needed: the first command shows that the typed passphrase opens the key,
  // the second that the file really is encrypted, since an unencrypted key would satisfy the first
  // one too.
  EXPECT_EQ(0, RunCommand({"ssh-keygen", "-y", "-P", "secret one", "-f", path}).exitCode);
  EXPECT_NE(0, RunCommand({"ssh-keygen", "-y", "-P", "", "-f", path}).exitCode);
}

// Each half goes where the user says, the public key line with the user
// and computer as its comment; a file that cannot be written is reported in
// the result line, for each half with its own text.
TEST_F(KeyDialogsTest, ExportSaysWhetherEachHalfWasSaved) {
  PublicKeyT key;
  ASSERT_TRUE(key.GeneratePublicKey("ssh-ed25519", 256));
  CommandResult user = RunCommand({"id", "-un"});
  CommandResult computer = RunCommand({"uname", "-n"});
  ASSERT_EQ(0, user.exitCode);
  ASSERT_EQ(0, computer.exitCode);
  // Both commands end their output with a newline, which is cut off before joining: "me" and "box"
  // give "me@box".
  std::string comment = user.out.substr(0, user.out.find('\n')) + "@" + computer.out.substr(0, computer.out.find('\n'));
  const struct {
    const char* name;
    int button;
    std::string path;
    const char* result;
  } cases[] = {
      {"public key", kExportPublicButton, directory_ + "/made.pub", "Public key saved successfully."},
      {"public key into no folder", kExportPublicButton, directory_ + "/none/made.pub", "Error saving public key."},
      {"private key", kExportPrivateButton, directory_ + "/made", "Private key saved successfully."},
      {"private key into no folder", kExportPrivateButton, directory_ + "/none/made", "Error saving private key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerFileDialogs(kSaveFileDialog, {c.path});
    std::string shown;
    SetDialogResponder(kExportKeyDialog, [&](HWND dialog, const _UiEvent&) {
      PressDialogButton(dialog, c.button);
      shown = DialogItemText(dialog, kExportResult);
      PressDialogButton(dialog, IDOK);
    });
    ExportKeyPair(&key, nullptr);
    EXPECT_EQ(c.result, shown);
    // The expected result text also decides whether the file must exist, so a success message
    // without a file fails, and so does an error message with one.
    bool saved = std::string(c.result).find("successfully") != std::string::npos;
    struct stat status;
    EXPECT_EQ(saved, stat(c.path.c_str(), &status) == 0);
  }
  std::string line = ReadFileText(directory_ + "/made.pub");
  // Rebuilding the line from its key part and the comment checks the whole content: type, base64,
  // comment and one newline, with nothing after them.
  EXPECT_EQ(KeyOfLine(line) + " " + comment + "\n", line);
  CommandResult derived = RunCommand({"ssh-keygen", "-y", "-P", "", "-f", directory_ + "/made"});
  ASSERT_EQ(0, derived.exitCode) << derived.err;
  EXPECT_EQ(KeyOfLine(line), KeyOfLine(derived.out));
}

TEST_F(KeyDialogsTest, CancellingThePropertiesKeepsThePreviousKey) {
  SessionT session;
  auto* previous = new PublicKeyT();
  ASSERT_TRUE(previous->GeneratePublicKey("ecdsa-sha2-nistp256", 256));
  // The fingerprint is taken before the dialog runs. Together with the pointer comparison at the
  // end it shows that the session still holds the same object and that its content was not
  // overwritten by the new key.
  char before[kFingerprintSha256Size];
  previous->GeneratePublicKeyFingerprintSha256(before, sizeof before);
  session.SetPublicKey(previous);
  std::string shownAfterCreate;
  SetDialogResponder(kGenerateKeyDialog, [&](HWND dialog, const _UiEvent&) {
    PressDialogButton(dialog, kCreateKeyButton);  // the default: Ed25519
    ASSERT_TRUE(ServeUntil([&] { return Enabled(dialog, IDOK); }));
    PressDialogButton(dialog, IDOK);
  });
  SetDialogResponder(kKeyPropertiesDialog, [&](HWND dialog, const _UiEvent&) {
    EXPECT_EQ(before, DialogItemText(dialog, kKeyFingerprintText));
    PressDialogButton(dialog, kCreateKeyButton);
    // The dialog already shows the new key here, although the session has not received it. Cancel
    // must discard that key.
    shownAfterCreate = DialogItemText(dialog, kKeyTypeText);
    PressDialogButton(dialog, IDCANCEL);
  });
  EXPECT_FALSE(EditPublicKey(&session, nullptr));
  EXPECT_EQ("ssh-ed25519", shownAfterCreate);
  ASSERT_EQ(previous, session.GetPublicKey());
  char after[kFingerprintSha256Size];
  session.GetPublicKey()->GeneratePublicKeyFingerprintSha256(after, sizeof after);
  EXPECT_STREQ(before, after);
}

// ---------------------------------------------------------------------------
// Import.

bool AcceptAnyHostKey(void*, const char*, _HostKeyMethod*, const uint8_t*, int, const uint8_t*, int) { return true; }

struct _ImportRun {
  bool finished = false;   // OK pressed with the pair verified
  int passphraseAsked = 0;
  std::vector<std::string> boxes;  // message boxes' captions
  std::string status;
};

// Imports the pair through dialogs 122, 124 and 127 into the session.
_ImportRun ImportThroughDialogs(SessionT* session, const std::string& publicFile, const std::string& privateFile,
                                const std::vector<std::string>& passphrases) {
  // The responders below write into this local variable, so they must not be called after the
  // function returns. The message box responder is reset at the end; the dialog responders last
  // until the next import replaces them or TearDown clears them.
  _ImportRun run;
  AnswerFileDialogs(kOpenFileDialog, {publicFile, privateFile});
  auto answers = std::make_shared<std::vector<std::string>>(passphrases);
  SetDialogResponder(kKeyPassphraseDialog, [&run, answers, privateFile](HWND dialog, const _UiEvent& shown) {
    ++run.passphraseAsked;
    EXPECT_EQ("Import Private Key - Passphrase Required", shown.caption);
    EXPECT_EQ(privateFile, DialogItemText(dialog, kPassphraseFileText));
    EXPECT_FALSE(Enabled(dialog, IDOK));  // nothing typed yet
    // With no answers left the prompt is cancelled, so an empty list tests cancelling, and
    // repeated prompts would come to an end instead of looping.
    if (answers->empty()) {
      PressDialogButton(dialog, IDCANCEL);
      return;
    }
    SetDlgItemTextA(dialog, kPassphraseEdit, answers->front().c_str());
    answers->erase(answers->begin());
    EXPECT_TRUE(Enabled(dialog, IDOK));
    PressDialogButton(dialog, IDOK);
  });
  SetMessageBoxResponder([&run](const _UiEvent& shown) {
    run.boxes.push_back(shown.caption);
    return IDOK;
  });
  SetDialogResponder(kImportKeyDialog, [&run](HWND dialog, const _UiEvent&) {
    EXPECT_EQ("", DialogItemText(dialog, kImportStatus));
    EXPECT_FALSE(Enabled(dialog, IDOK));
    PressDialogButton(dialog, kPublicKeyBrowse);
    EXPECT_FALSE(Enabled(dialog, IDOK));
    PressDialogButton(dialog, kPrivateKeyBrowse);
    // The status is read before OK is pressed, because an accepted pair closes the dialog.
    run.status = DialogItemText(dialog, kImportStatus);
    PressDialogButton(dialog, IDOK);
    // OK is pressed whether or not it is enabled. A refused pair leaves it disabled and the dialog
    // visible, so visibility tells whether the import was accepted.
    run.finished = !IsWindowVisible(dialog);
    if (!run.finished) PressDialogButton(dialog, IDCANCEL);
  });
  SetDialogResponder(kKeyPropertiesDialog, [](HWND dialog, const _UiEvent&) {
    PressDialogButton(dialog, kImportKeyButton);
    // After a refused import OK is still enabled if the session already had a key, and pressing it
    // must keep that key. With no key at all OK is disabled, and Cancel is needed to end the
    // dialog.
    PressDialogButton(dialog, IsWindowEnabled(GetDlgItem(dialog, IDOK)) ? IDOK : IDCANCEL);
  });
  EditPublicKey(session, nullptr);
  SetMessageBoxResponder(nullptr);
  return run;
}

struct _KeygenKey {
  const char* tool;  // "ssh-keygen" or "puttygen"
  const char* type;
  int bits;  // 0: the tool's default
  const char* passphrase;
  const char* method;
  bool legacy;  // the server must be told to take it
};

// Makes the key pair with the tool: the private key file and its public key
// line.
void MakeKey(const _KeygenKey& c, const std::string& path) {
  // ssh-keygen writes the private key to the path and the public line to the same path with ".pub"
  // added. The puttygen branch creates the same two names, so callers need not know which tool was
  // used.
  if (std::string(c.tool) == "ssh-keygen") {
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", c.type, "-N", c.passphrase, "-C", "made@keygen", "-f", path};
    if (c.bits) argv.insert(argv.end(), {"-b", std::to_string(c.bits)});
    ASSERT_EQ(0, RunCommand(argv).exitCode);
    return;
  }
  // The passphrase is handed over in a file so that puttygen does not prompt for it. An empty file
  // gives an unencrypted key.
  std::string passFile = path + ".pass";
  testsupport::WriteFileText(passFile, c.passphrase);
  ASSERT_EQ(0, RunCommand({"puttygen", "-q", "-t", c.type, "-o", path, "--new-passphrase", passFile, "--ppk-param",
                           "version=3,passes=2"})
                   .exitCode);
  // puttygen stores both halves in one file of its own format. The -L option prints the public
  // half as a one-line OpenSSH key, which serves both the import and the server's authorized keys.
  CommandResult line = RunCommand({"puttygen", "-L", path, "--old-passphrase", passFile});
  ASSERT_EQ(0, line.exitCode) << line.err;
  testsupport::WriteFileText(path + ".pub", line.out);
}

TEST_F(KeyDialogsTest, ImportedKeysOfEveryTypeLogIn) {
  const _KeygenKey cases[] = {
      {"ssh-keygen", "ed25519", 0, "", "ssh-ed25519", false},
      {"ssh-keygen", "ed25519", 0, "ed pass", "ssh-ed25519", false},
      {"ssh-keygen", "ecdsa", 256, "", "ecdsa-sha2-nistp256", false},
      {"ssh-keygen", "ecdsa", 384, "p384 pass", "ecdsa-sha2-nistp384", false},
      {"ssh-keygen", "ecdsa", 521, "", "ecdsa-sha2-nistp521", false},
      {"ssh-keygen", "ecdsa", 521, "p521 pass", "ecdsa-sha2-nistp521", false},
      {"ssh-keygen", "rsa", 3072, "", "ssh-rsa", false},
      {"ssh-keygen", "rsa", 2048, "rsa pass", "ssh-rsa", false},
      {"ssh-keygen", "dsa", 1024, "", "ssh-dss", true},
      {"ssh-keygen", "dsa", 1024, "dsa pass", "ssh-dss", true},
      {"puttygen", "ed25519", 0, "", "ssh-ed25519", false},
      {"puttygen", "rsa", 0, "ppk pass", "ssh-rsa", false},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.tool) + "-" + c.type + "-" + std::to_string(c.bits) + (*c.passphrase ? "-enc" : "");
    SCOPED_TRACE(name);
    std::string path = directory_ + "/" + name;
    MakeKey(c, path);
    // The assertions in MakeKey end just that function, so the test has to check for their failure
    // itself before using the files.
    if (HasFatalFailure()) return;

    SessionT session;
    // For an unencrypted key the list holds one empty answer that must stay unused: the prompt
    // count expected below is 0 then, and 1 for a key with a passphrase.
    _ImportRun run = ImportThroughDialogs(&session, path + ".pub", path, {c.passphrase});
    EXPECT_TRUE(run.boxes.empty()) << run.boxes.front();
    EXPECT_EQ("The key pair passed verification!", run.status);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(*c.passphrase ? 1 : 0, run.passphraseAsked);
    ASSERT_NE(nullptr, session.GetPublicKey());
    EXPECT_STREQ(c.method, session.GetPublicKey()->GetPublicKeyMethod());

    // The imported key logs in.
    testsupport::_SshdOptions options;
    options.hostKeyTypes = {"ed25519"};
    // With both password methods off, the public key is what remains to log in with. The server is
    // given the line written by the tool, so the login succeeds just when the imported private key
    // matches it.
    options.passwordAuthentication = false;
    options.kbdInteractiveAuthentication = false;
    options.authorizedKeys = ReadFileText(path + ".pub");
    // The plus sign adds the algorithm to the server's default list instead of replacing that
    // list.
    if (c.legacy) options.pubkeyAcceptedAlgorithms = "+ssh-dss";
    options.logLevel = "VERBOSE";
    testsupport::SshdFixtureT server(options);
    ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
    session.SetServer("127.0.0.1");
    session.SetPort(server.GetPort());
    session.SetUsername(server.GetUser().c_str());
    session.SetAuthOption(AuthPublicKey);
    UserInterfaceDelegateT delegate = {nullptr, nullptr, nullptr, nullptr, nullptr, AcceptAnyHostKey, nullptr};
    // The connection object is handled through function pointers that take the object itself. It
    // uses the delegate and the session of this pass, so it is destroyed before they go out of
    // scope.
    _DriveConnection* drive = CreateTarnwick(&delegate);
    int error = 0;
    // This is a non-fatal check so that Disconnect and Destroy still run after a failed login, and
    // the server's log is printed with the error.
    EXPECT_EQ(Success, drive->Connect(drive, &session, &error)) << "error " << error << "\n" << server.GetLogText();
    drive->Disconnect(drive, 0);
    drive->Destroy(drive);
    EXPECT_NE(std::string::npos, server.GetLogText().find("Accepted publickey for " + server.GetUser()))
        << server.GetLogText();
  }
}

TEST_F(KeyDialogsTest, ImportsThatCannotBeMadeAreRefused) {
  std::string a = directory_ + "/a", b = directory_ + "/b", rsa = directory_ + "/rsa";
  // The pairs differ on purpose: the first Ed25519 key has a passphrase and the second has none,
  // so cases can choose whether a prompt appears, and the RSA key supplies a half of another type.
  for (const auto& [path, type, pass] : {std::tuple{a, "ed25519", "pass a"}, std::tuple{b, "ed25519", ""},
                                         std::tuple{rsa, "rsa", ""}}) {
    ASSERT_EQ(0, RunCommand({"ssh-keygen", "-q", "-t", type, "-N", pass, "-C", "", "-f", path}).exitCode);
  }
  std::string garbage = directory_ + "/garbage.pub";
  testsupport::WriteFileText(garbage, "this is no key at all\n");
  const char kPublicBox[] = "Couldn't Load Selected Public Key File";
  const char kPrivateBox[] = "Couldn't Load Selected Private Key File";
  const char kMismatch[] = "The key files do not match. Please check your selection.";
  // Two kinds of refusal are told apart. A file that cannot be loaded raises a message box and
  // leaves the status empty; two files that load but do not belong together raise no box and are
  // reported in the status. The last field counts the passphrase prompts: a wrong passphrase is
  // asked for once and not again.
  const struct {
    const char* name;
    std::string publicFile, privateFile;
    std::vector<std::string> passphrases;
    std::vector<std::string> boxes;
    std::string status;
    int asked;
  } cases[] = {
      {"halves of two pairs", b + ".pub", a, {"pass a"}, {}, kMismatch, 1},
      {"halves of two types", rsa + ".pub", b, {}, {}, kMismatch, 0},
      {"wrong passphrase", a + ".pub", a, {"not it"}, {kPrivateBox}, "", 1},
      {"passphrase cancelled", a + ".pub", a, {}, {kPrivateBox}, "", 1},
      {"a public key file that is none", garbage, b, {}, {kPublicBox}, "", 0},
      {"a private key file that is none", b + ".pub", garbage, {}, {kPrivateBox}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionT session;
    // The session starts with a key so that the pointer comparison at the end can show that a
    // refused import left that very object in place.
    auto* previous = new PublicKeyT();
    ASSERT_TRUE(previous->GeneratePublicKey("ssh-ed25519", 256));
    session.SetPublicKey(previous);
    _ImportRun run = ImportThroughDialogs(&session, c.publicFile, c.privateFile, c.passphrases);
    EXPECT_EQ(c.boxes, run.boxes);
    EXPECT_EQ(c.status, run.status);
    EXPECT_FALSE(run.finished);
    EXPECT_EQ(c.asked, run.passphraseAsked);
    EXPECT_EQ(previous, session.GetPublicKey());
  }
}

}  // namespace
