#!/usr/bin/python3
"""A stand-in org.freedesktop.Notifications server on the session bus that records each
Notify call as one JSON line: notification_server.py <record file> [--silent]. Prints "ready"
once it owns the name. With --silent it records Notify calls and never answers them, like a
hung daemon.

Each record holds the call's values, the id it was given and its hints.
A Notify that replaces an id it gave keeps that id, as a desktop does. The test plays the
user through methods of the test interface org.tarvex.StandIn on the same object:
  Click(u id, s token)      ActivationToken(id, token), then ActionInvoked(id, "default"),
                            then NotificationClosed(id, 2): what a desktop sends for a click
  Close(u id, u reason)     NotificationClosed(id, reason)
"""
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify">
 <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
 <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
 <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
</method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation">
 <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
</method>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
<signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface>
<interface name="org.tarvex.StandIn">
<method name="Click"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
<method name="Close"><arg type="u" direction="in"/><arg type="u" direction="in"/></method>
</interface></node>"""

PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"

record = sys.argv[1]
silent = "--silent" in sys.argv[2:]
counter = [0]
shown = set()
unanswered = []  # kept alive so that the calls stay open


def emit(conn, signal, signature, values):
    conn.emit_signal(None, PATH, IFACE, signal, GLib.Variant(signature, values))


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        if replaces and replaces in shown:
            nid = replaces
        else:
            counter[0] += 1
            nid = counter[0]
        shown.add(nid)
        with open(record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"id": nid, "app_name": app, "replaces_id": replaces, "app_icon": icon,
                                "summary": summary, "body": body, "actions": actions,
                                "hints": hints, "timeout": timeout}) + "\n")
        if silent:
            unanswered.append(invocation)
            return
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tarvex", "1", "1.2")))
    elif method == "Click":
        nid, token = params.unpack()
        invocation.return_value(None)
        emit(conn, "ActivationToken", "(us)", (nid, token))
        emit(conn, "ActionInvoked", "(us)", (nid, "default"))
        shown.discard(nid)
        emit(conn, "NotificationClosed", "(uu)", (nid, 2))
    elif method == "Close":
        nid, reason = params.unpack()
        invocation.return_value(None)
        shown.discard(nid)
        emit(conn, "NotificationClosed", "(uu)", (nid, reason))
    else:
        invocation.return_value(None)


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in node.interfaces:
        conn.register_object(PATH, interface, on_call, None, None)


def on_name(conn, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit(1))
GLib.MainLoop().run()
