// The connect window: the drive list, the form of the selected drive, and
// the list's label editing, drag reordering and context menu.
#include "Service/ConnectWindow.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Service/ConnectCommands.h"
#include "Service/DriveOptionDialogs.h"
#include "Service/KeyDialogs.h"
#include "Service/Preferences.h"
#include "Service/ShellIcons.h"
#include "Service/WindowPlacement.h"
#include "Service/Workflow.h"
#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Strings.h"
#include "connection/Session.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/listview.h"
#include "platform/ui/shell.h"

namespace {

// The compiler joins adjacent literals, so QUILLMERE_VERSION has to be a string literal and not a
// number.
const char kCaption[] = "Quillmere Manager v" QUILLMERE_VERSION;
// An item's position is used as its SessionAuthOption value: OnListChosen casts the index to the
// enum and ShowEditableView selects by it. Reordering these without the enum would store the wrong
// login method.
const char* const kAuthenticationItems[] = {
    "Use a password to log in",
    "Use keyboard-interactive to log in",
    "Use a public key to log in...",
};
const WORD kConnectWindowIcon = 113;  // the program's icon
// These two texts serve twice, as the first two items of the directory list and as the read-only
// text of a connected drive. They stand for the directories "." and "/".
const char kHomeDirectoryItem[] = "Show only my home directory";
const char kWholeServerItem[] = "Show the entire server";

enum {
  kTextLimit = 256,         // names, servers, users and passwords
  kTextSize = kTextLimit + 1,
  // The longest item is "Show only " (10 characters), 260 characters of directory, "..." and the
  // terminator: 274 bytes, which fit in the 293 here.
  kDirectoryItemSize = 261 + 32,
  // The index of the list's third item, which opens a dialog instead of setting a fixed directory.
  kDirectoryCustom = 2,
  kImageSize = 4 * 261,     // an image's name: an icon path in UTF-8
};

// Loads the handle anew at each call. It is null while no connect window is open, so code that has
// run a dialog or a command should ask again and not rely on an earlier copy.
HWND Window(WorkflowContextT* context) { return context->connectWindow.load(); }
HWND Item(WorkflowContextT* context, int id) { return GetDlgItem(Window(context), id); }

// Hidden controls are disabled too.
void ShowControl(HWND window, int id, bool visible) {
  HWND control = GetDlgItem(window, id);
  ShowWindow(control, visible ? SW_SHOW : SW_HIDE);
  // Showing a control also enables it. Code that wants one visible but greyed must disable it
  // after this call, as ShowEditableView does.
  EnableWindow(control, visible);
}

// True as soon as a drive object exists, mounted or not. Deleting and the context menu go by this
// test, while the form's layout goes by IsConnected.
bool HasDrive(WorkflowContextT* context, SessionT* session) {
  return FindDriveBySession(context->driveTable, session) != nullptr;
}

bool IsConnected(WorkflowContextT* context, SessionT* session) {
  Drive* drive = FindDriveBySession(context->driveTable, session);
  return drive && IsMounted(drive);
}

// List items are one ahead of the session list, because item 0 is the template for a new drive:
// item 3 is SessionAt(2). The result can be null, for instance for item 0 after a successful
// connection has handed the template to the session list.
SessionT* SessionOfItem(WorkflowContextT* context, int item) {
  return item == 0 ? context->templateSession : context->sessions.SessionAt(item - 1);
}

void SetListItemState(HWND list, int item, UINT state, UINT mask) {
  // The message reads only state and stateMask from the structure, and bits outside the mask keep
  // their values.
  LVITEMA change{};
  change.state = state;
  change.stateMask = mask;
  SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&change));
}

// The list stores no text of its own, so a redraw is enough to make it ask for a changed name.
void RedrawItem(WorkflowContextT* context, int item) {
  SendMessageA(Item(context, kDriveListId), LVM_REDRAWITEMS, static_cast<WPARAM>(item), item);
}

// The item's text, asked by the list whenever it shows it.
void ItemText(WorkflowContextT* context, int item, char* text, int size) {
  SessionT* session = SessionOfItem(context, item);
  // A buffer with room for at least one character is always terminated. With no room, nothing is
  // written.
  if (!session || size <= 0) {
    if (size > 0) text[0] = '\0';
    return;
  }
  const char* name = session->GetName();
  if (name[0] == '\0') name = item == 0 ? "New Drive..." : "(untitled)";
  Drive* drive = FindDriveBySession(context->driveTable, session);
  // A mounted drive named Music on E shows as "(E:) Music". A name too long for the list's buffer
  // is cut, and the result is still terminated.
  if (drive && IsMounted(drive))
    snprintf(text, static_cast<size_t>(size), "(%c:) %s", DriveLetter(drive), name);
  else
    snprintf(text, static_cast<size_t>(size), "%s", name);
}

