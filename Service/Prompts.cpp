// The connect prompts: banner, password, keyboard-interactive and password
// change dialogs, each modal on the connecting thread.
#include "Service/Prompts.h"


#include <cstring>
#include <string>

#include "common/Fatal.h"
#include "common/SecretBuffer.h"
#include "common/Strings.h"
#include "connection/Session.h"
#include "connection/UserInterfaceDelegate.h"
#include "Service/ConnectTexts.h"
#include "Service/WindowPlacement.h"

namespace {

enum { kWhoSize = 81, kPromptTextSize = 257 };

const _PromptWindows* WindowsOf(void* context) {
  FATAL_UNLESS(context != nullptr);
  return static_cast<const _PromptWindows*>(context);
}

// A text naming who is asked: "user@server" (at most 80 characters) put into
// the format's one %s, the whole at most 256 characters.
void FormatWithWho(char (&text)[kPromptTextSize], const char* format, const char* username, const char* server) {
  char who[kWhoSize];
  FormatString(who, sizeof who, "%s@%s", username, server);
  FormatString(text, sizeof text, format, who);
}

void SetCaptionWithWho(HWND dialog, const char* format, const char* username, const char* server) {
  char text[kPromptTextSize];
  FormatWithWho(text, format, username, server);
  SetWindowTextA(dialog, text);
}

void SetItemWithWho(HWND dialog, int id, const char* format, const char* username, const char* server) {
  char text[kPromptTextSize];
  FormatWithWho(text, format, username, server);
  SetDlgItemTextA(dialog, id, text);
}

// ---------------------------------------------------------------------------
// The banner.

struct _BannerPrompt {
  const char* text;
  SessionT* session;
};

// Lone line feeds become carriage return + line feed, so Unix line ends show
// as separate lines in the edit box.
std::string WithWindowsLineEnds(const char* text) {
  std::string converted;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at == '\n' && (at == text || at[-1] != '\r')) converted += '\r';
    converted += *at;
  }
  return converted;
}

void InitializePrompt(HWND dialog, _BannerPrompt* banner) {
  SetDlgItemTextA(dialog, kBannerTextId, WithWindowsLineEnds(banner->text).c_str());
  SetFocus(GetDlgItem(dialog, IDOK));
}

// OK and Esc alike keep the user's choice of seeing this server's banners.
void CancelPrompt(HWND dialog, _BannerPrompt* banner) {
  banner->session->SetShowBanner(IsDlgButtonChecked(dialog, kIgnoreBannerBoxId) != BST_CHECKED);
}

bool ConfirmPrompt(HWND dialog, _BannerPrompt* banner) {
  CancelPrompt(dialog, banner);
  return true;
}

// ---------------------------------------------------------------------------
// The password.

struct _PasswordPrompt {
  const char* server;
  char* username;
  int usernameSize;
  char* password;
  int passwordSize;
  bool* save;
};

void InitializePrompt(HWND dialog, _PasswordPrompt* prompt) {
  SetCaptionWithWho(dialog, "Password Required for '%s'", prompt->username, prompt->server);
  // The library asks before it has sent anything when no password is
  // stored: only a password in the buffer was tried and turned down.
  SetItemWithWho(dialog, kPasswordMessageId,
                 prompt->password[0] != '\0' ? "The server didn't accept the password you entered for '%s'.\r\n\r\n"
                                               "Please try entering your password again."
                                             : "The server asks for the password of '%s'.\r\n\r\n"
                                               "Please enter your password.",
                 prompt->username, prompt->server);
  SetDlgItemTextA(dialog, kUsernameBoxId, prompt->username);
  CheckDlgButton(dialog, kSavePasswordBoxId, *prompt->save ? BST_CHECKED : BST_UNCHECKED);
  // A password already in the buffer is one the server turned down.
  HWND passwordBox = GetDlgItem(dialog, kPasswordBoxId);
  if (prompt->password[0] != '\0') {
    ShowBalloonTip(passwordBox, "Incorrect Password",
                   "The password you provided wasn't accepted by the server. Check it and try again.", TTI_ERROR,
                   true);
  } else {
    ShowBalloonTip(passwordBox, "Password Required", "The server requires a proper password to continue.", TTI_INFO,
                   true);
  }
}

