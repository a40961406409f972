// The tray icon as a StatusNotifierItem or an XEmbed icon, its menu taken
// from the program's popup menu, and its balloons as desktop notifications.
#include "platform/ui/gtk/tray.h"

#include <gtk/gtk.h>
#ifdef QUILLMERE_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#else
// Without the library every icon is an XEmbed one and no item is made.
typedef struct _AppIndicator AppIndicator;
#endif
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/debugout.h"
#include "platform/environment.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtkthread.h"
#include "platform/ui/headless.h"

// GtkStatusIcon is deprecated with the XEmbed protocol it speaks; it is used
// on purpose, for panels that know nothing newer.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const char kWatcherName[] = "org.kde.StatusNotifierWatcher";
const char kNotificationsName[] = "org.freedesktop.Notifications";
const char kNotificationsPath[] = "/org/freedesktop/Notifications";
// How long a tray balloon stays (the shell's time-out for one).
const gint32 kBalloonMilliseconds = 10000;
const gint kDBusCallMilliseconds = 5000;
const guint kMenuRefreshSeconds = 1;

typedef std::pair<HWND, UINT> TrayKeyT;

struct TrayIconT {
  HWND window = nullptr;
  UINT id = 0;
  AppIndicator* indicator = nullptr;  // the StatusNotifierItem, or
  GtkStatusIcon* statusIcon = nullptr;  // the XEmbed icon
  GtkWidget* menu = nullptr;            // our reference to the exported menu
  std::vector<_UiMenuItem> shownMenu;
  bool menuShown = false;
  // The XEmbed icon was right-clicked before its menu came: the menu pops
  // up as soon as it is there, as a click queued for a busy program shows
  // its menu once the program gets to it.
  bool popupWanted = false;
  guint refreshTimer = 0;
};

// The balloons' notification: the id the server gave the last one (0 for
// none), whether a Notify is under way (and whether what it shows is to be
// taken away as soon as its id is known), and the balloon to send when it is
// answered (only the newest one matters: each replaces the one before).
struct BalloonStateT {
  guint32 shownId = 0;
  bool sending = false;
  bool closeWhenSent = false;
  bool pending = false;
  std::string title;
  std::string text;
  DWORD flags = 0;
};

// Touched on the GTK thread only.
std::map<TrayKeyT, TrayIconT*>& Icons() {
  static auto* icons = new std::map<TrayKeyT, TrayIconT*>;
  return *icons;
}

BalloonStateT& Balloon() {
  static auto* balloon = new BalloonStateT;
  return *balloon;
}

// Whether a Notify is under way, for a thread that removes an icon: it
// waits (a little) until the balloon's notification is known and closed,
// as the program may end next.
std::mutex g_notifyLock;
std::condition_variable g_notifyDone;
bool g_notifyUnderWay = false;  // guarded by g_notifyLock
const int kBalloonCloseWaitMilliseconds = 2000;

void SetNotifyUnderWay(bool underWay) {
  std::lock_guard<std::mutex> guard(g_notifyLock);
  g_notifyUnderWay = underWay;
  if (!underWay) g_notifyDone.notify_all();
}

// The windows whose tray menu was asked for and not yet tracked (one ask
// at a time each); touched on any thread under its lock.
std::mutex g_askedLock;
std::set<HWND> g_askedMenus;

void Log(const std::string& text) { OutputDebugStringA(("tray: " + text + "\n").c_str()); }

// Runs the call on the GTK thread: at once when this is it, else queued.
void OnGtkThread(std::function<void()> call) {
  if (IsGtkThread()) {
    call();
  } else {
    PostToGtkThread(std::move(call));
  }
}

