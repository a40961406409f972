// The small dialogs that edit one drive's options from the connect window:
// the proxy to connect through (dialog 129, on a working copy that the
// drive takes only on OK), the file creation mask (132), the remote mount
// point (119) and the drive's icon (the desktop's icon chooser). Each runs
// modally on the caller's thread, owned by the window given; the manager's
// hidden main window is what placement treats as "no real owner".
#pragma once

#include <cstddef>

#include "platform/ui/ui.h"

class WorkflowContextT;
class SessionT;

enum : int {
  kMountPointDialog = 119,
  kProxyDialog = 129,
  kCreationMaskDialog = 132,
};

// Controls of dialog 129.
enum : int {
  kProxyUseCheck = 1046,
  kProxyCopyList = 1052,
  kProxyServerEdit = 1006,
  kProxyPortEdit = 1008,
  kProxyUsernameEdit = 1009,
  kProxyPasswordEdit = 1010,
  kProxySavePasswordCheck = 1011,
  kProxyUnsavePasswordButton = 1012,
  kProxyAuthList = 1054,
};

// Controls of dialogs 132 and 119.
enum : int {
  kCustomMaskCheck = 1013,
  kMountPointEdit = 1051,
};

// One permission box of dialog 132 and the mask bit it stands for.
struct _MaskBox {
  int id;
  unsigned bit;
};
extern const _MaskBox kMaskBoxes[9];

// Copies server, port, user name, password, password state, authentication
// method, agent use and key (a copy of its own, or none) from source to
// destination; the destination's old key is destroyed.
void CopyConnectionSettings(const SessionT* source, SessionT* destination);

// Dialog 129 for the session's proxy; true when the user pressed OK (the
// session then has the working copy as its proxy, or none when the proxy
// was switched off).
bool EditProxy(WorkflowContextT* manager, SessionT* session, HWND owner);
// Dialog 132; always stores a mask and a custom flag in the session (not
// custom, mask 0, when the dialog was closed without OK).
void EditCreationMask(WorkflowContextT* manager, SessionT* session, HWND owner);
// Dialog 119; true when the user pressed OK (the directory is then stored
// exactly as typed).
bool EditMountPoint(WorkflowContextT* manager, SessionT* session, HWND owner);
// The icon chooser for the session's icon; true when the user picked one
// (the session then holds its path and index).
bool ChangeDriveIcon(SessionT* session, HWND owner);
// The image of the session's icon, the icon its icon path holds at its
// icon index (an image file's path, a theme icon's name or a stock icon's,
// in UTF-8, as menus and image lists take it); false when the session has
// no icon, its path holds no such icon, or the image's name does not fit.
bool GetDriveIconImage(const SessionT* session, char* image, size_t size);
