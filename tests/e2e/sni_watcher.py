#!/usr/bin/python3
"""A stand-in org.kde.StatusNotifierWatcher on the session bus (what a desktop's tray runs):
sni_watcher.py [--no-host]. Accepts every RegisterStatusNotifierItem and prints "ready" once it
owns the name, then "registered <service>" for each icon.

A watcher alone shows nothing: the icons appear only while a StatusNotifierHost (the panel's tray)
is registered with it. By default one is; with --no-host none is (GNOME with the extension's
watcher but no host, a panel without its tray applet). The lines "host on" and "host off" on
standard input register and unregister the host, with the watcher's signals, and are answered
"host on"/"host off"."""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
<signal name="StatusNotifierHostUnregistered"/>
</interface></node>"""

items = []
state = {"host": "--no-host" not in sys.argv[1:], "conn": None}
PATH, IFACE = "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        items.append(service)
        print("registered", service, flush=True)
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", state["host"])
    return GLib.Variant("i", 0)


def on_bus(conn, name):
    state["conn"] = conn
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object(PATH, node.interfaces[0], on_call, on_get, None)


def on_name(conn, name):
    print("ready", flush=True)


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        return False
    cmd = line.strip()
    if cmd in ("host on", "host off"):
        state["host"] = cmd == "host on"
        signal = "StatusNotifierHostRegistered" if state["host"] else "StatusNotifierHostUnregistered"
        state["conn"].emit_signal(None, PATH, IFACE, signal, None)
        print(cmd, flush=True)
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *a: sys.exit(1))
GLib.MainLoop().run()