bool IsFile(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The directory that holds the icons: "resources" beside the program (an
// installed one), else the source tree's (a build).
const std::string& IconDirectory() {
  static const std::string directory = [] {
    std::string beside = GetProgramDirectory() + "/resources";
    return IsFile(beside + "/quillmere-tray.svg") ? beside : std::string(QUILLMERE_SOURCE_RESOURCES);
  }();
  return directory;
}

std::string IconPath(const char* name) { return IconDirectory() + "/" + name + ".svg"; }

// The session bus, null when there is none.
GDBusConnection* SessionBus() {
  static GDBusConnection* bus = [] {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
      Log(std::string("no session bus: ") + (error ? error->message : "?"));
      g_clear_error(&error);
    }
    return connection;
  }();
  return bus;
}

bool WatcherRuns() {
  GDBusConnection* bus = SessionBus();
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, kDBusCallMilliseconds, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// An XEmbed icon where no StatusNotifierItem host runs on X11; a
// StatusNotifierItem elsewhere (QUILLMERE_TRAY=xembed or sni decides).
bool UseXEmbed() {
#ifndef QUILLMERE_HAVE_APPINDICATOR
  return true;
#else
  const char* choice = getenv("QUILLMERE_TRAY");
  if (choice && strcmp(choice, "xembed") == 0) return true;
  if (choice && strcmp(choice, "sni") == 0) return false;
  GdkDisplay* display = gdk_display_get_default();
  const char* kind = display ? g_type_name(G_TYPE_FROM_INSTANCE(display)) : nullptr;
  bool x11 = kind && strcmp(kind, "GdkX11Display") == 0;
  return x11 && !WatcherRuns();
#endif
}

// A menu text with Win32 accelerators ("&Quit", "&&") as a GTK mnemonic
// label ("_Quit", "&"), underscores of its own doubled.
std::string MnemonicLabel(const std::string& text) {
  std::string label;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) {
      ++i;
      label += text[i] == '&' ? "&" : "_";
      if (text[i] == '&') continue;
    }
    if (text[i] == '_') label += '_';
    label += text[i];
  }
  return label;
}

bool SameMenu(const std::vector<_UiMenuItem>& a, const std::vector<_UiMenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const _UiMenuItem& x = a[i];
    const _UiMenuItem& y = b[i];
    if (x.text != y.text || x.id != y.id || x.checked != y.checked || x.grayed != y.grayed ||
        x.separator != y.separator || x.isDefault != y.isDefault || x.image != y.image ||
        !SameMenu(x.submenu, y.submenu)) {
      return false;
    }
  }
  return true;
}

// Whether an XEmbed icon's user has its menu open right now: replaced then,
// the menu would close under the pointer with nothing chosen.
bool IsMenuOpen(const TrayIconT* icon) { return icon->statusIcon && icon->menu && gtk_widget_get_visible(icon->menu); }

// Asks the icon's window for its menu, unless the menu is open.
void AskForMenu(TrayIconT* icon) {
  if (IsMenuOpen(icon)) return;
  {
    std::lock_guard<std::mutex> guard(g_askedLock);
    if (!g_askedMenus.insert(icon->window).second) return;
  }
  if (!ClickTrayIcon(icon->window, icon->id, WM_CONTEXTMENU)) {
    std::lock_guard<std::mutex> guard(g_askedLock);
    g_askedMenus.erase(icon->window);
  }
}

TrayIconT* FindIcon(const TrayKeyT& key) {
  auto found = Icons().find(key);
  return found == Icons().end() ? nullptr : found->second;
}

// What choosing a command of a built menu does (on the GTK thread).
typedef std::function<void(UINT command)> ChoiceT;

struct CommandT {
  std::shared_ptr<ChoiceT> choice;
  UINT command;
};

void OnMenuItemActivated(GtkMenuItem*, gpointer data) {
  const CommandT* chosen = static_cast<const CommandT*>(data);
  (*chosen->choice)(chosen->command);
}

// A command item with its image (a file, or a theme icon by name) at menu
// size before its label; an image file that does not load shows nothing.
// GtkImageMenuItem is what the StatusNotifierItem's exported menu carries
// images of (as dbusmenu "icon-data" / "icon-name"), so it is used although
// GTK 3 calls it old.
GtkWidget* MakeImageMenuItem(const _UiMenuItem& item) {
  GtkWidget* image = nullptr;
  if (item.image[0] == '/') {
    int width = 16, height = 16;
    gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &width, &height);
    GdkPixbuf* picture = gdk_pixbuf_new_from_file_at_size(item.image.c_str(), width, height, nullptr);
    image = picture ? gtk_image_new_from_pixbuf(picture) : gtk_image_new();
    if (picture) g_object_unref(picture);
  } else {
    image = gtk_image_new_from_icon_name(item.image.c_str(), GTK_ICON_SIZE_MENU);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* widget = gtk_image_menu_item_new_with_mnemonic(MnemonicLabel(item.text).c_str());
  gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), image);
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return widget;
}

