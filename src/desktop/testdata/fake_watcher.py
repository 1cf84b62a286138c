#!/usr/bin/python3
# A StatusNotifierWatcher on the session bus, standing in for a desktop's
# tray host. Usage: fake_watcher.py <command file> <program> [args...]
# It owns the watcher name, starts the program, prints the items that
# register and their menus ("MENU <label>|<label>"), and clicks menu items
# named by "click <label>" lines appended to the command file. When the
# program ends it prints "EXIT <code>" and ends too.
import subprocess
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

commands, program = sys.argv[1], sys.argv[2:]
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []
menu = {}  # label -> (bus name, menu path, id)
done = 0


def say(text):
    print(text, flush=True)


def read_menu(sender, path):
    props = bus.call_sync(sender, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                          GLib.VariantType("(v)"), 0, 5000, None).unpack()[0]
    layout = bus.call_sync(sender, props, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, ["label"])), None, 0, 5000, None).unpack()
    labels = []
    for child in layout[1][2]:
        cid, cprops, _ = child
        label = cprops.get("label", "")
        labels.append(label)
        menu[label] = (sender, props, cid)
    say("MENU " + "|".join(labels))
    return False


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        item_path = service if service.startswith("/") else "/StatusNotifierItem"
        item_bus = sender if service.startswith("/") else service
        items.append(item_bus + item_path)
        say("REGISTERED " + item_path)
        invocation.return_value(None)
        GLib.timeout_add(300, read_menu, item_bus, item_path)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def poll_commands():
    global done
    try:
        with open(commands) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    for line in lines[done:]:
        done += 1
        if line.startswith("click "):
            label = line[len("click "):]
            if label not in menu:
                say("NO ITEM " + label)
                continue
            sender, path, cid = menu[label]
            bus.call_sync(sender, path, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("i", 0), 0)), None, 0, 5000, None)
            say("CLICKED " + label)
    return True


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
# Owned before the program starts (RequestName answers once it is): an
# indicator that finds no watcher yet never registers.
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 0)), GLib.VariantType("(u)"), 0, 5000, None)

child = subprocess.Popen(program)


def check_child():
    code = child.poll()
    if code is None:
        return True
    say("EXIT %d" % code)
    loop.quit()
    return False


GLib.timeout_add(100, poll_commands)
GLib.timeout_add(100, check_child)
loop.run()