// Changing the selection makes the list send LVN_ITEMCHANGED before this returns. Callers that set
// selectedIndex first keep that handler from refreshing the form a second time.
void SelectListItem(HWND list, int item) {
  SetListItemState(list, item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  SendMessageA(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(item), FALSE);
}

// Rebuilds the three items from what the session holds, so it can also be called after a dialog to
// show the outcome.
void FillDirectoryList(WorkflowContextT* context, SessionT* session) {
  HWND list = Item(context, kDirectoryList);
  SendMessageA(list, CB_RESETCONTENT, 0, 0);
  SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kHomeDirectoryItem));
  SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kWholeServerItem));
  const char* directory = session->GetDirectory();
  bool home = strcmp(directory, ".") == 0;
  bool root = strcmp(directory, "/") == 0;
  char custom[kDirectoryItemSize];
  // For the directory "/srv/data" the third item reads "Show only /srv/data...". For the two fixed
  // choices it is a general invitation. The precision in the format keeps a long path within the
  // buffer.
  if (home || root)
    CopyString(custom, "Show only a custom directory...", sizeof custom);
  else
    FormatString(custom, sizeof custom, "Show only %.260s...", directory);
  SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(custom));
  // Setting the selection from code sends no notification, so OnListChosen doesn't run and the
  // session isn't written back.
  SendMessageA(list, CB_SETCURSEL, home ? 0 : root ? 1 : kDirectoryCustom, 0);
}

// The result may point into the session's own string, so use it before the directory changes.
const char* DirectoryText(SessionT* session) {
  const char* directory = session->GetDirectory();
  if (strcmp(directory, ".") == 0) return kHomeDirectoryItem;
  if (strcmp(directory, "/") == 0) return kWholeServerItem;
  return directory;
}

// The middle state means that the drive is marked for reconnecting but the program isn't set to
// start at logon, so the mark alone has no effect yet.
UINT ReconnectCheckState(SessionT* session) {
  if (!session->GetReconnectOnLogin()) return BST_UNCHECKED;
  return LaunchAtLogonInEffect() ? BST_CHECKED : BST_INDETERMINATE;
}

// Writes to static texts, which send no change notifications, so no comparison like the one in
// FillEdit is needed.
void ShowConnectedView(WorkflowContextT* context, SessionT* session) {
  HWND window = Window(context);
  char text[kTextSize];
  SetDlgItemTextA(window, kDriveNameText, session->GetName());
  SetDlgItemTextA(window, kServerText, session->GetServer());
  FormatString(text, sizeof text, "%u", static_cast<unsigned>(session->GetPort()));
  SetDlgItemTextA(window, kPortText, text);
  SetDlgItemTextA(window, kUsernameText, session->GetUsername());
  SetDlgItemTextA(window, kDirectoryText, DirectoryText(session));
  FormatString(text, sizeof text, "%c:", session->GetDriveLetter());
  SetDlgItemTextA(window, kDriveLetterText, text);
}

// Fills an edit only when its text differs, so that showing a session
// does not write its own values back through the edit's change handler.
void FillEdit(HWND window, int id, const char* text) {
  // Holds 265 bytes, a little more than the 257 of a full edit, so a text at the limit is compared
  // whole and not cut.
  char shown[kTextSize + 8];
  GetDlgItemTextA(window, id, shown, sizeof shown);
  if (strcmp(shown, text) != 0) SetDlgItemTextA(window, id, text);
}

