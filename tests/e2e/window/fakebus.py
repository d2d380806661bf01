#!/usr/bin/python3
"""Stand-ins for the desktop's session services on a private bus: a StatusNotifierWatcher that
accepts tray items (unless --no-watcher) and a Notifications service. Prints one JSON line per
event on stdout ("ready", "item", "notify"); reads commands on stdin:
  click LABEL   send "clicked" to the item's menu entry with that label
  activate      the item's secondary activation (what a middle click does)
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

NOTIFY_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>"""

with_watcher = "--no-watcher" not in sys.argv
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []  # (bus name, object path)
notified = [0]


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def item_props(name, path):
    r = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                      GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)),
                      GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack()[0]


def watcher_call(conn, sender, path, iface, method, params, inv):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        name, obj = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append((name, obj))
        inv.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + obj,)))
        try:
            p = item_props(name, obj)
            emit({"event": "item", "title": p.get("Title"), "status": p.get("Status"),
                  "icon": p.get("IconName"), "themePath": p.get("IconThemePath"), "menu": p.get("Menu")})
        except GLib.Error as e:
            emit({"event": "item", "error": e.message})
    elif method == "RegisterStatusNotifierHost":
        inv.return_value(None)
    else:
        inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def watcher_prop(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [n + o for n, o in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def notify_call(conn, sender, path, iface, method, params, inv):
    if method == "Notify":
        a = params.unpack()
        notified[0] += 1
        emit({"event": "notify", "app": a[0], "summary": a[3], "body": a[4]})
        inv.return_value(GLib.Variant("(u)", (notified[0],)))
    elif method == "GetCapabilities":
        inv.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        inv.return_value(GLib.Variant("(ssss)", ("fake", "test", "1", "1.2")))
    else:
        inv.return_value(None)


def menu_entries(name, menu_path):
    r = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, layout = r.unpack()
    out = []

    def walk(node):
        node_id, props, children = node
        if "label" in props:
            out.append((node_id, props["label"].replace("_", "")))
        for c in children:
            walk(c)
    walk(layout)
    return out


def command(channel, cond):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    parts = line.strip().split(" ", 1)
    try:
        name, obj = items[-1]
        if parts[0] == "click":
            menu = item_props(name, obj)["Menu"]
            hits = [i for i, label in menu_entries(name, menu) if label == parts[1]]
            if not hits:
                emit({"event": "error", "message": "no menu entry " + parts[1]})
                return True
            bus.call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (hits[0], "clicked", GLib.Variant("i", 0), 0)),
                          None, Gio.DBusCallFlags.NONE, 5000, None)
            emit({"event": "clicked", "label": parts[1]})
        elif parts[0] == "activate":
            bus.call_sync(name, obj, "org.kde.StatusNotifierItem", "SecondaryActivate",
                          GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 5000, None)
            emit({"event": "activated"})
    except (GLib.Error, IndexError, KeyError) as e:
        emit({"event": "error", "message": str(e)})
    return True


if with_watcher:
    bus.register_object("/StatusNotifierWatcher", Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0],
                        watcher_call, watcher_prop, None)
bus.register_object("/org/freedesktop/Notifications", Gio.DBusNodeInfo.new_for_xml(NOTIFY_XML).interfaces[0],
                    notify_call, None, None)
names = ["org.freedesktop.Notifications"] + (["org.kde.StatusNotifierWatcher"] if with_watcher else [])
for n in names:
    r = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      GLib.Variant("(su)", (n, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    if r.unpack()[0] != 1:
        sys.exit("could not own " + n)
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
emit({"event": "ready"})
loop.run()
