// The drive option dialogs: proxy, file creation mask, remote mount point
// and icon.
#include "Service/DriveOptionDialogs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <string>

#include "Service/KeyDialogs.h"
#include "Service/WorkflowContext.h"
#include "Service/WindowPlacement.h"
#include "common/Fatal.h"
#include "common/Strings.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "platform/ui/icons.h"
#include "platform/ui/shell.h"

// Pairs each check box with its Unix permission bit. A mask of 0644 is 0x1A4, that is 0x100 +
// 0x080 + 0x020 + 0x004, and ticks boxes 1070, 1071, 1079 and 1082.
const _MaskBox kMaskBoxes[9] = {
    {1070, 0x100}, {1071, 0x080}, {1072, 0x040},  // user read, write, execute
    {1079, 0x020}, {1080, 0x010}, {1081, 0x008},  // group
    {1082, 0x004}, {1083, 0x002}, {1084, 0x001},  // other
};

namespace {

enum {
  kFieldSize = 257,      // 256 characters + terminator
  kDirectorySize = 261,  // 260 characters + terminator
  kIconPathSize = 261,
  kHighestPort = 65535,
};

// The position in the list is used directly as the SessionAuthOption value, so the order must
// follow AuthPassword to AuthPublicKey.
const char* const kAuthItems[] = {"Use a password to log in", "Use keyboard-interactive to log in",
                                  "Use a public key to log in..."};

// The manager is optional; without one the dialogs are placed with a null owner window.
HWND MainWindowOf(WorkflowContextT* manager) { return manager ? manager->mainWindow.load() : nullptr; }

// ---------------------------------------------------------------------------
// The proxy dialog.

struct _ProxyDialogState {
  WorkflowContextT* manager;
  // A scratch session that takes the edits as they are made. The real proxy stays untouched until
  // OK, so cancelling only has to drop this one.
  SessionT* working;
  // Kept apart from the scratch session, so switching the proxy off and on again in the dialog
  // loses none of its fields.
  bool useProxy;
  bool filling;  // the dialog sets its own boxes: their change notices are not edits
};

// The item keeps a borrowed pointer to the session, so the saved sessions must stay alive while
// the dialog is open. The heading item carries null.
void AddCopyItem(HWND list, const char* text, const SessionT* session) {
  LRESULT index = SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  SendMessageA(list, CB_SETITEMDATA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(session));
}

// Item 0 asks for a choice; each saved drive follows, and its proxy (if it
// has one) right after it as an indented "[user@server]".
void FillCopyList(HWND dialog, WorkflowContextT* manager) {
  HWND list = GetDlgItem(dialog, kProxyCopyList);
  // The dialog is refilled after many actions, but the list is built only the first time; later
  // calls would otherwise append every drive again.
  if (SendMessageA(list, CB_GETCOUNT, 0, 0) == 0) {
    AddCopyItem(list, "Select an existing drive to copy.", nullptr);
    if (manager) {
      for (SessionT* session : manager->sessions.CopySessions()) {
        char text[kFieldSize];
        FormatString(text, sizeof text, "%s", session->GetName());
        AddCopyItem(list, text, session);
        // The proxy is an item of its own with its own pointer, so choosing it copies the proxy's
        // settings and not those of the drive above it.
        if (const SessionT* proxy = session->GetProxy()) {
          FormatString(text, sizeof text, "  [%s@%s]", proxy->GetUsername(), proxy->GetServer());
          AddCopyItem(list, text, proxy);
        }
      }
    }
  }
  // Goes back to the heading on each fill: the list triggers a copy and does not show a lasting
  // choice.
  SendMessageA(list, CB_SETCURSEL, 0, 0);
}

// The password box and its two buttons as the connect window shows them
// for a session; everything off while the proxy is off.
void ShowPasswordControls(HWND dialog, const SessionT* working, bool useProxy) {
  HWND box = GetDlgItem(dialog, kProxyPasswordEdit);
  HWND save = GetDlgItem(dialog, kProxySavePasswordCheck);
  HWND unsave = GetDlgItem(dialog, kProxyUnsavePasswordButton);
  // With a stored password the box is locked and the Unsave button takes the place of the Save
  // check box. Otherwise the box can be edited and the check box shows whether the password is to
  // be saved.
  bool stored = working->GetPasswordState() == PasswordStored;
  bool byPassword = working->GetAuthOption() == AuthPassword;
  // This raises a change notice, so the caller must have the filling flag set.
  SetWindowTextA(box, working->GetSessionPassword());
  ShowWindow(save, stored ? SW_HIDE : SW_SHOW);
  CheckDlgButton(dialog, kProxySavePasswordCheck,
                 working->GetPasswordState() == PasswordToSave ? BST_CHECKED : BST_UNCHECKED);
  ShowWindow(unsave, stored ? SW_SHOW : SW_HIDE);
  // Three conditions have to hold for typing: the proxy is on, it logs in by password, and no
  // stored password is in the way.
  EnableWindow(box, useProxy && byPassword && !stored);
  EnableWindow(save, useProxy && byPassword);
  EnableWindow(unsave, useProxy && byPassword);
}

// Redraws the whole dialog from the scratch session. It runs at the start and after each action
// that changes several controls at once, so those handlers need only change the state and call it.
void FillProxyDialog(HWND dialog, _ProxyDialogState* state) {
  const SessionT* working = state->working;
  // Setting a box's text sends EN_CHANGE before the call returns. Without the flag each fill would
  // be taken for typing and written back into the session, cut to the size of the edit buffer.
  state->filling = true;
  CheckDlgButton(dialog, kProxyUseCheck, state->useProxy ? BST_CHECKED : BST_UNCHECKED);
  FillCopyList(dialog, state->manager);
  SetDlgItemTextA(dialog, kProxyServerEdit, working->GetServer());
  char port[16];
  FormatString(port, sizeof port, "%u", static_cast<unsigned>(working->GetPort()));
  SetDlgItemTextA(dialog, kProxyPortEdit, port);
  SetDlgItemTextA(dialog, kProxyUsernameEdit, working->GetUsername());
  HWND auth = GetDlgItem(dialog, kProxyAuthList);
  // Like the copy list, the items are added once and survive later fills.
  if (SendMessageA(auth, CB_GETCOUNT, 0, 0) == 0) {
    for (const char* item : kAuthItems) SendMessageA(auth, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
  }
  int method = working->GetAuthOption();
  // A value outside the three known methods leaves the selection alone, as it has no item.
  if (method >= AuthPassword && method <= AuthPublicKey) SendMessageA(auth, CB_SETCURSEL, static_cast<WPARAM>(method), 0);
  ShowPasswordControls(dialog, working, state->useProxy);
  // The password box and its buttons are missing here on purpose: ShowPasswordControls has already
  // set them by stricter conditions, which this loop would undo.
  for (int id : {kProxyCopyList, kProxyServerEdit, kProxyPortEdit, kProxyUsernameEdit, kProxyAuthList})
    EnableWindow(GetDlgItem(dialog, id), state->useProxy);
  state->filling = false;
}

void ReadBox(HWND dialog, int id, char* text, int size) { GetDlgItemTextA(dialog, id, text, size); }

// A port box that holds a port number (digits only, 1 to 65535).
bool ReadPort(HWND dialog, int* port) {
  char text[16];
  ReadBox(dialog, kProxyPortEdit, text, sizeof text);
  // The digit test comes first because strtol alone would take " 22", "+22" or "22x". Five digits
  // at most keep the value at 99999 or less. "00022" passes as 22, while "65536" gets through here
  // and fails the range test below.
  if (text[0] == '\0' || strspn(text, "0123456789") != strlen(text) || strlen(text) > 5) return false;
  long value = strtol(text, nullptr, 10);
  if (value < 1 || value > kHighestPort) return false;
  *port = static_cast<int>(value);
  return true;
}

// Each keystroke goes straight into the scratch session, so OK has nothing left to collect from
// the boxes. The password state is not changed here.
void OnProxyEdit(HWND dialog, _ProxyDialogState* state, int id) {
  char text[kFieldSize];
  switch (id) {
    case kProxyServerEdit:
      ReadBox(dialog, id, text, sizeof text);
      state->working->SetServer(text);
      break;
    case kProxyUsernameEdit:
      ReadBox(dialog, id, text, sizeof text);
      state->working->SetUsername(text);
      break;
    case kProxyPasswordEdit:
      ReadBox(dialog, id, text, sizeof text);
      state->working->SetPassword(text);
      // Wipes the stack copy; unlike memset, explicit_bzero is not dropped by the optimizer when
      // the buffer is about to go out of scope.
      explicit_bzero(text, sizeof text);
      break;
    case kProxyPortEdit: {
      int port;
      // Text that is not a valid port, such as an empty box halfway through an edit, leaves the
      // session's last port in place.
      if (ReadPort(dialog, &port)) state->working->SetPort(port);
      break;
    }
    default:
      break;
  }
}

// Forgets the stored password and puts the controls back into the state for typing a new one,
// without refilling the rest of the dialog.
void UnsaveProxyPassword(HWND dialog, _ProxyDialogState* state) {
  HWND box = GetDlgItem(dialog, kProxyPasswordEdit);
  HWND unsave = GetDlgItem(dialog, kProxyUnsavePasswordButton);
  HWND save = GetDlgItem(dialog, kProxySavePasswordCheck);
  // The box is enabled first because a disabled window cannot take the focus, and the focus moves
  // before the button is hidden so that it does not stay on an invisible control.
  EnableWindow(box, TRUE);
  if (GetFocus() == unsave) SetFocus(box);
  ShowWindow(unsave, SW_HIDE);
  EnableWindow(unsave, FALSE);
  ShowWindow(save, SW_SHOW);
  EnableWindow(save, TRUE);
  CheckDlgButton(dialog, kProxySavePasswordCheck, BST_UNCHECKED);
  // The flag keeps the clearing from passing through OnProxyEdit; the session's password and state
  // are set explicitly below.
  state->filling = true;
  SetWindowTextA(box, "");
  state->filling = false;
  state->working->SetPassword("");
  state->working->SetPasswordState(PasswordNotSaved);
}

// OK with the proxy on needs a server and a user name.
bool AcceptProxy(HWND dialog, const _ProxyDialogState* state) {
  // With the proxy off the fields do not matter, as EditProxy discards the scratch session.
  if (!state->useProxy) return true;
  if (state->working->GetServer()[0] == '\0') {
    ShowBalloonTip(GetDlgItem(dialog, kProxyServerEdit), "Server Hostname Required",
                   "You forgot to enter a server hostname.", TTI_ERROR, false);
    return false;
  }
  if (state->working->GetUsername()[0] == '\0') {
    ShowBalloonTip(GetDlgItem(dialog, kProxyUsernameEdit), "Username Required", "You forgot to enter a username.",
                   TTI_ERROR, false);
    return false;
  }
  return true;
}

INT_PTR ProxyDialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // Keeps the state pointer with the window for later messages, which do not bring it along.
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    auto* state = reinterpret_cast<_ProxyDialogState*>(lParam);
    FillProxyDialog(dialog, state);
    PlaceBelowOwnerCaption(dialog, MainWindowOf(state->manager));
    return TRUE;
  }
  auto* state = reinterpret_cast<_ProxyDialogState*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  // Messages can arrive before WM_INITDIALOG, when no state is attached yet; they get the default
  // handling.
  if (message != WM_COMMAND || !state) return FALSE;
  int id = LOWORD(wParam);
  WORD code = HIWORD(wParam);
  if (code == EN_CHANGE) {
    if (!state->filling) OnProxyEdit(dialog, state, id);
    return TRUE;
  }
  if (code == CBN_SELENDOK) {
    HWND list = GetDlgItem(dialog, id);
    int chosen = static_cast<int>(SendMessageA(list, CB_GETCURSEL, 0, 0));
    // Item 0 is the heading and -1 means no selection, so only larger indexes name a session.
    if (id == kProxyCopyList && chosen > 0) {
      auto* source = reinterpret_cast<const SessionT*>(SendMessageA(list, CB_GETITEMDATA, static_cast<WPARAM>(chosen), 0));
      if (source) CopyConnectionSettings(source, state->working);
      // Refilled even without a source, which also returns the list to its heading.
      FillProxyDialog(dialog, state);
    } else if (id == kProxyAuthList && chosen >= AuthPassword && chosen <= AuthPublicKey) {
      // The range test above makes the cast valid. The refill afterwards is needed because the
      // password controls depend on the method.
      state->working->SetAuthOption(static_cast<SessionAuthOption>(chosen));
      if (chosen == AuthPublicKey) EditPublicKey(state->working, dialog);
      FillProxyDialog(dialog, state);
    }
    return TRUE;
  }
  if (code != BN_CLICKED) return FALSE;
  switch (id) {
    case kProxyUseCheck:
      // The fields keep their values and only become enabled or disabled through the refill.
      state->useProxy = IsDlgButtonChecked(dialog, kProxyUseCheck) == BST_CHECKED;
      FillProxyDialog(dialog, state);
      return TRUE;
    case kProxySavePasswordCheck:
      // The box chooses between two states only; PasswordStored is left through the Unsave button,
      // and the check box is hidden meanwhile.
      state->working->SetPasswordState(IsDlgButtonChecked(dialog, kProxySavePasswordCheck) == BST_CHECKED
                                           ? PasswordToSave
                                           : PasswordNotSaved);
      return TRUE;
    case kProxyUnsavePasswordButton:
      UnsaveProxyPassword(dialog, state);
      return TRUE;
    case IDOK:
      // When a field is missing the dialog stays open, with the balloon pointing at the box to
      // fill in.
      if (AcceptProxy(dialog, state)) EndDialog(dialog, IDOK);
      return TRUE;
    case IDCANCEL:
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

// ---------------------------------------------------------------------------
// The file creation mask dialog.

struct _MaskDialogState {
  WorkflowContextT* manager;
  // Only read, to set up the boxes; the choice travels back through the two members below.
  const SessionT* session;
  uint32_t mask;
  bool custom;
};

void EnableMaskBoxes(HWND dialog, bool enable) {
  for (const _MaskBox& box : kMaskBoxes) EnableWindow(GetDlgItem(dialog, box.id), enable);
}

// The boxes themselves hold the mask while the dialog is open, and it is put together only at OK.
INT_PTR CreationMaskProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    auto* state = reinterpret_cast<_MaskDialogState*>(lParam);
    if (state->session->IsCustomMask()) {
      CheckDlgButton(dialog, kCustomMaskCheck, BST_CHECKED);
      uint32_t mask = state->session->GetCreationMask();
      for (const _MaskBox& box : kMaskBoxes)
        CheckDlgButton(dialog, box.id, mask & box.bit ? BST_CHECKED : BST_UNCHECKED);
    } else {
      // Without a custom mask the nine boxes start disabled and unticked, and the custom check box
      // turns them on.
      EnableMaskBoxes(dialog, false);
    }
    PlaceBelowOwnerCaption(dialog, MainWindowOf(state->manager));
    return TRUE;
  }
  auto* state = reinterpret_cast<_MaskDialogState*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  if (message != WM_COMMAND || !state || HIWORD(wParam) != BN_CLICKED) return FALSE;
  switch (LOWORD(wParam)) {
    case kCustomMaskCheck:
      EnableMaskBoxes(dialog, IsDlgButtonChecked(dialog, kCustomMaskCheck) == BST_CHECKED);
      return TRUE;
    case IDOK:
      state->mask = 0;
      for (const _MaskBox& box : kMaskBoxes) {
        // Each bit occurs once in the table, so adding works like a bitwise or: 0x100 + 0x080 +
        // 0x020 gives 0x1A0, which is 0640.
        if (IsDlgButtonChecked(dialog, box.id) == BST_CHECKED) state->mask += box.bit;
      }
      // Passed on beside the mask, since the boxes keep their ticks while disabled and the number
      // alone does not tell whether it applies.
      state->custom = IsDlgButtonChecked(dialog, kCustomMaskCheck) == BST_CHECKED;
      EndDialog(dialog, IDOK);
      return TRUE;
    case IDCANCEL:
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

// ---------------------------------------------------------------------------
// The remote mount point dialog.

struct _MountPointState {
  WorkflowContextT* manager;
  // Written directly at OK; cancelling leaves its directory as it was.
  SessionT* session;
};

INT_PTR MountPointProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    auto* state = reinterpret_cast<_MountPointState*>(lParam);
    CenterOverOwner(dialog, MainWindowOf(state->manager));
    HWND box = GetDlgItem(dialog, kMountPointEdit);
    SetWindowTextA(box, state->session->GetDirectory());
    // Selects the whole path, so typing replaces it.
    SendMessageA(box, EM_SETSEL, 0, -1);
    SetFocus(box);
    return FALSE;  // the focus is set
  }
  auto* state = reinterpret_cast<_MountPointState*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  if (message != WM_COMMAND || !state || HIWORD(wParam) != BN_CLICKED) return FALSE;
  switch (LOWORD(wParam)) {
    case IDOK: {
      // Longer input is cut to 260 characters. The path is stored as typed, and an empty box gives
      // an empty directory.
      char directory[kDirectorySize];
      GetDlgItemTextA(dialog, kMountPointEdit, directory, sizeof directory);
      state->session->SetDirectory(directory);
      EndDialog(dialog, IDOK);
      return TRUE;
    }
    case IDCANCEL:
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Copies what is needed to reach and log in to a server. The name, drive letter, directory and any
// proxy of the source are left out, so a copied drive does not bring its own proxy along.
void CopyConnectionSettings(const SessionT* source, SessionT* destination) {
  FATAL_UNLESS(source != nullptr && destination != nullptr);
  destination->SetServer(source->GetServer());
  destination->SetPort(source->GetPort());
  destination->SetUsername(source->GetUsername());
  destination->SetPassword(source->GetSessionPassword());
  destination->SetPasswordState(source->GetPasswordState());
  destination->SetAuthOption(source->GetAuthOption());
  destination->SetUseAgent(source->GetUseAgent());
  // The destination owns its key, so the old one is freed before it is replaced. The two sessions
  // must be different objects, or this would delete the key about to be copied.
  delete destination->GetPublicKey();
  PublicKeyT* key = nullptr;
  if (source->GetPublicKey()) {
    // A separate copy, because each session's key is freed on its own. A source without a key
    // leaves the destination with null.
    key = new PublicKeyT();
    key->CopyPublicKey(source->GetPublicKey());
  }
  destination->SetPublicKey(key);
}

// Edits a scratch copy and swaps it in at OK. Returns true whenever OK was pressed, even if
// nothing changed, and also when the proxy was switched off.
bool EditProxy(WorkflowContextT* manager, SessionT* session, HWND owner) {
  FATAL_UNLESS(session != nullptr);
  _ProxyDialogState state{manager, new SessionT(), session->GetProxy() != nullptr, false};
  if (state.useProxy) CopyConnectionSettings(session->GetProxy(), state.working);
  // The call returns only when the dialog has closed, so the state can live on this stack frame.
  INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCE(kProxyDialog), owner, ProxyDialogProcedure,
                                   reinterpret_cast<LPARAM>(&state));
  if (result != IDOK) {
    delete state.working;
    return false;
  }
  // Freed only now: the dialog may have listed this very proxy as a source to copy from.
  delete session->GetProxy();
  if (state.useProxy) {
    // Ownership passes to the session here; on the other paths the scratch session is deleted.
    session->SetProxy(state.working);
  } else {
    session->SetProxy(nullptr);
    delete state.working;
  }
  return true;
}

void EditCreationMask(WorkflowContextT* manager, SessionT* session, HWND owner) {
  FATAL_UNLESS(session != nullptr);
  _MaskDialogState state{manager, session, 0, false};
  DialogBoxParamA(nullptr, MAKEINTRESOURCE(kCreationMaskDialog), owner, CreationMaskProcedure,
                  reinterpret_cast<LPARAM>(&state));
  session->SetFileCreationMask(state.mask, state.custom);
}

// The dialog procedure stores the directory itself, so the result only says whether OK was
// pressed.
bool EditMountPoint(WorkflowContextT* manager, SessionT* session, HWND owner) {
  FATAL_UNLESS(session != nullptr);
  _MountPointState state{manager, session};
  return DialogBoxParamA(nullptr, MAKEINTRESOURCE(kMountPointDialog), owner, MountPointProcedure,
                         reinterpret_cast<LPARAM>(&state)) == IDOK;
}

bool ChangeDriveIcon(SessionT* session, HWND owner) {
  FATAL_UNLESS(session != nullptr);
  int index = 0;
  char16_t path[kIconPathSize] = {};
  const char16_t* current = session->GetIconpath(&index);
  // Copies at most 260 units; the array starts zeroed, so the last one always ends the string.
  // Without a current icon the path stays empty.
  for (int i = 0; current && current[i] && i < kIconPathSize - 1; ++i) path[i] = current[i];
  // The picker changes path and index in place, so they are local copies and a cancelled choice
  // leaves the session alone.
  if (!PickIconDlg(owner, path, kIconPathSize, &index)) return false;
  session->SetIconPath(path, index);
  return true;
}

bool GetDriveIconImage(const SessionT* session, char* image, size_t size) {
  FATAL_UNLESS(session != nullptr);
  int index = 0;
  const char16_t* icon = session->GetIconpath(&index);
  std::string found = GetFileIconImage(icon, index);
  // The test uses >= to leave room for the terminator: a 260-character path needs a size of 261. A
  // path that does not fit is refused, since a shortened one would name another file.
  if (found.empty() || found.size() >= size) return false;
  snprintf(image, size, "%s", found.c_str());
  return true;
}
