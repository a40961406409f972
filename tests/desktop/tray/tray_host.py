#!/usr/bin/python3
"""The desktop's side of the tray for the desktop tests, on the session bus
named by DBUS_SESSION_BUS_ADDRESS: a StatusNotifierWatcher (with a host
registered, as a panel would) and a notification server. Everything that
reaches them is written to standard output, one JSON object a line:

  {"event": "ready"}
  {"event": "item", "service": BUS_NAME, "path": OBJECT_PATH}
  {"event": "notify", "id": ID, "replaces": ID, "app": ..., "icon": ...,
   "summary": ..., "body": ..., "timeout": MS, "hints": {...}}
  {"event": "close", "id": ID}

It serves until standard input closes or it is signalled. With
--no-watcher it is a notification server only: a desktop whose panel knows
no StatusNotifierItems.
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
PROPERTIES = "org.freedesktop.DBus.Properties"


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def plain(value):
    """A D-Bus value as plain JSON-able Python."""
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names itself by its object path (on the caller's
        # connection) or by a bus name (at the usual path).
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append(name + path)
        report(event="item", service=str(name), path=str(path))
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.last = 0

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        if replaces:
            shown = int(replaces)
        else:
            self.last += 1
            shown = self.last
        report(event="notify", id=shown, replaces=int(replaces), app=str(app), icon=str(icon),
               summary=str(summary), body=str(body), timeout=int(timeout), hints=plain(hints))
        return dbus.UInt32(shown)

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, shown):
        report(event="close", id=int(shown))

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("quillmere-test-host", "Quillmere", "1", "1.2")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    notifications = Notifications(bus)
    names = [dbus.service.BusName(NOTIFICATIONS, bus)]
    watcher = None
    if "--no-watcher" not in sys.argv[1:]:
        watcher = Watcher(bus)
        names.append(dbus.service.BusName(WATCHER, bus))
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      lambda *unused: loop.quit() or False)
    report(event="ready")
    loop.run()
    del names, watcher, notifications


if __name__ == "__main__":
    main()
