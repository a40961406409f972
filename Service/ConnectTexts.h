// The texts a connection shows: the message for each connect error code,
// with the connect-window control it points at, and the text of each
// connection stage. The manager and the command-line tools share them.
#pragma once

// Connect-window controls that connection errors point at.
enum : int {
  kDriveNameControl = 1002,
  kServerControl = 1006,
  kUsernameControl = 1009,
  kPasswordControl = 1010,
  kDriveLetterControl = 1015,
  kConnectButton = 1020,
  kAuthenticationControl = 1054,
  kProxyControl = 1047,
  kDirectoryControl = 1052,
};

struct _ConnectErrorMessage {
  const char* title;
  const char* text;
  int control;  // the connect-window control the message points at
};

// The title, text and control for a connect error code (any code without
// its own row gets the generic "Connection Failed").
_ConnectErrorMessage GetConnectErrorMessage(int code);
// The text of a progress stage; empty for stages outside 0..17.
const char* GetProgressStageText(int stage);