// A GTK menu of the items; choosing a command calls choice.
GtkWidget* BuildMenu(const std::shared_ptr<ChoiceT>& choice, const std::vector<_UiMenuItem>& items,
                     GtkWidget** defaultItem, int depth = 0) {
  GtkWidget* menu = gtk_menu_new();
  for (const _UiMenuItem& item : items) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else if (!item.submenu.empty() || item.id == 0) {
      widget = gtk_menu_item_new_with_mnemonic(MnemonicLabel(item.text).c_str());
      if (depth < 8) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), BuildMenu(choice, item.submenu, defaultItem, depth + 1));
    } else if (item.checked || depth > 0) {
      // A Win32 item is checked or not and nothing says which items can
      // be: checked ones are check items, and so is every command of a
      // submenu (the tray's preferences), so that one turned off still
      // shows a box to tick.
      widget = gtk_check_menu_item_new_with_mnemonic(MnemonicLabel(item.text).c_str());
      // Before the handler: setting the state activates the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    } else if (!item.image.empty()) {
      widget = MakeImageMenuItem(item);
    } else {
      widget = gtk_menu_item_new_with_mnemonic(MnemonicLabel(item.text).c_str());
    }
    if (!item.separator && item.id != 0) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(OnMenuItemActivated), new CommandT{choice, item.id},
                            [](gpointer data, GClosure*) { delete static_cast<CommandT*>(data); },
                            static_cast<GConnectFlags>(0));
      if (item.isDefault && !*defaultItem) *defaultItem = widget;
    }
    gtk_widget_set_sensitive(widget, !item.grayed);
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

void PopUpAtPointer(GtkWidget* menu);

// Puts the menu built by the icon's window into the icon, when it differs
// from the one shown.
void ShowMenu(const TrayKeyT& key, const std::vector<_UiMenuItem>& items) {
  TrayIconT* icon = FindIcon(key);
  if (!icon || (icon->menuShown && SameMenu(icon->shownMenu, items))) return;
  // An answer asked for before the menu was opened waits for the next
  // refresh once it has closed (the shown items stay the old ones).
  if (IsMenuOpen(icon)) return;
  GtkWidget* defaultItem = nullptr;
  auto choice = std::make_shared<ChoiceT>([key](UINT command) {
    PostMessageA(key.first, WM_COMMAND, command, 0);
    if (TrayIconT* found = FindIcon(key)) AskForMenu(found);
  });
  GtkWidget* menu = BuildMenu(choice, items, &defaultItem);
  g_object_ref_sink(menu);
#ifdef QUILLMERE_HAVE_APPINDICATOR
  if (icon->indicator) {
    // The old target first: with it still set, the indicator looks for it
    // in the new menu by walking up from it through the old menu, which is
    // attached to nothing, and GTK complains of the null widget it reaches.
    app_indicator_set_secondary_activate_target(icon->indicator, nullptr);
    app_indicator_set_menu(icon->indicator, GTK_MENU(menu));
    // The host's activation of the item (SecondaryActivate: the middle
    // click, or the left one where the host keeps that for the menu)
    // activates this menu item itself; nothing tells the two apart.
    app_indicator_set_secondary_activate_target(icon->indicator, defaultItem);
  }
#endif
  if (icon->menu) {
    gtk_widget_destroy(icon->menu);
    g_object_unref(icon->menu);
  }
  icon->menu = menu;
  icon->shownMenu = items;
  icon->menuShown = true;
  if (icon->popupWanted && icon->statusIcon) {
    icon->popupWanted = false;
    PopUpAtPointer(menu);
  }
}

void OnStatusIconActivated(GtkStatusIcon*, gpointer data) {
  const TrayKeyT* key = static_cast<const TrayKeyT*>(data);
  ClickTrayIcon(key->first, key->second, WM_LBUTTONDOWN);
}

// Pops the XEmbed icon's menu up where the pointer is, outside any event of
// GTK's own (a click answered late has none to take the pointer from).
void PopUpAtPointer(GtkWidget* menu) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkRectangle point = {0, 0, 1, 1};
  if (pointer) gdk_device_get_position(pointer, nullptr, &point.x, &point.y);
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_get_default_root_window(), &point, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
}

void OnStatusIconPopup(GtkStatusIcon*, guint, guint, gpointer data) {
  TrayIconT* icon = FindIcon(*static_cast<const TrayKeyT*>(data));
  if (!icon) return;
  if (icon->menu) {
    gtk_menu_popup_at_pointer(GTK_MENU(icon->menu), nullptr);
    return;
  }
  // The icon docks before the program has answered for its menu: the
  // click waits for the menu instead of being lost.
  Log("the menu is shown once it comes");
  icon->popupWanted = true;
  AskForMenu(icon);
}

