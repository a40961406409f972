// Dialog 122: the key a drive logs in with, and the way to a new one.

#include "Service/KeyDialogs.h"

#include "common/Fatal.h"
#include "common/Strings.h"

namespace {

// Shows the key a session logs in with, lets the user create, import or export one, and changes
// the session only on OK. EditPublicKey keeps the state on its stack while the modal dialog runs,
// and the dialog procedure reaches it through the window's user data. A new key first lands in
// working, so Cancel leaves the session's key as it was.
struct _KeyPropertiesState {
  SessionT* session;
  PublicKeyT* working;  // the key made or imported here, until the session takes it
  bool newKey;
};

// The key the dialog shows: the one made here once there is one, else the
// session's.
PublicKeyT* ShownKey(const _KeyPropertiesState* state) {
  PublicKeyT* key = state->newKey ? state->working : state->session->GetPublicKey();
  return key && *key->GetPublicKeyMethod() ? key : nullptr;
}

void ShowKey(HWND dialog, const _KeyPropertiesState* state) {
  PublicKeyT* key = ShownKey(state);
  char fingerprint[kFingerprintSha256Size + 16] = "<none>";
  // A failed call may leave other text in the buffer, so the placeholder is put back.
  if (key && !key->GeneratePublicKeyFingerprintSha256(fingerprint, sizeof fingerprint)) {
    CopyString(fingerprint, "<none>", sizeof fingerprint);
  }
  SetDlgItemTextA(dialog, kKeyTypeText, key ? key->GetPublicKeyMethod() : "<none>");
  SetDlgItemTextA(dialog, kKeyFingerprintText, fingerprint);
  EnableWindow(GetDlgItem(dialog, kExportKeyButton), key != nullptr);
  EnableWindow(GetDlgItem(dialog, IDOK), key != nullptr);
}

INT_PTR KeyPropertiesProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<_KeyPropertiesState*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    ShowKey(dialog, reinterpret_cast<_KeyPropertiesState*>(lParam));
    return TRUE;
  }
  if (message != WM_COMMAND || !state || HIWORD(wParam) != BN_CLICKED) return FALSE;
  switch (LOWORD(wParam)) {
    case kCreateKeyButton:
    case kImportKeyButton: {
      // A second new key replaces the first one in working, which the callee destroys; a cancelled
      // attempt leaves working and newKey as they were.
      bool made = LOWORD(wParam) == kCreateKeyButton ? GenerateKeyPair(&state->working, dialog)
                                                     : ImportKeyPair(&state->working, dialog);
      if (made) {
        state->newKey = true;
        ShowKey(dialog, state);
      }
      return TRUE;
    }
    case kExportKeyButton:
      if (PublicKeyT* key = ShownKey(state)) ExportKeyPair(key, dialog);
      return TRUE;
    case IDOK:
      if (!ShownKey(state)) return TRUE;
      if (state->newKey) {
        // Reached only with a new key: OK on the session's present key must not delete it.
        delete state->session->GetPublicKey();
        state->session->SetPublicKey(state->working);
        // The session has the key now. Null keeps EditPublicKey from deleting it and tells it that
        // the handover took place.
        state->working = nullptr;
      }
      EndDialog(dialog, IDOK);
      return TRUE;
    case IDCANCEL:
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool EditPublicKey(SessionT* session, HWND owner) {
  FATAL_UNLESS(session != nullptr);
  _KeyPropertiesState state{session, new PublicKeyT(), false};
  INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCE(kKeyPropertiesDialog), owner, KeyPropertiesProcedure,
                                   reinterpret_cast<LPARAM>(&state));
  bool given = result == IDOK && state.newKey && state.working == nullptr;
  delete state.working;
  return given;
}
