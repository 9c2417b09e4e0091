"""Asks tumbler for one preview as Thunar does, on the session bus it runs on.

    tumbler_queue.py TUMBLERD PATH FLAVOUR

Starts TUMBLERD, queues PATH under the content type that GIO finds for it,
prints that type and every signal of the request, and stops TUMBLERD again.
Exits 0 when the preview is ready, 1 when tumbler reports an error, 2 when
no answer comes in time.
"""
import subprocess
import sys

from gi.repository import Gio, GLib

SERVICE = "org.freedesktop.thumbnails.Thumbnailer1"
OBJECT = "/org/freedesktop/thumbnails/Thumbnailer1"
SECONDS = 30


def wait_for_service(bus):
    for _ in range(SECONDS * 10):
        owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner",
                              GLib.Variant("(s)", (SERVICE,)), None, 0, -1, None)
        if owned.unpack()[0]:
            return True
        GLib.usleep(100000)
    return False


def request(bus, uri, content_type, flavour):
    loop = GLib.MainLoop()
    outcome = {"ready": False, "error": False, "finished": False}

    def on_signal(connection, sender, path, interface, name, parameters):
        print(name, parameters.unpack(), flush=True)
        if name == "Ready":
            outcome["ready"] = True
        elif name == "Error":
            outcome["error"] = True
        elif name == "Finished":
            outcome["finished"] = True
            loop.quit()

    bus.signal_subscribe(SERVICE, SERVICE, None, OBJECT, None, Gio.DBusSignalFlags.NONE,
                         on_signal)
    bus.call_sync(SERVICE, OBJECT, SERVICE, "Queue",
                  GLib.Variant("(asasssu)", ([uri], [content_type], flavour, "default", 0)),
                  None, 0, -1, None)
    GLib.timeout_add_seconds(SECONDS, loop.quit)
    loop.run()
    if not outcome["finished"]:
        return 2
    return 0 if outcome["ready"] and not outcome["error"] else 1


def main():
    tumblerd, path, flavour = sys.argv[1:4]
    source = Gio.File.new_for_path(path)
    content_type = source.query_info("standard::content-type", 0, None).get_content_type()
    print("content type", content_type, flush=True)
    daemon = subprocess.Popen([tumblerd])
    try:
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        if not wait_for_service(bus):
            return 2
        return request(bus, source.get_uri(), content_type, flavour)
    finally:
        daemon.terminate()
        daemon.wait()


sys.exit(main())