void SetIconImage(TrayIconT* icon, WORD resourceId, const std::string& tip) {
  const char* name = GetIconNameOfResource(resourceId);
#ifdef QUILLMERE_HAVE_APPINDICATOR
  if (icon->indicator) {
    app_indicator_set_icon_full(icon->indicator, name, tip.c_str());
    app_indicator_set_title(icon->indicator, tip.c_str());
  }
#endif
  if (icon->statusIcon) {
    gtk_status_icon_set_from_file(icon->statusIcon, IconPath(name).c_str());
    gtk_status_icon_set_tooltip_text(icon->statusIcon, tip.c_str());
  }
}

void AddIcon(const TrayKeyT& key, WORD resourceId, const std::string& tip) {
  if (FindIcon(key)) return;
  auto* icon = new TrayIconT;
  icon->window = key.first;
  icon->id = key.second;
  Icons()[key] = icon;
  auto* keyCopy = new TrayKeyT(key);
  if (UseXEmbed()) {
    Log("an XEmbed icon");
    icon->statusIcon = gtk_status_icon_new();
    g_signal_connect(icon->statusIcon, "activate", G_CALLBACK(OnStatusIconActivated), keyCopy);
    g_signal_connect(icon->statusIcon, "popup-menu", G_CALLBACK(OnStatusIconPopup), keyCopy);
    gtk_status_icon_set_title(icon->statusIcon, tip.c_str());
  } else {
#ifdef QUILLMERE_HAVE_APPINDICATOR
    Log("a StatusNotifierItem");
    // One item per icon of the process: the id names the program to the
    // host, which keeps the user's placement of it.
    std::string id = key.second == 0 ? std::string("quillmere") : "quillmere-" + std::to_string(key.second);
    icon->indicator = app_indicator_new_with_path(id.c_str(), GetIconNameOfResource(resourceId),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, IconDirectory().c_str());
    app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The item is exported once it has a menu; an empty one stands until
    // the window's own menu comes.
    ShowMenu(key, {});
    icon->menuShown = false;
#endif
  }
  g_object_set_data_full(G_OBJECT(icon->indicator ? static_cast<gpointer>(icon->indicator) : icon->statusIcon),
                         "quillmere-tray-key", keyCopy, [](gpointer data) { delete static_cast<TrayKeyT*>(data); });
  SetIconImage(icon, resourceId, tip);
  icon->refreshTimer = g_timeout_add_seconds(
      kMenuRefreshSeconds,
      [](gpointer data) -> gboolean {
        TrayIconT* found = FindIcon(*static_cast<const TrayKeyT*>(data));
        if (found) AskForMenu(found);
        return found ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      keyCopy);
  AskForMenu(icon);
}

// Takes the shown notification away.
void CloseShownBalloon() {
  BalloonStateT& balloon = Balloon();
  GDBusConnection* bus = SessionBus();
  if (!bus || balloon.shownId == 0) return;
  g_dbus_connection_call(bus, kNotificationsName, kNotificationsPath, kNotificationsName, "CloseNotification",
                         g_variant_new("(u)", balloon.shownId), nullptr, G_DBUS_CALL_FLAGS_NONE, kDBusCallMilliseconds,
                         nullptr, nullptr, nullptr);
  // Out at once: the program may be about to end (its icon went).
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  balloon.shownId = 0;
}

// Takes the balloon away, and one waiting to be sent; one under way goes
// once its id comes back.
void CloseBalloon() {
  BalloonStateT& balloon = Balloon();
  balloon.pending = false;
  if (balloon.sending) {
    balloon.closeWhenSent = true;
  } else {
    CloseShownBalloon();
  }
}

void DeleteIcon(const TrayKeyT& key) {
  TrayIconT* icon = FindIcon(key);
  if (!icon) return;
  Icons().erase(key);
  {
    std::lock_guard<std::mutex> guard(g_askedLock);
    g_askedMenus.erase(key.first);
  }
  if (icon->refreshTimer) g_source_remove(icon->refreshTimer);
#ifdef QUILLMERE_HAVE_APPINDICATOR
  if (icon->indicator) {
    app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(icon->indicator);
  }
#endif
  if (icon->statusIcon) {
    gtk_status_icon_set_visible(icon->statusIcon, FALSE);
    g_object_unref(icon->statusIcon);
  }
  if (icon->menu) {
    gtk_widget_destroy(icon->menu);
    g_object_unref(icon->menu);
  }
  delete icon;
  // The shell takes an icon's balloon away with the icon.
  CloseBalloon();
}

void SendBalloon();

void OnBalloonSent(GObject* source, GAsyncResult* result, gpointer) {
  BalloonStateT& balloon = Balloon();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  balloon.sending = false;
  if (reply) {
    g_variant_get(reply, "(u)", &balloon.shownId);
    g_variant_unref(reply);
  } else {
    Log(std::string("the notification was not shown: ") + (error ? error->message : "?"));
    g_clear_error(&error);
    balloon.shownId = 0;
  }
  if (balloon.closeWhenSent) {
    balloon.closeWhenSent = false;
    CloseShownBalloon();
  }
  if (balloon.pending) SendBalloon();
  if (!balloon.sending) SetNotifyUnderWay(false);
}

// Sends the pending balloon as a notification that replaces the one shown;
// one Notify at a time, so that the next one knows which to replace.
void SendBalloon() {
  BalloonStateT& balloon = Balloon();
  GDBusConnection* bus = SessionBus();
  if (!bus || balloon.sending || !balloon.pending) return;
  balloon.pending = false;
  balloon.sending = true;
  SetNotifyUnderWay(true);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quillmere"));
  // Information and warnings are ordinary; an error is urgent.
  guchar urgency = (balloon.flags & 0x3) == NIIF_ERROR ? 2 : 1;
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgency));
  // The body may hold markup for servers that read it: the text is plain.
  gchar* body = g_markup_escape_text(balloon.text.c_str(), -1);
  std::string appIcon = IconPath(GetIconNameOfResource(113));
  g_dbus_connection_call(bus, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
                         g_variant_new("(susssasa{sv}i)", "Quillmere", balloon.shownId, appIcon.c_str(),
                                       balloon.title.c_str(), body, nullptr, &hints, kBalloonMilliseconds),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kDBusCallMilliseconds, nullptr, OnBalloonSent,
                         nullptr);
  g_free(body);
}

