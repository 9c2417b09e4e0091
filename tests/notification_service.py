#!/usr/bin/python3
# A notification service of the tests' own on the session bus that
# DBUS_SESSION_BUS_ADDRESS names: appends every notification it is sent to
# LOG as one line "APP|SUMMARY|BODY", and makes the file READY once it owns
# its name. Its capabilities are the rest of the arguments.
#   notification_service.py LOG READY [CAPABILITY...]
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>
"""

log_path, ready_path, capabilities = sys.argv[1], sys.argv[2], sys.argv[3:]
sent = 0


def called(connection, sender, path, interface, method, parameters, invocation):
    global sent
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (capabilities,)))
    else:
        app, _, _, summary, body = parameters.unpack()[:5]
        with open(log_path, "a") as log:
            log.write("%s|%s|%s\n" % (app, summary, body))
        sent += 1
        invocation.return_value(GLib.Variant("(u)", (sent,)))


def acquired(connection, name):
    open(ready_path, "w").close()


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], called, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                               Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.MainLoop().run()
