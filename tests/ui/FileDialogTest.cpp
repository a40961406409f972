// Drop-down lists with item data, the marquee, and the open-file and
// save-file dialogs answered by the headless responder: the name taken, the
// default extension, the checks the flags ask for, and the child dialog
// with its hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/headless.h"
#include "tests/support/HeadlessUi.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::DialogItemText;

class FileDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearDialogResponders();
    SetMessageBoxResponder(nullptr);
    TakeUiEvents();
  }
  void TearDown() override {
    ClearDialogResponders();
    SetMessageBoxResponder(nullptr);
  }
};

// The notifications a dialog's procedure heard, as "id:code".
std::vector<std::string> gHeard;

INT_PTR RecordingProcedure(HWND, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_COMMAND) gHeard.push_back(std::to_string(LOWORD(wParam)) + ":" + std::to_string(HIWORD(wParam)));
  return message == WM_INITDIALOG;
}

// Dialog 123 has two drop-down lists (1052, 1054) and a progress bar (1057).
TEST_F(FileDialogTest, DropDownListsKeepItemsDataAndSelection) {
  gHeard.clear();
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(123), nullptr, RecordingProcedure, 0);
  ASSERT_NE(nullptr, dialog);
  HWND list = GetDlgItem(dialog, 1052);
  char name[32];
  GetClassNameA(list, name, sizeof name);
  EXPECT_STREQ("ComboBox", name);
  EXPECT_EQ(CB_ERR, SendMessageA(list, CB_GETCURSEL, 0, 0));
  EXPECT_EQ(0, SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("first")));
  EXPECT_EQ(1, SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("second")));
  EXPECT_EQ(0, SendMessageA(list, CB_GETITEMDATA, 1, 0));
  EXPECT_EQ(TRUE, SendMessageA(list, CB_SETITEMDATA, 1, 4096));
  EXPECT_EQ(4096, SendMessageA(list, CB_GETITEMDATA, 1, 0));
  EXPECT_EQ(CB_ERR, SendMessageA(list, CB_SETITEMDATA, 2, 1));
  EXPECT_EQ(CB_ERR, SendMessageA(list, CB_GETITEMDATA, 2, 0));
  EXPECT_EQ(2, SendMessageA(list, CB_GETCOUNT, 0, 0));
  EXPECT_EQ(6, SendMessageA(list, CB_GETLBTEXTLEN, 1, 0));
  char text[16] = "";
  EXPECT_EQ(6, SendMessageA(list, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(text)));
  EXPECT_STREQ("second", text);

  // The program's selection notifies nothing; the user's does, twice.
  EXPECT_EQ(1, SendMessageA(list, CB_SETCURSEL, 1, 0));
  EXPECT_EQ(CB_ERR, SendMessageA(list, CB_SETCURSEL, 5, 0));
  EXPECT_EQ(CB_ERR, SendMessageA(list, CB_GETCURSEL, 0, 0));
  EXPECT_TRUE(gHeard.empty());
  SelectDialogListItem(dialog, 1052, 1);
  EXPECT_EQ(1, SendMessageA(list, CB_GETCURSEL, 0, 0));
  EXPECT_EQ((std::vector<std::string>{"1052:1", "1052:9"}), gHeard);
  _UiEvent shown = DescribeDialog(dialog);
  for (const _UiItem& item : shown.items) {
    if (item.id != 1052) continue;
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), item.strings);
    EXPECT_EQ(1, item.selected);
    EXPECT_EQ("second", item.text);
  }
  // A disabled list takes no choice; nor does an item it does not have.
  gHeard.clear();
  EnableWindow(list, FALSE);
  SelectDialogListItem(dialog, 1052, 0);
  EnableWindow(list, TRUE);
  SelectDialogListItem(dialog, 1052, 7);
  EXPECT_EQ(1, SendMessageA(list, CB_GETCURSEL, 0, 0));
  EXPECT_TRUE(gHeard.empty());
  SendMessageA(list, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(0, SendMessageA(list, CB_GETCOUNT, 0, 0));
  EXPECT_EQ(CB_ERR, SendMessageA(list, CB_GETCURSEL, 0, 0));

  // The marquee comes and goes with its style.
  HWND bar = GetDlgItem(dialog, 1057);
  SendMessageA(bar, PBM_SETMARQUEE, TRUE, 50);
  for (bool on : {true, false}) {
    _UiEvent now = DescribeDialog(dialog);
    for (const _UiItem& item : now.items)
      if (item.id == 1057) {
        EXPECT_EQ(on, (item.style & PBS_MARQUEE) != 0);
      }
    SendMessageA(bar, PBM_SETMARQUEE, FALSE, 0);
  }
  DestroyWindow(dialog);
}

struct _FileCase {
  const char* name;
  bool save;
  DWORD flags;
  const char* extension;
  bool initialDir;        // names are relative to the scratch directory
  const char* typed;      // what the user types, once; then the dialog is left open
  const char* existing;   // a file made beforehand ("" for none)
  int replaceAnswer;      // the answer to the overwrite question
  DWORD room;             // the caller's buffer
  BOOL result;
  const char* chosen;     // the path given back, below the directory
  const char* box;        // the caption of a message box shown, or ""
};

