#!/usr/bin/python3
"""A minimal XEmbed system tray manager on the X display, standing in for a panel's
notification area.

It takes the tray selection of screen 0 and prints one line per event a test cares about:
"ready" once it manages the tray, "dock <window>" for each icon that asks to be docked,
"unmapped <window>" when a docked icon asks not to be shown and "gone <window>" when it is
destroyed. The icons are not reparented: the test only counts them.
"""
import sys

from Xlib import X, display, error

XEMBED_MAPPED = 1
REQUEST_DOCK = 0


def main() -> int:
    connection = display.Display()
    connection.set_error_handler(lambda *_: None)  # a docked icon may be gone before it is asked
    screen = connection.screen()
    root = screen.root
    selection = connection.intern_atom(f"_NET_SYSTEM_TRAY_S{connection.get_default_screen()}")
    opcode = connection.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
    xembed_info = connection.intern_atom("_XEMBED_INFO")
    manager = connection.intern_atom("MANAGER")

    owner = root.create_window(-1, -1, 1, 1, 0, screen.root_depth, event_mask=X.StructureNotifyMask)
    owner.set_selection_owner(selection, X.CurrentTime)
    if connection.get_selection_owner(selection) != owner:
        print("the tray selection is taken", file=sys.stderr, flush=True)
        return 1
    from Xlib.protocol import event
    announcement = event.ClientMessage(window=root, client_type=manager,
                                       data=(32, [X.CurrentTime, selection, owner.id, 0, 0]))
    root.send_event(announcement, event_mask=X.StructureNotifyMask)
    connection.flush()
    print("ready", flush=True)

    docked: set[int] = set()
    while True:
        received = connection.next_event()
        if received.type == X.ClientMessage and received.client_type == opcode:
            fields = received.data[1]
            if fields[1] == REQUEST_DOCK:
                icon = connection.create_resource_object("window", fields[2])
                icon.change_attributes(event_mask=X.StructureNotifyMask | X.PropertyChangeMask)
                docked.add(icon.id)
                try:
                    owner_class = icon.get_wm_class()
                except error.BadWindow:
                    owner_class = None
                print(f"dock {icon.id:#x} {owner_class}", flush=True)
        elif received.type == X.DestroyNotify and received.window.id in docked:
            docked.discard(received.window.id)
            print(f"gone {received.window.id:#x}", flush=True)
        elif received.type == X.UnmapNotify and received.window.id in docked:
            print(f"unmapped {received.window.id:#x}", flush=True)
        elif received.type == X.PropertyNotify and received.atom == xembed_info and received.window.id in docked:
            try:
                info = received.window.get_full_property(xembed_info, X.AnyPropertyType)
            except error.BadWindow:
                continue  # destroyed meanwhile: its DestroyNotify follows
            if info is not None and len(info.value) >= 2 and not info.value[1] & XEMBED_MAPPED:
                print(f"unmapped {received.window.id:#x}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