// Texts that are not UTF-8 are shown with their bad bytes replaced, as a bus
// message must carry UTF-8.
std::string Utf8(const char* text) {
  gchar* valid = g_utf8_make_valid(text ? text : "", -1);
  std::string result = valid;
  g_free(valid);
  return result;
}

// True when the menu the owner tracks now was asked for as its tray icon's
// menu and has been taken as that: then nothing is shown and no command is
// chosen now.
bool TakeTrayMenu(HWND owner, HMENU menu) {
  {
    std::lock_guard<std::mutex> guard(g_askedLock);
    if (g_askedMenus.erase(owner) == 0) return false;
  }
  std::vector<_UiMenuItem> items = DescribeMenu(menu);
  OnGtkThread([owner, items] {
    for (auto& entry : Icons()) {
      if (entry.first.first == owner) {
        ShowMenu(entry.first, items);
        return;
      }
    }
  });
  return true;
}

// The event a window's next popup menu is for (KeepGtkMenuTrigger); GTK
// thread only.
struct MenuTriggerT {
  HWND owner = nullptr;
  GdkEvent* event = nullptr;
  GdkRectangle rect = {0, 0, 1, 1};
};
MenuTriggerT g_menuTrigger;

void DropMenuTrigger() {
  if (g_menuTrigger.event) gdk_event_free(g_menuTrigger.event);
  g_menuTrigger = MenuTriggerT{};
}

// Pops the menu up for the trigger kept for owner, if its window is still
// there, else at the screen point without one.
void PopUpMenu(GtkMenu* menu, HWND owner, POINT at) {
  MenuTriggerT trigger = g_menuTrigger;
  bool ours = trigger.event && trigger.owner == owner;
  GdkWindow* window = ours ? trigger.event->any.window : nullptr;
  if (window && !gdk_window_is_destroyed(window)) {
    // Below and right of the point, as GTK places a menu at the pointer.
    gtk_menu_popup_at_rect(menu, window, &trigger.rect, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_WEST,
                           trigger.event);
  } else {
    GdkRectangle point = {at.x, at.y, 1, 1};
    gtk_menu_popup_at_rect(menu, gdk_get_default_root_window(), &point, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  }
  if (ours) DropMenuTrigger();
}

}  // namespace

void KeepGtkMenuTrigger(HWND owner, const GdkEvent* event, GdkRectangle rect) {
  DropMenuTrigger();
  if (!event) return;
  g_menuTrigger.owner = owner;
  g_menuTrigger.event = gdk_event_copy(event);
  g_menuTrigger.rect = rect;
}

const char* GetIconNameOfResource(WORD resourceId) {
  switch (resourceId) {
    case 114:
      return "quillmere-tray";
    case 115:
      return "quillmere-tray-busy";
    default:
      return "quillmere";
  }
}

