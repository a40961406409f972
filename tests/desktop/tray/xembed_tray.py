#!/usr/bin/python3
"""A panel's system tray of the XEmbed kind (the freedesktop system tray
protocol) for the desktop tests, on the X display named by DISPLAY: it owns
the tray selection, announces itself, docks the icons that ask and embeds
them. What happens is written to standard output, one JSON object a line:

  {"event": "ready"}
  {"event": "docked", "window": ICON_WINDOW, "width": W, "height": H}

Commands come on standard input, one a line, and act as the user's mouse and
keyboard through the XTEST extension:

  click BUTTON      press and release the button over the docked icon
  key NAME          press and release a key (an X keysym name: Down, Return)
  popup             wait (10 s at most) until a popup menu is on the screen:
                    a viewable override-redirect top-level window on it of
                    the popup-menu type (not a tooltip)

Each command is answered with {"event": "done", "command": COMMAND} (popup
adds "shown": true or false, and "where": its rectangle [x, y, w, h]).

It serves until standard input closes.
"""
import json
import os
import select
import sys
import time

from Xlib import X, XK, display
from Xlib.ext import xtest
from Xlib.protocol import event

REQUEST_DOCK = 0
XEMBED_EMBEDDED_NOTIFY = 0
ICON_SIZE = 24


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def wait_for_popup(shown, root):
    """The popup's rectangle on the screen [x, y, width, height]; None when
    none came."""
    kind = shown.intern_atom("_NET_WM_WINDOW_TYPE")
    popup_menu = shown.intern_atom("_NET_WM_WINDOW_TYPE_POPUP_MENU")
    for _ in range(200):
        for child in root.query_tree().children:
            try:
                attributes = child.get_attributes()
                if not attributes.override_redirect or attributes.map_state != X.IsViewable:
                    continue
                # The icon's tooltip is such a window too.
                types = child.get_full_property(kind, X.AnyPropertyType)
                if types is None or popup_menu not in types.value:
                    continue
                geometry = child.get_geometry()
                # GTK keeps small windows of its own off the screen.
                if geometry.x >= 0 and geometry.y >= 0 and geometry.width > 16 and geometry.height > 16:
                    return [geometry.x, geometry.y, geometry.width, geometry.height]
            except Exception:
                continue  # gone meanwhile
        time.sleep(0.05)
    return None


def main():
    shown = display.Display()
    screen = shown.screen()
    root = screen.root
    selection = shown.intern_atom("_NET_SYSTEM_TRAY_S%d" % shown.get_default_screen())
    opcode = shown.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
    manager = shown.intern_atom("MANAGER")
    xembed = shown.intern_atom("_XEMBED")
    panel = root.create_window(0, 0, 200, ICON_SIZE, 0, screen.root_depth,
                               event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
    panel.map()
    panel.set_selection_owner(selection, X.CurrentTime)
    announce = event.ClientMessage(window=root, client_type=manager,
                                   data=(32, [X.CurrentTime, selection, panel.id, 0, 0]))
    root.send_event(announce, event_mask=X.StructureNotifyMask)
    shown.sync()
    report(event="ready")

    icon = None
    lines = b""
    while True:
        while shown.pending_events():
            got = shown.next_event()
            if got.type == X.ClientMessage and got.client_type == opcode and got.data[1][1] == REQUEST_DOCK:
                icon = shown.create_resource_object("window", got.data[1][2])
                icon.reparent(panel, 0, 0)
                icon.configure(width=ICON_SIZE, height=ICON_SIZE)
                icon.map()
                notify = event.ClientMessage(window=icon, client_type=xembed,
                                             data=(32, [X.CurrentTime, XEMBED_EMBEDDED_NOTIFY, 0, panel.id, 0]))
                icon.send_event(notify)
                shown.sync()
                report(event="docked", window=icon.id, width=ICON_SIZE, height=ICON_SIZE)
        ready, _, _ = select.select([shown.fileno(), sys.stdin.fileno()], [], [], 0.5)
        if sys.stdin.fileno() in ready:
            chunk = os.read(sys.stdin.fileno(), 4096)
            if not chunk:
                return
            lines += chunk
            while b"\n" in lines:
                line, lines = lines.split(b"\n", 1)
                words = line.decode().split()
                if words[:1] == ["click"] and icon is not None:
                    place = root.translate_coords(icon, ICON_SIZE // 2, ICON_SIZE // 2)
                    xtest.fake_input(shown, X.MotionNotify, x=place.x, y=place.y)
                    xtest.fake_input(shown, X.ButtonPress, int(words[1]))
                    xtest.fake_input(shown, X.ButtonRelease, int(words[1]))
                elif words[:1] == ["popup"]:
                    where = wait_for_popup(shown, root)
                    report(event="done", command="popup", shown=where is not None, where=where)
                    continue
                elif words[:1] == ["key"]:
                    code = shown.keysym_to_keycode(XK.string_to_keysym(words[1]))
                    xtest.fake_input(shown, X.KeyPress, code)
                    xtest.fake_input(shown, X.KeyRelease, code)
                shown.sync()
                report(event="done", command=" ".join(words))


if __name__ == "__main__":
    main()
