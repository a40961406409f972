// The manager's answers to the connection library's questions while a drive
// connects: the server's banner, the password, keyboard-interactive prompts
// and the password change. Each is a modal dialog run on the connecting
// thread; they fill the matching slots of a drive's UserInterfaceDelegateT.
#pragma once

#include <atomic>

#include "platform/ui/ui.h"

class SessionT;

// The windows the prompts hang off. The manager keeps one for all drives
// and passes it as the delegate's user data; it changes the handles on its
// UI thread while the prompts read them on the connecting thread, hence
// atomic.
struct _PromptWindows {
  std::atomic<HWND> mainWindow;     // the hidden main window: the owner when nothing else is open
  std::atomic<HWND> connectWindow;  // the connect window while it is open, else null
};

// The owner of a prompt: the connect window while it is open, else the main
// window.
HWND PromptOwner(const _PromptWindows* windows);

// Dialog templates and their controls.
enum : int {
  kPasswordDialog = 9,
  kKeyboardInteractiveDialog = 116,
  kBannerDialog = 117,
  kChangePasswordDialog = 118,
  kPasswordMessageId = 1066,
  kUsernameBoxId = 1009,
  kPasswordBoxId = 1010,
  kSavePasswordBoxId = 1011,
  kIgnoreBannerBoxId = 1011,
  kBannerTextId = 1048,
  kInteractiveMessageId = 1068,
  kInstructionTextId = 1043,
  kPromptTextId = 1044,
  kResponseBoxId = 1002,
  kChangeMessageId = 1067,
  kServerPromptTextId = 1049,
  kOldPasswordBoxId = 1005,
  kNewPasswordBoxId = 1002,
  kConfirmPasswordBoxId = 1050,
};

// Shows the server's banner; checking the ignore box turns the session's
// banners off.
void ShowBanner(void* context, const char* text, SessionT* session);
// Asks again for the password the server rejected; the user name may be
// edited too. On true both buffers and the save flag hold the answer.
bool AskPassword(void* context, const char* server, char* username, int usernameSize, char* password,
                 int passwordSize, bool* save);
// Asks one keyboard-interactive prompt, or only shows the request's name and
// instruction when there is no response buffer.
bool AskKeyboardInteractive(void* context, const char* username, const char* server, const char* name,
                            const char* instruction, const char* prompt, bool echo, char* response,
                            int responseSize);
// Asks for the old password and a new one typed twice; a mismatch keeps the
// dialog open. retry: the server rejected the previous new password.
bool AskNewPassword(void* context, const char* prompt, const char* server, const char* username,
                    char* oldPassword, char* newPassword, int size, bool retry);
