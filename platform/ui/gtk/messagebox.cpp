#include "platform/ui/gtk/messagebox.h"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/ui/gtk/gtkthread.h"
#include "platform/ui/gtk/widgets.h"

namespace {

enum : UINT { kButtonsMask = 0xF, kIconMask = 0xF0, kDefaultMask = 0xF00 };
enum : UINT { kAbortRetryIgnore = 0x2, kCancelTryContinue = 0x6 };
enum : int { kTryAgain = 10, kContinue = 11 };

struct _BoxButton {
  const char* label;  // with its GTK mnemonic
  int answer;
};

struct _BoxButtons {
  std::vector<_BoxButton> buttons;
  // The answer of Esc and the close button; 0 where the box cannot be
  // closed so (it has no Cancel and more than one button).
  int closeAnswer;
};

_BoxButtons ButtonsOf(UINT type) {
  switch (type & kButtonsMask) {
    case MB_OKCANCEL:
      return {{{"OK", IDOK}, {"Cancel", IDCANCEL}}, IDCANCEL};
    case kAbortRetryIgnore:
      return {{{"_Abort", IDABORT}, {"_Retry", IDRETRY}, {"_Ignore", IDIGNORE}}, 0};
    case MB_YESNOCANCEL:
      return {{{"_Yes", IDYES}, {"_No", IDNO}, {"Cancel", IDCANCEL}}, IDCANCEL};
    case MB_YESNO:
      return {{{"_Yes", IDYES}, {"_No", IDNO}}, 0};
    case MB_RETRYCANCEL:
      return {{{"_Retry", IDRETRY}, {"Cancel", IDCANCEL}}, IDCANCEL};
    case kCancelTryContinue:
      return {{{"Cancel", IDCANCEL}, {"_Try Again", kTryAgain}, {"_Continue", kContinue}}, IDCANCEL};
    default:
      return {{{"OK", IDOK}}, IDOK};
  }
}

GtkMessageType MessageTypeOf(UINT type) {
  switch (type & kIconMask) {
    case MB_ICONERROR:
      return GTK_MESSAGE_ERROR;
    case MB_ICONQUESTION:
      return GTK_MESSAGE_QUESTION;
    case MB_ICONWARNING:
      return GTK_MESSAGE_WARNING;
    case MB_ICONINFORMATION:
      return GTK_MESSAGE_INFO;
    default:
      return GTK_MESSAGE_OTHER;
  }
}

// Makes the box, not shown yet. On the GTK thread.
GtkWidget* MakeBox(GtkWindow* owner, const char* text, const char* caption, UINT type) {
  GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, MessageTypeOf(type),
                                          GTK_BUTTONS_NONE, "%s", text ? text : "");
  gtk_window_set_title(GTK_WINDOW(box), caption ? caption : "Error");
  // Screen readers name a message dialog by its icon ("Question") unless
  // told its caption.
  atk_object_set_name(gtk_widget_get_accessible(box), caption ? caption : "Error");
  _BoxButtons set = ButtonsOf(type);
  for (const _BoxButton& button : set.buttons) {
    gtk_dialog_add_button(GTK_DIALOG(box), button.label, button.answer);
  }
  size_t chosen = (type & kDefaultMask) >> 8;
  if (chosen >= set.buttons.size()) chosen = 0;
  gtk_dialog_set_default_response(GTK_DIALOG(box), set.buttons[chosen].answer);
  gtk_window_set_deletable(GTK_WINDOW(box), set.closeAnswer != 0);
  gtk_window_set_keep_above(GTK_WINDOW(box), (type & (MB_TOPMOST | MB_SYSTEMMODAL)) != 0);
  return box;
}

// What the box's thread and the GTK thread share: the answer (0 until a
// button is chosen) and whom to wake.
struct _BoxWait {
  std::atomic<int> answer{0};
  DWORD thread;
  int closeAnswer;
};

void OnResponse(GtkDialog*, gint response, gpointer data) {
  _BoxWait* wait = static_cast<std::shared_ptr<_BoxWait>*>(data)->get();
  int answer = response > 0 ? response : wait->closeAnswer;  // else Esc or the close button
  if (!answer || wait->answer.load()) return;
  wait->answer = answer;
  PostThreadMessageA(wait->thread, WM_NULL, 0, 0);
}

}  // namespace

void MeasureGtkMessageBox(const char* text, const char* caption, UINT type, int* width, int* height) {
  RunOnGtkThread([&] {
    GtkWidget* box = MakeBox(nullptr, text, caption, type);
    GtkRequisition natural;
    gtk_widget_get_preferred_size(box, nullptr, &natural);
    *width = natural.width;
    *height = natural.height;
    gtk_widget_destroy(box);
  });
}

int ShowGtkMessageBox(HWND owner, const char* text, const char* caption, UINT type, POINT at) {
  MSG message;
  PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // the thread has a queue to be woken through
  auto wait = std::make_shared<_BoxWait>();
  wait->thread = GetCurrentThreadId();
  wait->closeAnswer = ButtonsOf(type).closeAnswer;
  GtkWidget* box = nullptr;
  RunOnGtkThread([&] {
    box = MakeBox(FindGtkWindow(owner), text, caption, type);
    g_signal_connect_data(box, "response", G_CALLBACK(OnResponse), new std::shared_ptr<_BoxWait>(wait),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<_BoxWait>*>(data); },
                          GConnectFlags(0));
    gtk_window_move(GTK_WINDOW(box), at.x, at.y);
    gtk_widget_show_all(box);
    gtk_window_present(GTK_WINDOW(box));
  });
  // Modal here only: the thread's other windows keep being served.
  while (!wait->answer.load()) {
    BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got <= 0) {
      // WM_QUIT ends the box as closing it would, and stays for the
      // thread's own loop.
      PostQuitMessage(static_cast<int>(message.wParam));
      int none = 0;
      wait->answer.compare_exchange_strong(none, wait->closeAnswer ? wait->closeAnswer : IDCANCEL);
      break;
    }
    DispatchMessageA(&message);
  }
  RunOnGtkThread([&] { gtk_widget_destroy(box); });
  return wait->answer.load();
}
