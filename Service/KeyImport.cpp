// Dialog 124: a key pair imported from its public key file and its private
// key file (OpenSSH, PuTTY .ppk, PEM or PKCS#8), and dialog 127, which asks
// for the passphrase of an encrypted private key file.

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>

#include "Service/KeyDialogs.h"
#include "common/Fatal.h"

namespace {

// Room for a path chosen in the file dialogs.
const int kKeyPathRoom = 4096;

struct _ImportState {
  std::unique_ptr<PublicKeyT> publicPart;  // from the public key file
  std::unique_ptr<PublicKeyT> pair;        // from the private key file
};

// The public key blob of a key; empty when it has none.
std::string BlobOf(PublicKeyT* key) {
  _Block* blob = BlockNew();
  std::string bytes;
  if (key->SavePublicKeyToBlob(blob)) bytes.assign(reinterpret_cast<const char*>(blob->data), blob->length);
  BlockFree(blob);
  return bytes;
}

// Both halves read, and they belong together: the private key file's key
// signs and verifies, and its public half is the public key file's key (of
// the same type too).
bool IsMatchingPair(_ImportState* state) {
  return state->publicPart && state->pair && state->pair->IsValidPair() &&
         BlobOf(state->publicPart.get()) == BlobOf(state->pair.get());
}

void ShowImportStatus(HWND dialog, _ImportState* state) {
  bool both = state->publicPart && state->pair;
  bool matching = both && IsMatchingPair(state);
  SetDlgItemTextA(dialog, kImportStatus,
                  matching ? "The key pair passed verification!"
                  : both   ? "The key files do not match. Please check your selection."
                           : "");
  EnableWindow(GetDlgItem(dialog, IDOK), matching);
}

// The open-file dialog for one of the key files; false when none was chosen.
bool ChooseKeyFile(HWND dialog, const char* title, const char* filter, const char* extension, char* path) {
  OPENFILENAMEA request = {};
  request.lStructSize = sizeof request;
  request.hwndOwner = dialog;
  request.lpstrFilter = filter;
  request.lpstrFile = path;
  request.nMaxFile = kKeyPathRoom;
  request.lpstrTitle = title;
  request.lpstrDefExt = extension;
  request.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
  path[0] = '\0';
  return GetOpenFileNameA(&request) != FALSE;
}

void BrowsePublicKey(HWND dialog, _ImportState* state) {
  char path[kKeyPathRoom];
  static const char kFilter[] = "Public Key Files (*.pub)\0*.pub\0";
  if (!ChooseKeyFile(dialog, "Import Public Key File...", kFilter, "pub", path)) return;
  auto loaded = std::make_unique<PublicKeyT>();
  if (!loaded->LoadPublicKeyFromFile(path)) {
    CenteredMessageBox(dialog,
                       "We were unable to properly read the public key file you selected.\n"
                       "Please double-check that you selected the correct file.",
                       "Couldn't Load Selected Public Key File", MB_OK | MB_ICONWARNING);
    return;
  }
  state->publicPart = std::move(loaded);
  SetDlgItemTextA(dialog, kPublicKeyFileText, path);
  SendDlgItemMessageA(dialog, kPublicKeyFileText, EM_SETSEL, 0, -1);
}

void BrowsePrivateKey(HWND dialog, _ImportState* state) {
  char path[kKeyPathRoom];
  static const char kFilter[] = "All Files (*)\0*\0";
  if (!ChooseKeyFile(dialog, "Import Private Key File...", kFilter, nullptr, path)) return;
  // Read into a key of its own: a key read before keeps nothing of itself
  // in it.
  auto loaded = std::make_unique<PublicKeyT>();
  _KeyPassphraseContext context{dialog, path};
  if (!loaded->LoadPrivateKeyFromFile(path, AskPrivateKeyPassphrase, &context)) {
    CenteredMessageBox(dialog,
                       "We were unable to properly read the private key file you selected.\n"
                       "Please double-check that you selected the correct file.",
                       "Couldn't Load Selected Private Key File", MB_OK | MB_ICONWARNING);
    return;
  }
  state->pair = std::move(loaded);
  SetDlgItemTextA(dialog, kPrivateKeyFileText, path);
}

INT_PTR ImportProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<_ImportState*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    ShowImportStatus(dialog, reinterpret_cast<_ImportState*>(lParam));
    return TRUE;
  }
  if (message != WM_COMMAND || !state || HIWORD(wParam) != BN_CLICKED) return FALSE;
  switch (LOWORD(wParam)) {
    case kPublicKeyBrowse:
      BrowsePublicKey(dialog, state);
      ShowImportStatus(dialog, state);
      return TRUE;
    case kPrivateKeyBrowse:
      BrowsePrivateKey(dialog, state);
      ShowImportStatus(dialog, state);
      return TRUE;
    case IDOK:
      if (IsMatchingPair(state)) EndDialog(dialog, IDOK);
      return TRUE;
    case IDCANCEL:
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

struct _PassphrasePrompt {
  const _KeyPassphraseContext* context;
  char* buffer;
  int size;
  int length;
};

INT_PTR PassphraseProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* prompt = reinterpret_cast<_PassphrasePrompt*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  if (message == WM_INITDIALOG) {
    prompt = reinterpret_cast<_PassphrasePrompt*>(lParam);
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    SetDlgItemTextA(dialog, kPassphraseFileText, prompt->context->path ? prompt->context->path : "");
    SendDlgItemMessageA(dialog, kPassphraseFileText, EM_SETSEL, 0, -1);
    SendDlgItemMessageA(dialog, kPassphraseEdit, EM_LIMITTEXT, static_cast<WPARAM>(prompt->size - 1), 0);
    EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
    SetFocus(GetDlgItem(dialog, kPassphraseEdit));
    return FALSE;
  }
  if (message != WM_COMMAND || !prompt) return FALSE;
  WORD id = LOWORD(wParam), code = HIWORD(wParam);
  if (id == kPassphraseEdit && code == EN_CHANGE) {
    EnableWindow(GetDlgItem(dialog, IDOK), GetWindowTextLengthA(GetDlgItem(dialog, kPassphraseEdit)) > 0);
  } else if (id == IDOK && code == BN_CLICKED) {
    // An edit holds at most its limit; a longer text set by a program is cut.
    prompt->length = static_cast<int>(GetDlgItemTextA(dialog, kPassphraseEdit, prompt->buffer, prompt->size));
    if (prompt->length > 0) EndDialog(dialog, IDOK);
  } else if (id == IDCANCEL) {
    EndDialog(dialog, IDCANCEL);
  } else {
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int AskPrivateKeyPassphrase(char* buffer, int size, int writing, void* context) {
  if (writing || !buffer || size <= 1 || !context) return 0;
  _PassphrasePrompt prompt{static_cast<const _KeyPassphraseContext*>(context), buffer, size, 0};
  INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCE(kKeyPassphraseDialog), prompt.context->owner,
                                   PassphraseProcedure, reinterpret_cast<LPARAM>(&prompt));
  if (result == IDOK) return prompt.length;
  OPENSSL_cleanse(buffer, static_cast<size_t>(size));
  return 0;
}

bool ImportKeyPair(PublicKeyT** slot, HWND owner) {
  FATAL_UNLESS(slot != nullptr);
  _ImportState state;
  INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCE(kImportKeyDialog), owner, ImportProcedure,
                                   reinterpret_cast<LPARAM>(&state));
  if (result != IDOK || !IsMatchingPair(&state)) return false;
  delete *slot;
  *slot = state.pair.release();
  return true;
}
