// Dialog 123: a new key pair of the type and size chosen, generated on a
// thread of its own while the dialog shows a marquee and cannot be left.

#include <initializer_list>
#include <memory>
#include <thread>

#include "Service/KeyDialogs.h"
#include "common/Fatal.h"

namespace {

// Lets the user pick a key type and size from fixed tables and generates the pair on a worker
// thread, so the dialog keeps handling messages meanwhile. StartGeneration disables the controls
// and starts the thread, which posts one message when it is done; FinishGeneration then joins it
// and enables what the result allows. The state lives on GenerateKeyPair's stack, and the thread
// must be joined before that function hands over or deletes the key. The caller's key is replaced
// only after a successful generation and OK.
const _KeySizeChoice kEd25519Sizes[] = {{"256 bits", "ssh-ed25519", 256}};
const _KeySizeChoice kEcdsaSizes[] = {{"256 bits (nistp256)", "ecdsa-sha2-nistp256", 256},
                                      {"384 bits (nistp384)", "ecdsa-sha2-nistp384", 384},
                                      {"521 bits (nistp521)", "ecdsa-sha2-nistp521", 521}};
// Not in order of size: FillSizes selects entry 0, so 3072 bits stands first as the default.
const _KeySizeChoice kRsaSizes[] = {
    {"3072 bits", "ssh-rsa", 3072}, {"4096 bits", "ssh-rsa", 4096}, {"2048 bits", "ssh-rsa", 2048}};
// Only for old servers: today's OpenSSH refuses DSA, and smaller DSA keys
// are broken.
const _KeySizeChoice kDsaSizes[] = {{"1024 bits", "ssh-dss", 1024}};

const UINT kMarqueeInterval = 50;

struct _GenerateState {
  PublicKeyT* key;
  bool generated = false;
  std::thread worker;
};

const _KeyTypeChoice* SelectedType(HWND dialog) {
  // The answer is -1 while nothing is selected, which the range check turns into null. List
  // positions serve as table indexes, so the list must keep the order in which it was filled.
  LRESULT type = SendDlgItemMessageA(dialog, kKeyTypeList, CB_GETCURSEL, 0, 0);
  return type >= 0 && type < kKeyTypeChoiceCount ? &kKeyTypeChoices[type] : nullptr;
}

const _KeySizeChoice* SelectedSize(HWND dialog) {
  const _KeyTypeChoice* type = SelectedType(dialog);
  LRESULT size = SendDlgItemMessageA(dialog, kKeySizeList, CB_GETCURSEL, 0, 0);
  // Type 1 with size 2, for example, gives ecdsa-sha2-nistp521; a size left without a valid type
  // gives null.
  return type && size >= 0 && size < type->sizeCount ? &type->sizes[size] : nullptr;
}

void FillSizes(HWND dialog) {
  // The old type's sizes must go first, or the positions would no longer match the new type's
  // table.
  SendDlgItemMessageA(dialog, kKeySizeList, CB_RESETCONTENT, 0, 0);
  const _KeyTypeChoice* type = SelectedType(dialog);
  if (!type) return;
  for (int i = 0; i < type->sizeCount; ++i) {
    LRESULT item = SendDlgItemMessageA(dialog, kKeySizeList, CB_ADDSTRING, 0,
                                       reinterpret_cast<LPARAM>(type->sizes[i].label));
    SendDlgItemMessageA(dialog, kKeySizeList, CB_SETITEMDATA, static_cast<WPARAM>(item), type->sizes[i].bits);
  }
  SendDlgItemMessageA(dialog, kKeySizeList, CB_SETCURSEL, 0, 0);
}

void Animate(HWND dialog, bool on) {
  HWND bar = GetDlgItem(dialog, kGenerateProgress);
  SendMessageA(bar, PBM_SETMARQUEE, on ? TRUE : FALSE, kMarqueeInterval);
  // Stopping the marquee is followed by a reset to 0, so that the bar looks empty when idle.
  if (!on) SendMessageA(bar, PBM_SETPOS, 0, 0);
}

// Everything that could end the dialog or start a second generation.
void EnableChoices(HWND dialog, bool enable) {
  for (int id : std::initializer_list<int>{kKeyTypeList, kKeySizeList, kCreateKeyButton, IDCANCEL, IDOK}) {
    EnableWindow(GetDlgItem(dialog, id), enable);
  }
}

void StartGeneration(HWND dialog, _GenerateState* state) {
  const _KeySizeChoice* size = SelectedSize(dialog);
  // An unjoined thread blocks a second start: two threads would fill the same key, and assigning
  // to a joinable std::thread terminates the program.
  if (!size || state->worker.joinable()) return;
  state->generated = false;
  EnableChoices(dialog, false);
  Animate(dialog, true);
  SetDlgItemTextA(dialog, kGenerateStatus, "Generating...");
  // The thread touches only the dialog's own key, and posts one message.
  PublicKeyT* key = state->key;
  const char* method = size->method;
  int bits = size->bits;
  // The captures are copies, so the thread never reads the state, which the dialog's thread goes
  // on using. method points to a string literal in the tables and stays valid.
  state->worker = std::thread([dialog, key, method, bits] {
    bool made = key->GeneratePublicKey(method, bits);
    // Posted, not sent: a sent message would wait for the dialog's thread, which may itself be
    // waiting in join under WM_DESTROY.
    PostMessageA(dialog, WM_APP_KEYS_GENERATED, made ? 1 : 0, 0);
  });
}

void FinishGeneration(HWND dialog, _GenerateState* state, bool made) {
  // The message is the thread's last act, so this wait is short; after it the key may be used from
  // this thread.
  if (state->worker.joinable()) state->worker.join();
  Animate(dialog, false);
  for (int id : std::initializer_list<int>{kKeyTypeList, kKeySizeList, IDCANCEL}) EnableWindow(GetDlgItem(dialog, id), TRUE);
  state->generated = made;
  SetDlgItemTextA(dialog, kGenerateStatus, made ? "Keys generated!" : "Generation failed.");
  EnableWindow(GetDlgItem(dialog, IDOK), made);
  // After a success the button stays off until a type or size is picked again; after a failure the
  // same choice can be retried at once.
  EnableWindow(GetDlgItem(dialog, kCreateKeyButton), !made);
}

void InitGeneration(HWND dialog) {
  // Fills the list only if it is empty, so entries already there are not doubled.
  if (SendDlgItemMessageA(dialog, kKeyTypeList, CB_GETCOUNT, 0, 0) == 0) {
    for (int i = 0; i < kKeyTypeChoiceCount; ++i) {
      LRESULT item = SendDlgItemMessageA(dialog, kKeyTypeList, CB_ADDSTRING, 0,
                                         reinterpret_cast<LPARAM>(kKeyTypeChoices[i].label));
      SendDlgItemMessageA(dialog, kKeyTypeList, CB_SETITEMDATA, static_cast<WPARAM>(item), i);
    }
  }
  SendDlgItemMessageA(dialog, kKeyTypeList, CB_SETCURSEL, 0, 0);
  FillSizes(dialog);
  Animate(dialog, false);
  SetDlgItemTextA(dialog, kGenerateStatus, "");
  EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
}

INT_PTR GenerateProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<_GenerateState*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
      InitGeneration(dialog);
      return TRUE;
    case WM_APP_KEYS_GENERATED:
      if (state) FinishGeneration(dialog, state, wParam == 1);
      return TRUE;
    case WM_DESTROY:
      // A dialog ended from outside while the thread runs waits for it: the
      // key it fills is freed after the dialog.
      if (state && state->worker.joinable()) state->worker.join();
      return FALSE;
    case WM_COMMAND:
      break;
    default:
      return FALSE;
  }
  if (!state) return FALSE;
  WORD id = LOWORD(wParam), code = HIWORD(wParam);
  if (id == kKeyTypeList && code == CBN_SELENDOK) {
    FillSizes(dialog);
    EnableWindow(GetDlgItem(dialog, kCreateKeyButton), TRUE);
  } else if (id == kKeySizeList && code == CBN_SELENDOK) {
    EnableWindow(GetDlgItem(dialog, kCreateKeyButton), TRUE);
  } else if (id == kCreateKeyButton && code == BN_CLICKED) {
    StartGeneration(dialog, state);
  } else if (id == IDOK && code == BN_CLICKED) {
    // Checked here as well as through the button's state, so that no unfinished or failed key is
    // accepted.
    if (state->generated && !state->worker.joinable()) EndDialog(dialog, IDOK);
  } else if (id == IDCANCEL) {
    // Esc and the window's close come here too: honoured only while Cancel
    // may be pressed.
    if (IsWindowEnabled(GetDlgItem(dialog, IDCANCEL))) EndDialog(dialog, IDCANCEL);
  } else {
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// The last number of each entry is the length of its size table and bounds the index in
// SelectedSize, so it must change together with that table.
const _KeyTypeChoice kKeyTypeChoices[] = {
    {"Ed25519 (ssh-ed25519)", kEd25519Sizes, 1},
    {"ECDSA (ecdsa-sha2-nistp256/384/521)", kEcdsaSizes, 3},
    {"RSA (rsa-sha2)", kRsaSizes, 3},
    {"DSA (ssh-dss), legacy", kDsaSizes, 1},
};
// Must equal the number of entries above, since the type list and its range check rely on it.
const int kKeyTypeChoiceCount = 4;

bool GenerateKeyPair(PublicKeyT** slot, HWND owner) {
  FATAL_UNLESS(slot != nullptr);
  _GenerateState state{new PublicKeyT()};
  INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCE(kGenerateKeyDialog), owner, GenerateProcedure,
                                   reinterpret_cast<LPARAM>(&state));
  // Destroying a std::thread that is still joinable ends the program, and the key below must not
  // be handed over or deleted while it is being filled.
  if (state.worker.joinable()) state.worker.join();
  if (result == IDOK && state.generated) {
    // The old key goes only now that its successor is ready; a null slot is fine, as deleting null
    // does nothing.
    delete *slot;
    *slot = state.key;
    return true;
  }
  // Cancel discards even a key that was fully generated, and *slot stays untouched.
  delete state.key;
  return false;
}