bool ConfirmPrompt(HWND dialog, _PasswordPrompt* prompt) {
  GetDlgItemTextA(dialog, kUsernameBoxId, prompt->username, prompt->usernameSize);
  GetDlgItemTextA(dialog, kPasswordBoxId, prompt->password, prompt->passwordSize);
  *prompt->save = IsDlgButtonChecked(dialog, kSavePasswordBoxId) == BST_CHECKED;
  return true;
}

// ---------------------------------------------------------------------------
// Keyboard-interactive.

struct _InteractivePrompt {
  const char* username;
  const char* server;
  const char* name;
  const char* instruction;
  const char* prompt;
  bool echo;
  char* response;
  int responseSize;
};

void InitializePrompt(HWND dialog, _InteractivePrompt* prompt) {
  SetItemWithWho(dialog, kInteractiveMessageId, "Authentication prompt for '%s'.", prompt->username,
                 prompt->server);
  if (prompt->name != nullptr && prompt->name[0] != '\0') SetWindowTextA(dialog, prompt->name);
  SetDlgItemTextA(dialog, kInstructionTextId, prompt->instruction != nullptr ? prompt->instruction : "");
  SetDlgItemTextA(dialog, kPromptTextId, prompt->prompt != nullptr ? prompt->prompt : "");
  HWND responseBox = GetDlgItem(dialog, kResponseBoxId);
  if (prompt->response != nullptr) {
    if (prompt->echo) SendMessageA(responseBox, EM_SETPASSWORDCHAR, 0, 0);
    SetFocus(responseBox);
  } else {
    // Only a name and an instruction to show: there is nothing to answer.
    ShowWindow(responseBox, SW_HIDE);
    EnableWindow(responseBox, FALSE);
  }
}

bool ConfirmPrompt(HWND dialog, _InteractivePrompt* prompt) {
  if (prompt->response != nullptr) GetDlgItemTextA(dialog, kResponseBoxId, prompt->response, prompt->responseSize);
  return true;
}

// ---------------------------------------------------------------------------
// The password change.

struct _ChangePrompt {
  const _PromptWindows* windows;
  const char* prompt;
  const char* server;
  const char* username;
  char* oldPassword;
  char* newPassword;
  int size;
  bool retry;
};

void InitializePrompt(HWND dialog, _ChangePrompt* change) {
  SetCaptionWithWho(dialog, "Change Password for '%s'", change->username, change->server);
  SetItemWithWho(dialog, kChangeMessageId,
                 "The server has indicated that your old password for '%s' has expired and that you need to "
                 "change it in order to continue.",
                 change->username, change->server);
  SetDlgItemTextA(dialog, kServerPromptTextId, change->prompt);
  SetDlgItemTextA(dialog, kUsernameBoxId, change->username);
  HWND oldBox = GetDlgItem(dialog, kOldPasswordBoxId);
  if (change->retry) {
    ShowBalloonTip(oldBox, "New Password Not Accepted",
                   "The new password you entered the last time was rejected by the server. It may have been the "
                   "same as your old password, too short, too long, or too simple.",
                   TTI_ERROR, true);
  }
  SetFocus(oldBox);
}

// Takes the new password from both boxes; on a mismatch empties them and
// says so, leaving the dialog open.
bool ConfirmPrompt(HWND dialog, _ChangePrompt* change) {
  SecretBufferT typed(static_cast<size_t>(change->size)), confirmed(static_cast<size_t>(change->size));
  GetDlgItemTextA(dialog, kNewPasswordBoxId, typed.Get(), change->size);
  GetDlgItemTextA(dialog, kConfirmPasswordBoxId, confirmed.Get(), change->size);
  bool same = strcmp(typed.Get(), confirmed.Get()) == 0;
  if (same) {
    GetDlgItemTextA(dialog, kOldPasswordBoxId, change->oldPassword, change->size);
    CopyString(change->newPassword, typed.Get(), change->size);
    // The connect window's password box stores what it is given in the
    // selected session, so the next connect uses the new password.
    if (HWND connectWindow = change->windows->connectWindow.load()) {
      SetDlgItemTextA(connectWindow, kPasswordControl, change->newPassword);
    }
  } else {
    SetDlgItemTextA(dialog, kNewPasswordBoxId, "");
    SetDlgItemTextA(dialog, kConfirmPasswordBoxId, "");
    HWND newBox = GetDlgItem(dialog, kNewPasswordBoxId);
    SetFocus(newBox);
    ShowBalloonTip(newBox, "New Password Doesn't Match Itself",
                   "Please make sure that you typed the same new password in both boxes by retyping your new "
                   "password.",
                   TTI_WARNING, true);
  }
  return same;
}

