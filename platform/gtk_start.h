// Starting GTK on the display without starting a session bus or any service.
#ifndef PLATFORM_GTK_START_H
#define PLATFORM_GTK_START_H

#include <gio/gio.h>

// The session bus that DBUS_SESSION_BUS_ADDRESS names; null when it names
// none or an address that would launch one.
const char* named_session_bus();

// Connects to the message bus at address and says Hello to it, running the
// thread's default main context meanwhile: the connection, or null when the
// bus refused, failed to answer or cancellable fired first, which ends every
// step, the Hello included.
GDBusConnection* connect_to_bus(const char* address, GCancellable* cancellable);

// Connects to the display as gtk_init_check does; whether there is one. With
// a session bus named that answers within 2 s, GTK uses what the session
// offers. Without one, none is started: neither GTK's accessibility bridge
// nor GIO (with its gvfs module) can launch a bus (X11 autolaunch) or the
// services that they would start on it.
bool start_gtk(int* argc, char*** argv);

#endif