std::string GetIconFileOfResource(WORD resourceId) { return IconPath(GetIconNameOfResource(resourceId)); }

void ChangeGtkTrayIcon(DWORD change, HWND window, UINT id, HICON icon, const char* tip) {
  TrayKeyT key(window, id);
  WORD resourceId = GetIconResourceId(icon);
  std::string text = Utf8(tip);
  if (change == NIM_DELETE) {
    // Carried out before the call returns, balloon and all: a program
    // removes its icon as it ends.
    RunOnGtkThread([key] { DeleteIcon(key); });
    std::unique_lock<std::mutex> guard(g_notifyLock);
    g_notifyDone.wait_for(guard, std::chrono::milliseconds(kBalloonCloseWaitMilliseconds),
                          [] { return !g_notifyUnderWay; });
    return;
  }
  OnGtkThread([change, key, resourceId, text] {
    if (change == NIM_ADD) {
      AddIcon(key, resourceId, text);
      return;
    }
    if (TrayIconT* found = FindIcon(key)) SetIconImage(found, resourceId, text);
  });
}

void ShowGtkTrayBalloon(HWND window, UINT id, const char* title, const char* text, DWORD flags) {
  std::string shownTitle = Utf8(title);
  std::string shownText = Utf8(text);
  TrayKeyT key(window, id);
  OnGtkThread([key, shownTitle, shownText, flags] {
    if (!FindIcon(key)) return;
    BalloonStateT& balloon = Balloon();
    // An empty text takes the balloon away, as it does in the shell.
    if (shownText.empty()) {
      CloseBalloon();
      return;
    }
    balloon.title = shownTitle;
    balloon.text = shownText;
    balloon.flags = flags;
    balloon.pending = true;
    balloon.closeWhenSent = false;  // the new one replaces it
    SendBalloon();
  });
}

UINT TrackGtkMenu(HWND owner, HMENU menu, POINT at) {
  if (TakeTrayMenu(owner, menu)) return 0;
  // A popup menu of its own at the point (its top-left corner on the
  // screen); the owner's thread serves its messages meanwhile, as a menu's
  // modal loop does.
  struct PopupT {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    UINT command = 0;
    GtkWidget* menu = nullptr;
  };
  auto popup = std::make_shared<PopupT>();
  auto finish = [popup](UINT command) {
    std::lock_guard<std::mutex> guard(popup->lock);
    if (popup->done) return;
    popup->command = command;
    popup->done = true;
    popup->ended.notify_all();
  };
  std::vector<_UiMenuItem> items = DescribeMenu(menu);
  PostToGtkThread([popup, items, finish, owner, at] {
    GtkWidget* defaultItem = nullptr;
    GtkWidget* shown = BuildMenu(std::make_shared<ChoiceT>(finish), items, &defaultItem);
    g_object_ref_sink(shown);
    popup->menu = shown;
    // The menu closes before the chosen item is activated: the choice is
    // awaited one turn of the loop.
    auto* closed = new std::function<void()>([finish] { finish(0); });
    g_signal_connect_data(shown, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                                            [](gpointer call) -> gboolean {
                                              (*static_cast<std::function<void()>*>(call))();
                                              return G_SOURCE_REMOVE;
                                            },
                                            new std::function<void()>(*static_cast<std::function<void()>*>(data)),
                                            [](gpointer call) { delete static_cast<std::function<void()>*>(call); });
                          }),
                          closed, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          static_cast<GConnectFlags>(0));
    PopUpMenu(GTK_MENU(shown), owner, at);
    if (!gtk_widget_get_visible(shown)) finish(0);
  });
  bool quitting = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(popup->lock);
      if (popup->ended.wait_for(guard, std::chrono::milliseconds(20), [&] { return popup->done; })) break;
    }
    MSG message;
    for (int served = 0; !quitting && served < 100 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); ++served) {
      if (message.message == WM_QUIT) {
        // The loop that asked for it gets it once the menu is gone.
        quitting = true;
        PostToGtkThread([popup] {
          if (popup->menu) gtk_menu_shell_cancel(GTK_MENU_SHELL(popup->menu));
        });
        PostQuitMessage(static_cast<int>(message.wParam));
        break;
      }
      DispatchMessageA(&message);
    }
  }
  PostToGtkThread([popup] {
    if (!popup->menu) return;
    gtk_widget_destroy(popup->menu);
    g_object_unref(popup->menu);
    popup->menu = nullptr;
  });
  return popup->command;
}