TEST_F(FileDialogTest, NamesAreTakenAsTheFlagsSay) {
  const _FileCase cases[] = {
      {"relative name, default extension", true, 0, "pub", true, "key", "", 0, 4096, TRUE, "key.pub", ""},
      {"a name's own extension stays", true, 0, "pub", true, "key.txt", "", 0, 4096, TRUE, "key.txt", ""},
      {"no default extension", false, 0, nullptr, true, "id", "", 0, 4096, TRUE, "id", ""},
      {"a file that must exist does", false, OFN_FILEMUSTEXIST, nullptr, true, "there", "there", 0, 4096, TRUE,
       "there", ""},
      {"a file that must exist does not", false, OFN_FILEMUSTEXIST, nullptr, true, "missing", "", 0, 4096, FALSE, "",
       "Open"},
      {"replace: yes", true, OFN_OVERWRITEPROMPT, nullptr, true, "old", "old", IDYES, 4096, TRUE, "old",
       "Confirm Save As"},
      {"replace: no", true, OFN_OVERWRITEPROMPT, nullptr, true, "old", "old", IDNO, 4096, FALSE, "",
       "Confirm Save As"},
      {"existing file, no prompt asked for", true, 0, nullptr, true, "old", "old", 0, 4096, TRUE, "old", ""},
      {"nothing typed", true, 0, nullptr, true, "", "", 0, 4096, FALSE, "", ""},
      {"a path that does not fit", true, 0, nullptr, true, "a-long-file-name", "", 0, 8, FALSE, "", ""},
  };
  for (const _FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string directory = testsupport::MakeTempDirectory("filedialog");
    if (*c.existing) testsupport::WriteFileText(directory + "/" + c.existing, "x");
    std::vector<std::string> boxes;
    SetMessageBoxResponder([&](const _UiEvent& shown) {
      boxes.push_back(shown.caption);
      return c.replaceAnswer ? c.replaceAnswer : IDOK;
    });
    int rounds = 0;
    SetDialogResponder(c.save ? kSaveFileDialog : kOpenFileDialog, [&](HWND dialog, const _UiEvent& shown) {
      if (rounds++ > 0) return;  // once; left open afterwards it is cancelled
      EXPECT_EQ("Pick one", shown.caption);
      SetDlgItemTextA(dialog, kFileNameEdit, c.typed);
      PressDialogButton(dialog, IDOK);
    });
    char path[4096] = "";
    OPENFILENAMEA request = {};
    request.lStructSize = sizeof request;
    request.lpstrFilter = "Key Files (*.pub)\0*.pub\0";
    request.lpstrFile = path;
    request.nMaxFile = c.room;
    request.lpstrInitialDir = c.initialDir ? directory.c_str() : nullptr;
    request.lpstrTitle = "Pick one";
    request.lpstrDefExt = c.extension;
    request.Flags = c.flags;
    BOOL result = c.save ? GetSaveFileNameA(&request) : GetOpenFileNameA(&request);
    EXPECT_EQ(c.result, result);
    if (c.result) {
      EXPECT_EQ(directory + "/" + c.chosen, std::string(path));
    }
    EXPECT_EQ(*c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{}, boxes);
  }
}

TEST_F(FileDialogTest, UnansweredOrMalformedRequestsChooseNothing) {
  char path[64] = "";
  OPENFILENAMEA request = {};
  request.lStructSize = sizeof request;
  request.lpstrFile = path;
  request.nMaxFile = sizeof path;
  EXPECT_FALSE(GetOpenFileNameA(&request));  // no responder: cancelled
  request.lStructSize = 12;
  EXPECT_FALSE(GetSaveFileNameA(&request));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// The child dialog's hook: told when the dialog is done and when a name is
// confirmed, and able to keep the dialog open.
struct _HookRecord {
  bool sawRecord = false;
  std::vector<UINT> codes;
  int vetoes = 1;  // how many confirmations to refuse
};
_HookRecord* gHook = nullptr;

INT_PTR Hook(HWND, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    gHook->sawRecord = reinterpret_cast<OPENFILENAMEA*>(lParam)->lCustData == 77;
    return TRUE;
  }
  if (message != WM_NOTIFY) return FALSE;
  UINT code = reinterpret_cast<const OFNOTIFYA*>(lParam)->hdr.code;
  gHook->codes.push_back(code);
  return code == CDN_FILEOK && gHook->vetoes-- > 0;
}

TEST_F(FileDialogTest, ChildTemplateAndHookSeeTheDialog) {
  _HookRecord record;
  gHook = &record;
  std::string directory = testsupport::MakeTempDirectory("filedialog-hook");
  int presses = 0;
  SetDialogResponder(kSaveFileDialog, [&](HWND dialog, const _UiEvent&) {
    HWND child = GetFileDialogChild(dialog);
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(dialog, GetParent(child));
    EXPECT_EQ(128, DescribeDialog(child).id);
    SetDlgItemTextA(dialog, kFileNameEdit, "key");
    ++presses;
    PressDialogButton(dialog, IDOK);  // refused by the hook the first time
  });
  char path[4096] = "";
  OPENFILENAMEA request = {};
  request.lStructSize = sizeof request;
  request.lpstrFile = path;
  request.nMaxFile = sizeof path;
  request.lpstrInitialDir = directory.c_str();
  request.Flags = OFN_ENABLETEMPLATE | OFN_ENABLEHOOK;
  request.lpTemplateName = MAKEINTRESOURCE(128);
  request.lpfnHook = Hook;
  request.lCustData = 77;
  EXPECT_TRUE(GetSaveFileNameA(&request));
  EXPECT_EQ(directory + "/key", std::string(path));
  EXPECT_EQ(2, presses);
  EXPECT_TRUE(record.sawRecord);
  EXPECT_EQ((std::vector<UINT>{CDN_INITDONE, CDN_FILEOK, CDN_FILEOK}), record.codes);
  gHook = nullptr;
}

}  // namespace
