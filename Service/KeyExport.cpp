// Dialog 125: the current key pair exported as OpenSSH's files, the public
// key as a public key line and the pair as an OpenSSH private key file
// (mode 0600), optionally encrypted under a passphrase typed twice in the
// save dialog's part, dialog 128.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Service/KeyDialogs.h"
#include "common/Fatal.h"
#include "platform/system.h"

namespace {

// Writes the two halves of a key pair to files the user picks, each from its own button, and
// reports the outcome in the dialog, which stays open so that both can be exported in one visit.
// The public half is formatted and written here, while the key object writes the private file
// itself. For the private half the save dialog carries an extra part, whose hook copies the
// passphrase into a buffer of ExportPrivateKey before the save dialog returns. That buffer is
// wiped on the way out.
const int kKeyPathRoom = 4096;
const int kPassphraseRoom = 512;

// "user@computer", or "" when either cannot be read.
std::string KeyComment() {
  char user[257], computer[257];
  DWORD userSize = sizeof user, computerSize = sizeof computer;
  // Both sizes go in as the room in the buffers. If either call fails the comment is empty, and
  // the export goes on without one.
  if (!GetUserNameA(user, &userSize) || !GetComputerNameA(computer, &computerSize)) return "";
  return std::string(user) + "@" + computer;
}

// "type base64 comment" and a line end, as ssh-keygen writes a .pub file.
bool WritePublicKeyLine(PublicKeyT* key, const char* path, const std::string& comment) {
  std::string text(kKeyTextSize, '\0');
  int size = kKeyTextSize;
  // size goes in as the room and comes back as the length with the terminator, which the resize
  // below drops so that no zero byte gets into the line.
  if (!key->SavePublicKeyToString(&text[0], &size)) return false;
  text.resize(static_cast<size_t>(size - 1));
  std::string line = std::string(key->GetPublicKeyMethod()) + " " + text;
  if (!comment.empty()) line += " " + comment;
  line += "\n";
  // The mode counts only for a file created here and is narrowed by the umask; an existing file is
  // emptied and keeps its mode.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take only part of the line, so the loop goes on from done: after 100 of 400 bytes
  // the next call offers the remaining 300.
  while (done < line.size()) {
    ssize_t wrote = write(fd, line.data() + done, line.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  // Some file systems report a failed write only at close, so its result counts towards success
  // too.
  bool closed = close(fd) == 0;
  return done == line.size() && closed;
}

// Fills in what both exports share. The caller sets its own fields first, in a zeroed request, and
// path must have room for kKeyPathRoom characters.
bool ChooseExportFile(HWND dialog, OPENFILENAMEA* request, char* path, const char* title, const char* filter) {
  request->lStructSize = sizeof *request;
  request->hwndOwner = dialog;
  request->lpstrFilter = filter;
  request->lpstrFile = path;
  request->nMaxFile = kKeyPathRoom;
  request->lpstrTitle = title;
  // Added to the flags, not assigned: the private key export has already set its template and hook
  // flags.
  request->Flags |= OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_EXPLORER;
  // The save dialog reads this buffer as the suggested name, so it must not hold stray bytes.
  path[0] = '\0';
  return GetSaveFileNameA(request) != FALSE;
}

void ExportPublicKey(HWND dialog, PublicKeyT* key) {
  OPENFILENAMEA request = {};
  char path[kKeyPathRoom];
  // The filter is a list of label and pattern pairs that ends at an empty string: the written zero
  // ends the pattern, the literal's own zero ends the list.
  static const char kFilter[] = "Public Key Files (*.pub)\0*.pub\0";
  request.lpstrDefExt = "pub";
  if (!ChooseExportFile(dialog, &request, path, "Export Public Key File...", kFilter)) return;
  bool saved = WritePublicKeyLine(key, path, KeyComment());
  SetDlgItemTextA(dialog, kExportResult, saved ? "Public key saved successfully." : "Error saving public key.");
}

// ---- dialog 128, the save dialog's part ----

void EnablePassphrases(HWND part, bool enable) {
  for (int id : {kPassphraseLabel, kPassphraseEdit, kConfirmLabel, kConfirmEdit}) {
    EnableWindow(GetDlgItem(part, id), enable);
  }
  ShowWindow(GetDlgItem(part, kPassphraseMatchText), enable ? SW_SHOW : SW_HIDE);
}

// Compares the two passphrases and lets the save dialog's OK go only when
// they agree and are not empty: a key the user asked to encrypt is never
// written in the clear. Both copies are wiped.
bool ComparePassphrases(HWND part) {
  // Zero-filled so that the whole arrays can be compared: "abc" and "abcd" differ at index 3,
  // where one has its terminator, and equal texts have equal zero tails.
  char first[kPassphraseRoom + 1] = {}, second[kPassphraseRoom + 1] = {};
  GetDlgItemTextA(part, kPassphraseEdit, first, sizeof first);
  GetDlgItemTextA(part, kConfirmEdit, second, sizeof second);
  bool agree = memcmp(first, second, sizeof first) == 0;
  bool empty = first[0] == '\0';
  // A plain memset before the return could be optimised away; this call is not.
  OPENSSL_cleanse(first, sizeof first);
  OPENSSL_cleanse(second, sizeof second);
  SetDlgItemTextA(part, kPassphraseMatchText,
                  !agree ? "The passphrases do not match."
                  : empty ? "Enter the passphrase twice."
                          : "The passphrases match!");
  // The part is a child window of the save dialog, so the OK button is looked up in the parent.
  EnableWindow(GetDlgItem(GetParent(part), IDOK), agree && !empty);
  return agree && !empty;
}

INT_PTR ProtectionHook(HWND part, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until WM_INITDIALOG has stored the request, which the save dialog passes in lParam.
  auto* request = reinterpret_cast<OPENFILENAMEA*>(GetWindowLongPtrA(part, GWLP_USERDATA));
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrA(part, GWLP_USERDATA, lParam);
      // The save dialog makes room above for its part.
      RECT saveRect, partRect;
      HWND save = GetParent(part);
      if (GetWindowRect(save, &saveRect) && GetWindowRect(part, &partRect)) {
        int height = partRect.bottom - partRect.top;
        // Moves the save dialog up by the part's height but not off the screen: with a height of
        // 120, a top of 300 becomes 180 and a top of 80 becomes 0. The flags make the zero sizes
        // and HWND_TOP ignored.
        SetWindowPos(save, HWND_TOP, saveRect.left, std::max<LONG>(0, saveRect.top - height), 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER);
      }
      return TRUE;
    }
    case WM_COMMAND: {
      WORD id = LOWORD(wParam), code = HIWORD(wParam);
      if (id == kEncryptCheck && code == BN_CLICKED) {
        bool checked = IsDlgButtonChecked(part, kEncryptCheck) == BST_CHECKED;
        EnablePassphrases(part, checked);
        if (checked) {
          ComparePassphrases(part);
        } else {
          // Without encryption there is nothing to compare, so an OK disabled by an earlier
          // mismatch is released.
          EnableWindow(GetDlgItem(GetParent(part), IDOK), TRUE);
        }
        return TRUE;
      }
      if ((id == kPassphraseEdit || id == kConfirmEdit) && code == EN_CHANGE) {
        ComparePassphrases(part);
        return TRUE;
      }
      return FALSE;
    }
    case WM_NOTIFY: {
      const auto* notify = reinterpret_cast<const OFNOTIFYA*>(lParam);
      if (!request || !notify || notify->hdr.code != CDN_FILEOK) return FALSE;
      // ExportPrivateKey's own buffer of kPassphraseRoom bytes, handed through the request; it
      // outlives the save dialog.
      char* passphrase = reinterpret_cast<char*>(request->lCustData);
      passphrase[0] = '\0';
      if (IsDlgButtonChecked(part, kEncryptCheck) == BST_CHECKED && ComparePassphrases(part)) {
        GetDlgItemTextA(part, kPassphraseEdit, passphrase, kPassphraseRoom);
      }
      return FALSE;  // the name is taken
    }
    default:
      return FALSE;
  }
}

void ExportPrivateKey(HWND dialog, PublicKeyT* key) {
  OPENFILENAMEA request = {};
  char path[kKeyPathRoom];
  char passphrase[kPassphraseRoom] = {};
  static const char kFilter[] = "All Files (*)\0*\0";
  request.Flags = OFN_ENABLETEMPLATE | OFN_ENABLEHOOK;
  request.lpTemplateName = MAKEINTRESOURCE(kPrivateKeyProtectionDialog);
  request.lpfnHook = ProtectionHook;
  request.lCustData = reinterpret_cast<LPARAM>(passphrase);
  if (ChooseExportFile(dialog, &request, path, "Export Private Key File...", kFilter)) {
    bool saved = key->SavePrivateKeyToOpenSshFile(path, passphrase, KeyComment().c_str());
    SetDlgItemTextA(dialog, kExportResult, saved ? "Private key saved successfully." : "Error saving private key.");
  }
  // Runs after a cancelled dialog and a failed save as well.
  OPENSSL_cleanse(passphrase, sizeof passphrase);
}

INT_PTR ExportProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* key = reinterpret_cast<PublicKeyT*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    return TRUE;
  }
  if (message != WM_COMMAND || !key) return FALSE;
  switch (LOWORD(wParam)) {
    case kExportPublicButton:
      if (HIWORD(wParam) == BN_CLICKED) ExportPublicKey(dialog, key);
      return TRUE;
    case kExportPrivateButton:
      if (HIWORD(wParam) == BN_CLICKED) ExportPrivateKey(dialog, key);
      return TRUE;
    case IDOK:
    case IDCANCEL:
      // Closing has nothing to confirm, so both buttons end the dialog alike, and ExportKeyPair
      // ignores the result.
      EndDialog(dialog, IDOK);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void ExportKeyPair(PublicKeyT* key, HWND owner) {
  FATAL_UNLESS(key != nullptr);
  DialogBoxParamA(nullptr, MAKEINTRESOURCE(kExportKeyDialog), owner, ExportProcedure, reinterpret_cast<LPARAM>(key));
}
