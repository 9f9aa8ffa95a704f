#!/usr/bin/env python3
"""A small StatusNotifierWatcher (and host) on the session bus of
DBUS_SESSION_BUS_ADDRESS, for the tray tests.

Usage: sni_watcher.py --out FILE

It owns org.kde.StatusNotifierWatcher, says a host is registered, and for
every item that registers appends one JSON line to FILE: the item's bus name
and object path, its org.kde.StatusNotifierItem properties and the top level
of its com.canonical.dbusmenu layout ([{"id": .., "label": ..}, ...]). An item
whose bus name goes away is appended as {"gone": name}. The first line,
{"ready": true}, is written once the name is owned.
"""

import argparse
import json

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
# An item's menu is exported by an object of its own, which may come on the
# bus a little after the item registered: it is asked for again this often,
# for at most this long.
MENU_ASK_EVERY_MS = 20
MENU_WAIT_MS = 20000
NO_OBJECT = ("org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownObject")


def plain(value):
    """D-Bus values as JSON ones."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (int, dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64)):
        return int(value)
    if isinstance(value, (list, dbus.Array, dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dict, dbus.Dictionary)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


class Watcher(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.out = out
        self.items = []
        bus.add_signal_receiver(self.owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus")

    def write(self, record):
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")

    def describe(self, name, path, waited_ms=0):
        if name + path not in self.items:
            return False  # gone meanwhile
        item = self.bus.get_object(name, path)
        props = plain(item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE))
        menu = []
        if props.get("Menu"):
            menu_object = self.bus.get_object(name, props["Menu"])
            try:
                layout = menu_object.GetLayout(0, 1, dbus.Array([], signature="s"), dbus_interface=MENU)
            except dbus.DBusException as e:
                if e.get_dbus_name() not in NO_OBJECT or waited_ms >= MENU_WAIT_MS:
                    raise
                # Not exported yet: the item is described once its menu is.
                GLib.timeout_add(MENU_ASK_EVERY_MS, self.describe, name, path, waited_ms + MENU_ASK_EVERY_MS)
                return False
            for child in layout[1][2]:
                menu.append({"id": int(child[0]), "label": str(child[1].get("label", ""))})
        self.write({"service": name, "path": path, "props": props, "menu": menu})
        return False

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        # Asked after this call has been answered: the item may wait for it.
        GLib.idle_add(self.describe, name, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "ProtocolVersion": dbus.Int32(0),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
        }

    def owner_changed(self, name, old, new):
        if new or not old:
            return
        gone = [i for i in self.items if i.startswith(name + "/")]
        for i in gone:
            self.items.remove(i)
            self.StatusNotifierItemUnregistered(i)
        if gone:
            self.write({"gone": name})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, args.out)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)  # owned while referenced
    watcher.write({"ready": True, "name": name.get_name()})
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