void CancelPrompt(HWND, void*) {}

// ---------------------------------------------------------------------------

// The windows of the prompt being run on this thread.
thread_local const _PromptWindows* tPromptWindows = nullptr;

// The one dialog procedure of the prompts: the record rides in the dialog's
// user data; OK ends the dialog once the record's answers are taken, Cancel
// (or Esc) ends it at once.
template <typename Record>
INT_PTR PromptProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    CenterOverOwner(dialog, tPromptWindows->mainWindow);
    InitializePrompt(dialog, reinterpret_cast<Record*>(lParam));
    return FALSE;
  }
  if (message != WM_COMMAND) return FALSE;
  auto* record = reinterpret_cast<Record*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  if (LOWORD(wParam) == IDOK) {
    if (ConfirmPrompt(dialog, record)) EndDialog(dialog, IDOK);
  } else if (LOWORD(wParam) == IDCANCEL) {
    CancelPrompt(dialog, record);
    EndDialog(dialog, IDCANCEL);
  }
  return TRUE;
}

// Runs the prompt modally, owned by the connect window while it is open.
template <typename Record>
bool RunPrompt(void* context, int dialogId, Record* record) {
  const _PromptWindows* windows = WindowsOf(context);
  tPromptWindows = windows;
  return DialogBoxParamA(nullptr, MAKEINTRESOURCE(dialogId), PromptOwner(windows), PromptProcedure<Record>,
                         reinterpret_cast<LPARAM>(record)) == IDOK;
}

}  // namespace

HWND PromptOwner(const _PromptWindows* windows) {
  HWND connectWindow = windows->connectWindow.load();
  return connectWindow != nullptr ? connectWindow : windows->mainWindow.load();
}

void ShowBanner(void* context, const char* text, SessionT* session) {
  FATAL_UNLESS(text != nullptr && session != nullptr);
  _BannerPrompt banner{text, session};
  RunPrompt(context, kBannerDialog, &banner);
}

bool AskPassword(void* context, const char* server, char* username, int usernameSize, char* password,
                 int passwordSize, bool* save) {
  FATAL_UNLESS(server != nullptr && username != nullptr && password != nullptr && save != nullptr);
  FATAL_UNLESS(usernameSize > 0 && passwordSize > 0);
  _PasswordPrompt prompt{server, username, usernameSize, password, passwordSize, save};
  return RunPrompt(context, kPasswordDialog, &prompt);
}

bool AskKeyboardInteractive(void* context, const char* username, const char* server, const char* name,
                            const char* instruction, const char* prompt, bool echo, char* response,
                            int responseSize) {
  FATAL_UNLESS(username != nullptr && server != nullptr);
  FATAL_UNLESS(response == nullptr || responseSize > 0);
  _InteractivePrompt record{username, server, name, instruction, prompt, echo, response, responseSize};
  return RunPrompt(context, kKeyboardInteractiveDialog, &record);
}

bool AskNewPassword(void* context, const char* prompt, const char* server, const char* username,
                    char* oldPassword, char* newPassword, int size, bool retry) {
  FATAL_UNLESS(prompt != nullptr && server != nullptr && username != nullptr);
  FATAL_UNLESS(oldPassword != nullptr && newPassword != nullptr && size > 0);
  _ChangePrompt change{WindowsOf(context), prompt, server, username, oldPassword, newPassword, size, retry};
  return RunPrompt(context, kChangePasswordDialog, &change);
}

// The prompts fill the delegate's slots as they are.
static_assert(sizeof(UserInterfaceDelegateT{nullptr, ShowBanner, nullptr, AskPassword, AskKeyboardInteractive, nullptr,
                                             AskNewPassword}) > 0);