// Expects RefreshForm to have shown and enabled the edit controls already. From there it only
// narrows down what the session's password state and login method don't allow.
void ShowEditableView(WorkflowContextT* context, SessionT* session) {
  HWND window = Window(context);
  char port[16];
  FillEdit(window, kDriveNameEdit, session->GetName());
  FillEdit(window, kServerEdit, session->GetServer());
  FormatString(port, sizeof port, "%u", static_cast<unsigned>(session->GetPort()));
  FillEdit(window, kPortEdit, port);
  CheckDlgButton(window, kReconnectCheck, ReconnectCheckState(session));
  // The reconnect box is usable only for a drive that is to be saved. The handler of
  // kSaveDriveCheck keeps the same rule when the user changes that box.
  EnableWindow(GetDlgItem(window, kReconnectCheck), session->GetSaveState());
  FillEdit(window, kUsernameEdit, session->GetUsername());

  // A stored password locks the edit and offers the button that forgets it. In the other states
  // the edit is open and the save box takes the button's place, checked only for PasswordToSave.
  SessionPasswordState state = session->GetPasswordState();
  bool stored = state == PasswordStored;
  FillEdit(window, kPasswordEdit, session->GetSessionPassword());
  EnableWindow(GetDlgItem(window, kPasswordEdit), !stored);
  ShowControl(window, kSavePasswordCheck, !stored);
  CheckDlgButton(window, kSavePasswordCheck, state == PasswordToSave ? BST_CHECKED : BST_UNCHECKED);
  ShowControl(window, kUnsavePasswordButton, stored);
  // Other login methods grey all three password controls but leave them in view. This has to
  // follow the ShowControl calls above, which would enable them again.
  if (session->GetAuthOption() != AuthPassword) {
    EnableWindow(GetDlgItem(window, kPasswordEdit), FALSE);
    EnableWindow(GetDlgItem(window, kSavePasswordCheck), FALSE);
    EnableWindow(GetDlgItem(window, kUnsavePasswordButton), FALSE);
  }

  HWND authentication = GetDlgItem(window, kAuthenticationList);
  // Filled once per window, on the first refresh. Later calls find the items there and only move
  // the selection.
  if (SendMessageA(authentication, CB_GETCOUNT, 0, 0) == 0) {
    for (const char* item : kAuthenticationItems)
      SendMessageA(authentication, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
  }
  int method = session->GetAuthOption();
  // A method outside the range leaves the current selection as it is.
  if (method >= AuthPassword && method <= AuthPublicKey) SendMessageA(authentication, CB_SETCURSEL, method, 0);
  FillDirectoryList(context, session);
  // Can change the session as well as the list: if its drive letter is in use, another one is
  // chosen.
  FillDriveLetterList(context, session);
}

LRESULT OnListNotify(WorkflowContextT* context, NMHDR* header);
void OnCommand(WorkflowContextT* context, WORD id, WORD code);
void OnDragMouse(WorkflowContextT* context, UINT message, POINT point);

// The context arrives as the parameter of WM_INITDIALOG and is kept in the window's user data,
// from where later messages fetch it. A result of 0 leaves a message to the default dialog
// handling.
INT_PTR ConnectWindowProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* context = reinterpret_cast<WorkflowContextT*>(lParam);
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    // Has to happen during creation: the helpers find the controls through this handle, and the
    // test below drops messages from a window that isn't registered here.
    context->SetConnectWindow(dialog);
    SetClassLongPtrA(dialog, GCLP_HICON,
                     reinterpret_cast<LONG_PTR>(LoadIconA(context->instance, MAKEINTRESOURCE(kConnectWindowIcon))));
    SendDlgItemMessageA(dialog, kDriveListId, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_SNAPTOGRID, LVS_EX_SNAPTOGRID);
    // The four limits match kTextSize, so a full edit of 256 characters and its terminator fit the
    // buffer in OnEditChanged.
    SendDlgItemMessageA(dialog, kDriveNameEdit, EM_LIMITTEXT, kTextLimit, 0);
    SendDlgItemMessageA(dialog, kServerEdit, EM_LIMITTEXT, kTextLimit, 0);
    SendDlgItemMessageA(dialog, kUsernameEdit, EM_LIMITTEXT, kTextLimit, 0);
    SendDlgItemMessageA(dialog, kPasswordEdit, EM_LIMITTEXT, kTextLimit, 0);
    RECT client{};
    // A client rectangle starts at 0,0, so right and bottom are the width and height that the
    // placement needs.
    GetClientRect(dialog, &client);
    POINT at = PlaceNearTray(client.right, client.bottom);
    SetWindowPos(dialog, HWND_TOP, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    SetFocus(GetDlgItem(dialog, kServerEdit));
    SetWindowTextA(dialog, kCaption);
    ShowWindow(dialog, SW_SHOW);
    // Returning 0 tells the dialog manager not to set its own default focus over the one chosen
    // above.
    return 0;
  }
  auto* context = reinterpret_cast<WorkflowContextT*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  // Messages that come before WM_INITDIALOG find no context yet and stop here too.
  if (!context || context->connectWindow.load() != dialog) return 0;
  switch (message) {
    case WM_CLOSE:
      CloseProgress(context);
      CloseConnectWindow(context);
      return 1;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      if (!header || header->idFrom != kDriveListId) return 0;
      return OnListNotify(context, header);
    }
    case WM_COMMAND:
      OnCommand(context, LOWORD(wParam), HIWORD(wParam));
      return 1;
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
      if (context->dragging) OnDragMouse(context, message, PointOfLParam(lParam));
      return 1;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Field edits.

void OnEditChanged(WorkflowContextT* context, SessionT* session, WORD id) {
  char text[kTextSize];
  GetDlgItemTextA(Window(context), id, text, sizeof text);
  switch (id) {
    case kDriveNameEdit:
      session->SetName(text);
      // The list shows the name through ItemText, so typing in the edit updates the item letter by
      // letter.
      RedrawItem(context, context->selectedIndex);
      return;
    case kServerEdit:
      session->SetServer(text);
      return;
    case kUsernameEdit:
      session->SetUsername(text);
      return;
    case kPasswordEdit:
      session->SetPassword(text);
      return;
    case kPortEdit: {
      // The box's number, as far as it goes; 22 when it holds none.
      char* end = nullptr;
      // The end pointer stays at the start when no digit was read: an empty box or "ssh" gives 22,
      // while "2222x" gives 2222.
      unsigned long port = strtoul(text, &end, 10);
      session->SetPort(end == text ? 22 : static_cast<int>(port));
      return;
    }
    default:
      return;
  }
}

void OnUnsavePassword(WorkflowContextT* context, SessionT* session) {
  HWND window = Window(context);
  HWND button = GetDlgItem(window, kUnsavePasswordButton);
  HWND password = GetDlgItem(window, kPasswordEdit);
  bool hadFocus = GetFocus() == button;
  // The edit must be enabled before it can take the focus, and the focus must leave the button
  // before the button is hidden and disabled. Otherwise keyboard input would be left without a
  // target.
  EnableWindow(password, TRUE);
  if (hadFocus) SetFocus(password);
  ShowControl(window, kUnsavePasswordButton, false);
  ShowControl(window, kSavePasswordCheck, true);
  CheckDlgButton(window, kSavePasswordCheck, BST_UNCHECKED);
  SetDlgItemTextA(window, kPasswordEdit, "");
  session->SetPassword("");
  // With the save box shown and unchecked, this is the same picture ShowEditableView draws for
  // PasswordNotSaved, so a later refresh changes nothing.
  session->SetPasswordState(PasswordNotSaved);
}

void OnListChosen(WorkflowContextT* context, SessionT* session, WORD id) {
  HWND window = Window(context);
  int chosen = static_cast<int>(SendDlgItemMessageA(window, id, CB_GETCURSEL, 0, 0));
  // CB_GETCURSEL gives -1 when no item is selected.
  if (chosen < 0) return;
  switch (id) {
    case kAuthenticationList:
      // The method is set before the key dialog opens. The refresh below then reads the session
      // again and shows whatever the dialog left in it.
      if (chosen == AuthPublicKey) {
        session->SetAuthOption(AuthPublicKey);
        EditPublicKey(session, window);
      } else {
        session->SetAuthOption(static_cast<SessionAuthOption>(chosen));
      }
      RefreshForm(context);
      return;
    case kDirectoryList:
      if (chosen == 0) session->SetDirectory(".");
      if (chosen == 1) session->SetDirectory("/");
      if (chosen == kDirectoryCustom) EditMountPoint(context, session, window);
      // After the dialog the third item may need a new text. If the directory is unchanged, this
      // moves the selection back from the custom item to the one that applies.
      FillDirectoryList(context, session);
      return;
    case kDriveLetterList: {
      // CB_GETLBTEXT takes no buffer size, so the buffer has to be large enough beforehand.
      // FillDriveLetterList adds only items like "E:", which need 3 bytes.
      char item[8] = "";
      SendDlgItemMessageA(window, id, CB_GETLBTEXT, static_cast<WPARAM>(chosen), reinterpret_cast<LPARAM>(item));
      session->SetDriveLetter(item[0]);
      return;
    }
    default:
      return;
  }
}

void StartLabelEdit(WorkflowContextT* context) {
  SendMessageA(Item(context, kDriveListId), LVM_EDITLABELA, static_cast<WPARAM>(context->selectedIndex), 0);
}

// The drive option dialogs, owned by the window; the list and the form show
// what they changed.
void RunOptionDialog(WorkflowContextT* context, int command) {
  SessionT* session = SelectedSession(context);
  HWND window = Window(context);
  if (!session) return;
  switch (command) {
    case kProxyButton:
      EditProxy(context, session, window);
      break;
    case IDM_CHANGE_ICON:
      ChangeDriveIcon(session, window);
      break;
    case IDM_CREATION_MASK:
      EditCreationMask(context, session, window);
      break;
    default:
      return;
  }
  // Asks for the window again, since it may have been closed while the dialog was up. Refilling
  // the list clears its selection, and RefreshForm sets it again, so the order matters.
  if (Window(context)) {
    FillDriveList(context);
    RefreshForm(context);
  }
}

// Takes notifications from controls and commands from the context menu alike. The edits and lists
// are dealt with first because their notification codes differ from a click.
void OnCommand(WorkflowContextT* context, WORD id, WORD code) {
  SessionT* session = SelectedSession(context);
  switch (id) {
    case kDriveNameEdit:
    case kServerEdit:
    case kUsernameEdit:
    case kPasswordEdit:
    case kPortEdit:
      // Other edit notifications, such as focus changes, are dropped. EN_CHANGE also comes when
      // code sets the text, not only when the user types.
      if (code == EN_CHANGE && session) OnEditChanged(context, session, id);
      return;
    case kAuthenticationList:
    case kDirectoryList:
    case kDriveLetterList:
      if (code == CBN_SELENDOK && session) OnListChosen(context, session, id);
      return;
    default:
      break;
  }
  // BN_CLICKED is 0, the same code that menu commands carry, so both get past this test.
  if (code != BN_CLICKED) return;
  switch (id) {
    case kSavePasswordCheck:
      if (session)
        session->SetPasswordState(IsDlgButtonChecked(Window(context), id) == BST_CHECKED ? PasswordToSave
                                                                                         : PasswordNotSaved);
      return;
    case kUnsavePasswordButton:
      if (session) OnUnsavePassword(context, session);
      return;
    case kSaveDriveCheck:
      // Only the template has this choice. The reconnect box follows it at once, without a full
      // refresh.
      if (session && context->selectedIndex == 0) {
        bool saved = IsDlgButtonChecked(Window(context), id) == BST_CHECKED;
        session->SetSaveState(saved);
        EnableWindow(Item(context, kReconnectCheck), saved);
      }
      return;
    case kReconnectCheck:
      SetReconnectAtLogon(context);
      return;
    // The dialog manager sends IDOK for Enter and IDCANCEL for Escape, so the keys share the paths
    // of the buttons.
    case IDOK:
    case kConnectButton:
    case IDM_CONNECT:
      ConnectSelectedDrive(context);
      return;
    case IDCANCEL:
    case kCloseButton:
      // While the progress window is up, Escape and the close button do nothing. WM_CLOSE is
      // different: it closes the progress window and then this one.
      if (!context->progressWindow.load()) CloseConnectWindow(context);
      return;
    case kDeleteDriveButton:
    case IDM_DELETE_DRIVE:
      DeleteSelectedDrive(context);
      return;
    case kDisconnectButton:
    case IDM_DISCONNECT:
      DisconnectSelectedDrive(context);
      return;
    case kOpenExplorerButton:
    case IDM_OPEN_IN_EXPLORER:
      OpenSelectedDriveInExplorer(context);
      return;
    case kProxyButton:
      RunOptionDialog(context, kProxyButton);
      return;
    case kChangeIconButton:
    case IDM_CHANGE_ICON:
      RunOptionDialog(context, IDM_CHANGE_ICON);
      return;
    case IDM_RENAME:
      StartLabelEdit(context);
      return;
    case IDM_CREATION_MASK:
      RunOptionDialog(context, IDM_CREATION_MASK);
      return;
    case IDM_NO_UTF8:
      if (session) session->SetNoUTF8(!session->GetNoUTF8());
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// The drive list's notifications.

void ShowContextMenu(WorkflowContextT* context, POINT at) {
  SessionT* session = SelectedSession(context);
  if (!session) return;
  HMENU menu = CreatePopupMenu();
  UINT utf8 = MF_STRING | (session->GetNoUTF8() ? MF_CHECKED : MF_UNCHECKED);
  // A drive object is enough for the first menu, even if it isn't mounted, so that it can be
  // disconnected. Renaming, changing the icon and deleting are offered only without one.
  if (HasDrive(context, session)) {
    AppendMenuA(menu, MF_STRING, IDM_OPEN_IN_EXPLORER, "&Open in Explorer");
    AppendMenuA(menu, MF_STRING, IDM_CREATION_MASK, "Change Creation &Mask");
    AppendMenuA(menu, utf8, IDM_NO_UTF8, "No &UTF-8 Support");
    AppendMenuA(menu, MF_STRING, IDM_DISCONNECT, "&Disconnect");
    // FALSE makes the second argument a command id and not a position in the menu.
    SetMenuDefaultItem(menu, IDM_OPEN_IN_EXPLORER, FALSE);
  } else {
    AppendMenuA(menu, MF_STRING, IDM_CONNECT, "&Connect");
    AppendMenuA(menu, MF_STRING, IDM_RENAME, "&Rename");
    AppendMenuA(menu, MF_STRING, IDM_CHANGE_ICON, "Change &Icon");
    AppendMenuA(menu, MF_STRING, IDM_CREATION_MASK, "Change Creation &Mask");
    AppendMenuA(menu, utf8, IDM_NO_UTF8, "No &UTF-8 Support");
    // Item 0 is the template, which can't be deleted.
    if (context->selectedIndex != 0) AppendMenuA(menu, MF_STRING, IDM_DELETE_DRIVE, "&Delete Drive");
    SetMenuDefaultItem(menu, IDM_CONNECT, FALSE);
  }
  HWND window = Window(context);
  // Without the foreground window, a popup menu may stay open when the user clicks elsewhere.
  SetForegroundWindow(window);
  // The chosen command comes back as a WM_COMMAND message to the window and is handled in
  // OnCommand, so the menu itself can be destroyed right away.
  TrackPopupMenu(menu, 0, at.x, at.y, 0, window, nullptr);
  DestroyMenu(menu);
}

// Also true when there is no session, so callers that get false can use SelectedSession without a
// null test.
bool SelectedDriveConnected(WorkflowContextT* context) {
  SessionT* session = SelectedSession(context);
  return !session || IsConnected(context, session);
}

LRESULT OnListNotify(WorkflowContextT* context, NMHDR* header) {
  switch (header->code) {
    case LVN_GETDISPINFOA: {
      auto* info = reinterpret_cast<NMLVDISPINFOA*>(header);
      // Items are inserted with a text callback, so this runs whenever the list needs a name, and
      // the text always reflects the session and its drive at that moment.
      if (info->item.mask & LVIF_TEXT) ItemText(context, info->item.iItem, info->item.pszText, info->item.cchTextMax);
      return 0;
    }
    case LVN_ITEMCHANGED: {
      auto* change = reinterpret_cast<NMLISTVIEW*>(header);
      // Moving the selection also sends a notification for the item losing it, which lacks
      // LVIS_SELECTED. The index comparison stops a loop, since RefreshForm selects the current
      // item itself.
      if ((change->uNewState & LVIS_SELECTED) && change->iItem != context->selectedIndex) {
        context->selectedIndex = change->iItem;
        RefreshForm(context);
      }
      return 0;
    }
    case LVN_KEYDOWN: {
      WORD key = reinterpret_cast<NMLVKEYDOWN*>(header)->wVKey;
      // No checks are needed here, because DeleteSelectedDrive itself turns down the template and
      // drives with a drive object.
      if (key == VK_DELETE) DeleteSelectedDrive(context);
      if (key == VK_F2) StartLabelEdit(context);
      return 0;
    }
    case LVN_ITEMACTIVATE: {
      auto* activate = reinterpret_cast<NMITEMACTIVATE*>(header);
      // Activation outside the items carries the index -1.
      SessionT* session = activate->iItem >= 0 ? SelectedSession(context) : nullptr;
      if (!session) return 0;
      if (HasDrive(context, session))
        OpenSelectedDriveInExplorer(context);
      else
        ConnectSelectedDrive(context);
      return 0;
    }
    case LVN_BEGINLABELEDITA: {
      auto* info = reinterpret_cast<NMLVDISPINFOA*>(header);
      if (info->item.iItem != context->selectedIndex || SelectedDriveConnected(context)) return TRUE;
      // The list creates this edit anew for each label, so the limit has to be set every time. It
      // equals that of the name edit in the form.
      HWND edit = reinterpret_cast<HWND>(SendMessageA(header->hwndFrom, LVM_GETEDITCONTROL, 0, 0));
      SendMessageA(edit, EM_LIMITTEXT, kTextLimit, 0);
      return FALSE;
    }
    case LVN_ENDLABELEDITA: {
      auto* info = reinterpret_cast<NMLVDISPINFOA*>(header);
      // The text is null when the user cancelled the edit. The connection is tested again because
      // it may have changed since the editing began.
      if (!info->item.pszText || info->item.iItem != context->selectedIndex || SelectedDriveConnected(context))
        return FALSE;
      SelectedSession(context)->SetName(info->item.pszText);
      // This sets off EN_CHANGE, so OnEditChanged runs and stores the same name a second time.
      SetDlgItemTextA(Window(context), kDriveNameEdit, info->item.pszText);
      RedrawItem(context, context->selectedIndex);
      return TRUE;
    }
    case NM_RCLICK: {
      auto* click = reinterpret_cast<NMITEMACTIVATE*>(header);
      if (click->iItem >= 0) ShowContextMenu(context, click->ptAction);
      return 0;
    }
    case LVN_BEGINDRAG: {
      auto* drag = reinterpret_cast<NMLISTVIEW*>(header);
      if (drag->iItem != context->selectedIndex) {
        SelectListItem(header->hwndFrom, drag->iItem);
        // Normally the selection has already moved the index through LVN_ITEMCHANGED. If no such
        // notification came, for example because the item was already selected, the index and form
        // are brought in line here.
        if (context->selectedIndex != drag->iItem) {
          context->selectedIndex = drag->iItem;
          RefreshForm(context);
        }
      }
      // From now on ConnectWindowProc passes mouse moves and the button release to OnDragMouse,
      // which clears this again.
      context->dragging = 1;
      return 0;
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Reordering by drag.

void SetInsertMark(HWND list, int item, DWORD flags) {
  // An item of -1 removes the mark.
  LVINSERTMARK mark{sizeof(LVINSERTMARK), flags, item, 0};
  SendMessageA(list, LVM_SETINSERTMARK, 0, reinterpret_cast<LPARAM>(&mark));
}

// Nothing stands before the template: a mark before item 0 goes after it.
LVINSERTMARK MarkAt(HWND list, POINT point) {
  // The item starts as -1, which OnDragMouse takes to mean that there is no insertion point.
  LVINSERTMARK mark{sizeof(LVINSERTMARK), 0, -1, 0};
  SendMessageA(list, LVM_INSERTMARKHITTEST, reinterpret_cast<WPARAM>(&point), reinterpret_cast<LPARAM>(&mark));
  if (mark.iItem == 0) mark.dwFlags = LVIM_AFTER;
  return mark;
}

// A move only shifts the insertion mark. The sessions are reordered when the button is released.
void OnDragMouse(WorkflowContextT* context, UINT message, POINT point) {
  HWND list = Item(context, kDriveListId);
  LVINSERTMARK mark = MarkAt(list, point);
  if (message == WM_MOUSEMOVE) {
    SetInsertMark(list, mark.iItem, mark.dwFlags);
    return;
  }
  // Session-list positions, counted before the entry is taken out; the
  // template (item 0) never moves.
  int selected = context->selectedIndex;
  int count = context->sessions.SessionCount();
  // Stays -1 when nothing is to move, as when the item is dropped on its own mark.
  int target = -1;
  if (mark.iItem >= 0) {
    // Item n is session n - 1, so a place after it is position n and a place before it is n - 1.
    // With three sessions, dragging the first behind item 3 calls MoveSession(0, 3).
    if (mark.iItem != selected) target = (mark.dwFlags & LVIM_AFTER) ? mark.iItem : mark.iItem - 1;
  } else {
    LVHITTESTINFO hit{point, 0, -1, 0};
    int item = static_cast<int>(SendMessageA(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    // Without a mark, a drop on an item goes behind that item, and a drop on empty space goes to
    // the end of the list.
    target = item >= 0 ? item : count;
  }
  // Leaves the template out as the item being moved and keeps the target within 0 to the session
  // count.
  if (selected >= 1 && target >= 0 && target <= count) {
    // Kept as a pointer because the index changes with the move. It is used below to find where
    // the session ended up.
    SessionT* moved = context->sessions.SessionAt(selected - 1);
    context->sessions.MoveSession(selected - 1, target);
    FillDriveList(context);
    int now = context->sessions.IndexOfSession(moved) + 1;
    bool changed = now != context->selectedIndex;
    // Set before the selection, so the list's notification sees no change and the form is
    // refreshed at most once, by the line below.
    context->selectedIndex = now;
    SelectListItem(list, now);
    if (changed) RefreshForm(context);
  }
  // Done for every release, whether or not a session moved, so neither the mark nor the drag state
  // stays behind.
  SetInsertMark(list, -1, 0);
  context->dragging = 0;
}

}  // namespace

// Opens the window or, if there already is one, only moves it back near the tray and leaves its
// template, list and selection alone.
void OpenConnectWindow(WorkflowContextT* context) {
  FATAL_UNLESS(context != nullptr);
  DebugLog(1, "connect window requested");
  if (HWND window = Window(context)) {
    RECT client{};
    GetClientRect(window, &client);
    POINT at = PlaceNearTray(client.right, client.bottom);
    SetWindowPos(window, HWND_TOP, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    return;
  }
  // A progress window can be up without the connect window, and no new form is opened beside it.
  if (context->progressWindow.load()) return;
  context->dragging = 0;
  context->selectedIndex = -1;
  // Belongs to the context until CloseConnectWindow deletes it or a successful connection passes
  // it to the session list. It must exist before the list is filled, since item 0 stands for it.
  context->templateSession = new SessionT;
  context->sessions.LoadSessions();
  HWND dialog = CreateDialogParamA(context->instance, MAKEINTRESOURCE(kConnectDialog), context->mainWindow.load(),
                                   ConnectWindowProc, reinterpret_cast<LPARAM>(context));
  // No window will be closed later in this case, so the template has to be deleted here.
  if (!dialog) {
    delete context->templateSession;
    context->templateSession = nullptr;
    return;
  }
  FillDriveList(context);
  // RefreshForm asks for the selected session, which is a fatal error while the index is -1, so
  // the index comes first.
  context->selectedIndex = 0;
  SelectListItem(GetDlgItem(dialog, kDriveListId), 0);
  RefreshForm(context);
  // A new drive starts out marked to be saved. Checking the box from code sends no click, so the
  // handler in OnCommand doesn't run.
  CheckDlgButton(dialog, kSaveDriveCheck, BST_CHECKED);
}

void CloseConnectWindow(WorkflowContextT* context) {
  HWND window = Window(context);
  // Makes a second call do nothing, for example when a command has already closed the window.
  if (!window) return;
  context->sessions.SaveSessions();
  // The handle goes first: the window's own handlers ignore what its
  // destruction sends.
  context->SetConnectWindow(nullptr);
  DestroyWindow(window);
  context->selectedIndex = -1;
  // Null after a successful connection, where the session lives on in the list. Deleting a null
  // pointer has no effect.
  delete context->templateSession;
  context->templateSession = nullptr;
}

SessionT* SelectedSession(WorkflowContextT* context) {
  // The index is -1 while the window is closed, so code that can run at such a time has to test
  // the window first, as RefreshForm does. The session returned can still be null.
  FATAL_UNLESS(context->selectedIndex >= 0);
  return SessionOfItem(context, context->selectedIndex);
}

// Brings the whole form in line with the selected session. A mounted drive gets read-only texts
// with buttons to open or disconnect it, and other drives get the editable fields.
void RefreshForm(WorkflowContextT* context) {
  HWND window = Window(context);
  if (!window) return;
  SessionT* session = SelectedSession(context);
  if (!session) return;
  // The index is already the current one, so the notification this may send doesn't lead back
  // here.
  SelectListItem(GetDlgItem(window, kDriveListId), context->selectedIndex);
  bool connected = IsConnected(context, session);
  bool directory = !DirectoryOptionHidden();
  for (int id : std::initializer_list<int>{kDriveNameEdit, kServerEdit, kPortEdit, kProxyButton, kUsernameEdit, kPasswordLabel, kPasswordEdit,
                 kAuthenticationLabel, kAuthenticationList, kDriveLetterList, kReconnectCheck, kChangeIconButton,
                 kConnectButton})
    ShowControl(window, id, !connected);
  for (int id : std::initializer_list<int>{kDriveNameText, kServerText, kPortText, kUsernameText, kDriveLetterText, kOpenExplorerButton,
                 kDisconnectButton})
    ShowControl(window, id, connected);
  ShowControl(window, kDirectoryLabel, directory);
  ShowControl(window, kDirectoryList, directory && !connected);
  ShowControl(window, kDirectoryText, directory && connected);
  // The save box and the delete button exclude each other: one is for the template, the other for
  // listed drives, and a connected drive shows neither.
  bool isTemplate = context->selectedIndex == 0;
  ShowControl(window, kSaveDriveCheck, isTemplate && !connected);
  ShowControl(window, kDeleteDriveButton, !isTemplate && !connected);
  // The two password controls aren't in the lists above, because ShowEditableView chooses between
  // them. For a connected drive both have to be hidden here.
  if (connected) {
    ShowControl(window, kSavePasswordCheck, false);
    ShowControl(window, kUnsavePasswordButton, false);
    ShowConnectedView(context, session);
    return;
  }
  ShowEditableView(context, session);
}

// Locks the form around a connection attempt and unlocks it after a failure. It goes by which
// controls are visible, so it needs a form that RefreshForm has laid out.
void EnableForm(WorkflowContextT* context, bool on) {
  HWND window = Window(context);
  if (!window) return;
  auto enable = [window](int id, bool value) { EnableWindow(GetDlgItem(window, id), value); };
  for (int id : std::initializer_list<int>{kDriveListId, kDriveNameEdit, kServerEdit, kPortEdit, kProxyButton, kUsernameEdit, kPasswordEdit})
    enable(id, on);
  // A visible button means a stored password, so the edit stays locked even when the rest of the
  // form is enabled.
  if (IsWindowVisible(GetDlgItem(window, kUnsavePasswordButton))) {
    enable(kUnsavePasswordButton, on);
    enable(kPasswordEdit, false);
  }
  if (IsWindowVisible(GetDlgItem(window, kSavePasswordCheck))) enable(kSavePasswordCheck, on);
  enable(kAuthenticationList, on);
  if (!DirectoryOptionHidden()) enable(kDirectoryList, on);
  for (int id : std::initializer_list<int>{kDriveLetterList, kReconnectCheck, kDeleteDriveButton, kChangeIconButton}) enable(id, on);
  // A visible save box means the template is selected. This undoes part of the loop above: the
  // delete and icon buttons stay off, and the reconnect box comes on only if the drive is to be
  // saved.
  if (IsWindowVisible(GetDlgItem(window, kSaveDriveCheck))) {
    enable(kSaveDriveCheck, on);
    enable(kDeleteDriveButton, false);
    enable(kChangeIconButton, false);
    enable(kReconnectCheck, on && IsDlgButtonChecked(window, kSaveDriveCheck) == BST_CHECKED);
  }
  enable(kConnectButton, on);
  enable(kCloseButton, on);
  // Paints now, since the connection attempt that follows runs on this same thread and would hold
  // up painting.
  UpdateWindow(window);
}

void FillDriveList(WorkflowContextT* context) {
  HWND list = Item(context, kDriveListId);
  if (!list) return;
  // Looked up once and then kept in the context. If the lookup fails the string stays empty, and
  // the next call tries again.
  if (context->defaultDriveImage.empty()) {
    // The network drive's shell icon, or the machine's replacement for it.
    char image[kImageSize];
    if (GetShellIconImage(kNetworkDriveShellIcon, image, sizeof image)) context->defaultDriveImage = image;
  }
  // This also drops the selection, so callers select an item again afterwards.
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  int count = context->sessions.SessionCount();
  HIMAGELIST images = ImageList_Create(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                       ILC_COLOR32 | ILC_MASK, count + 1, 1);
  // Runs up to and including count because of the template: three sessions make the items 0 to 3,
  // and the image list starts with room for four.
  for (int i = 0; i <= count; ++i) {
    // The drive's own icon, else the default one. Item i shows image i; an
    // item for which neither gives an image shows none, and the items after
    // it keep their own.
    char image[kImageSize];
    int added = -1;
    if (GetDriveIconImage(SessionOfItem(context, i), image, sizeof image)) added = ImageList_AddImageA(images, image);
    if (added < 0) added = ImageList_AddImageA(images, context->defaultDriveImage.c_str());
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_IMAGE;
    item.iItem = i;
    // Uses the index that the image list returned, not i. If item 1 gets no image, item 2 shows
    // image 1.
    item.iImage = added < 0 ? I_IMAGENONE : added;
    item.lParam = i;
    item.pszText = LPSTR_TEXTCALLBACKA;
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  }
  // The list hands back the image list it used before, which is destroyed here so that refills
  // don't pile up handles.
  auto replaced = reinterpret_cast<HIMAGELIST>(
      SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images)));
  if (replaced) ImageList_Destroy(replaced);
}

// Offers the free letters from D to Z and selects the session's own. If that one is in use, the
// first free letter is selected and stored instead.
void FillDriveLetterList(WorkflowContextT* context, SessionT* session) {
  HWND list = Item(context, kDriveLetterList);
  if (!list) return;
  SendMessageA(list, CB_RESETCONTENT, 0, 0);
  char letter = session->GetDriveLetter();
  bool found = false;
  for (char candidate = 'D'; candidate <= 'Z'; ++candidate) {
    if (IsDosDeviceInUse(candidate)) continue;
    char text[3] = {candidate, ':', '\0'};
    LRESULT at = SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    if (candidate == letter) {
      SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
      found = true;
    }
  }
  // With no letter free the list stays empty and the session keeps the letter it has.
  if (found || SendMessageA(list, CB_GETCOUNT, 0, 0) == 0) return;
  SendMessageA(list, CB_SETCURSEL, 0, 0);
  char first[8] = "";
  SendMessageA(list, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(first));
  SessionT* selected = SelectedSession(context);
  if (selected) selected->SetDriveLetter(first[0]);
}

void DeleteSelectedDrive(WorkflowContextT* context) {
  int index = context->selectedIndex;
  // Covers the template and also an index of -1, which would be fatal in SelectedSession.
  if (index < 1) return;
  SessionT* session = SelectedSession(context);
  if (!session || HasDrive(context, session)) return;
  HWND list = Item(context, kDriveListId);
  SendMessageA(list, LVM_DELETEITEM, static_cast<WPARAM>(index), 0);
  context->sessions.RemoveSession(session);
  // The object stays: the registry forgets the drive at the next save.
  context->retiredSessions.AppendSession(session);
  int count = context->sessions.SessionCount();
  // The next drive moves up into the gap, so the index can stay. After deleting item 3 of 3 it
  // becomes 2, and after deleting the only drive it becomes 0, the template.
  context->selectedIndex = index > count ? count : index;
  RefreshForm(context);
  SelectListItem(list, context->selectedIndex);
}

void OnConnectWindowDriveDisconnected(WorkflowContextT* context, SessionT* session) {
  // Runs even with no window open. Only the display work below depends on the window.
  OnDriveDisconnected(context, session);
  if (!Window(context)) return;
  int count = context->sessions.SessionCount();
  // Keeps the index within the list before RefreshForm looks up the session, in case there are now
  // fewer sessions than before.
  if (context->selectedIndex > count) context->selectedIndex = count;
  // The names lose their drive letter prefix when a drive goes, and the refill makes the list ask
  // for them again. RefreshForm then restores the selection and switches the form to the editable
  // layout if the selected drive is no longer mounted.
  FillDriveList(context);
  RefreshForm(context);
}
