#!/usr/bin/python3
"""A stand-in for the desktop's Settings portal (org.freedesktop.portal.Desktop, interface
org.freedesktop.portal.Settings, version 2) on the session bus: settings_portal.py <scheme>
[<version>]. Answers Read, ReadOne and ReadAll for org.freedesktop.appearance color-scheme (0 no
preference, 1 dark, 2 light) and prints "ready" once it owns the name; as version 1 (older
portals) it has no ReadOne, and a call of it fails as an unknown method. A line "<scheme>" on standard input
changes the value, sends SettingChanged as the desktop does, and is answered "set <scheme>"."""
import re
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.portal.Settings">
<method name="ReadAll"><arg type="as" name="namespaces" direction="in"/>
  <arg type="a{sa{sv}}" name="value" direction="out"/></method>
<method name="Read"><arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
  <arg type="v" name="value" direction="out"/></method>
<method name="ReadOne"><arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
  <arg type="v" name="value" direction="out"/></method>
<signal name="SettingChanged"><arg type="s" name="namespace"/><arg type="s" name="key"/><arg type="v" name="value"/></signal>
<property name="version" type="u" access="read"/>
</interface></node>"""
PATH, IFACE, NS, KEY = "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", \
    "org.freedesktop.appearance", "color-scheme"
state = {"scheme": int(sys.argv[1]), "conn": None}
VERSION = int(sys.argv[2]) if len(sys.argv) > 2 else 2
if VERSION < 2:
    XML = re.sub(r'<method name="ReadOne">.*?</method>\n', "", XML, flags=re.S)


def on_call(conn, sender, path, iface, method, params, invocation):
    value = GLib.Variant("u", state["scheme"])
    if method == "ReadAll":
        invocation.return_value(GLib.Variant("(a{sa{sv}})", ({NS: {KEY: value}},)))
        return
    ns, key = params.unpack()
    if (ns, key) != (NS, KEY):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
    elif method == "Read":  # the older form wraps the value twice
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value),)))
    else:
        invocation.return_value(GLib.Variant("(v)", (value,)))


def on_bus(conn, name):
    state["conn"] = conn
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object(PATH, node.interfaces[0], on_call, lambda *a: GLib.Variant("u", VERSION), None)


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        return False
    state["scheme"] = int(line)
    state["conn"].emit_signal(None, PATH, IFACE, "SettingChanged",
                              GLib.Variant("(ssv)", (NS, KEY, GLib.Variant("u", state["scheme"]))))
    print("set", state["scheme"], flush=True)
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda *a: print("ready", flush=True), lambda *a: sys.exit(1))
GLib.MainLoop().run()
