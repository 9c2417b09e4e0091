#!/usr/bin/python3
# A notification service of the tests' own on the session bus that
# DBUS_SESSION_BUS_ADDRESS names: appends every notification it is sent to
# LOG as one line "APP|SUMMARY|BODY", and makes the file READY once it owns
# its name. Its capabilities are the rest of the arguments. With
# --leave-when-asked, it gives up its name when first asked for its
# capabilities, before it answers: a service that leaves the bus between a
# look for it and a call to it. With --never-answer, it takes its name and
# answers no call: a service that hangs.
#   notification_service.py [--leave-when-asked | --never-answer] LOG READY [CAPABILITY...]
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

arguments = sys.argv[1:]
leave_when_asked = arguments[:1] == ["--leave-when-asked"]
never_answer = arguments[:1] == ["--never-answer"]
if leave_when_asked or never_answer:
    arguments = arguments[1:]
log_path, ready_path, capabilities = arguments[0], arguments[1], arguments[2:]
sent = 0
unanswered = []


def called(connection, sender, path, interface, method, parameters, invocation):
    global sent
    if never_answer:
        unanswered.append(invocation)
    elif method == "GetCapabilities":
        if leave_when_asked:
            Gio.bus_unown_name(owner)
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
owner = Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                                       Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.MainLoop().run()
