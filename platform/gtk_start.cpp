// GTK's start-up on the display, starting no bus and no service of its own.
#include "platform/gtk_start.h"

#include <cstring>
#include <gio/gio.h>
#include <gtk/gtk.h>

static const char session_bus_variable[] = "DBUS_SESSION_BUS_ADDRESS";

// GTK's accessibility bridge waits for ever on a bus that accepts and never
// answers; a bus that has not answered in this time counts as none.
enum { bus_answer_limit_ms = 2000 };

const char* named_session_bus()
{
    const char* address = g_getenv(session_bus_variable);
    if (!address || !*address || std::strstr(address, "autolaunch:"))
        return nullptr;
    return address;
}

static void step_finished(GObject*, GAsyncResult* result, gpointer data)
{
    *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
}

// Runs the thread's default main context until the step started has
// finished; its result, which the caller releases.
static GAsyncResult* finish_step(GAsyncResult*& result)
{
    while (!result)
        g_main_context_iteration(g_main_context_get_thread_default(), TRUE);
    GAsyncResult* finished = result;
    result = nullptr;
    return finished;
}

GDBusConnection* connect_to_bus(const char* address, GCancellable* cancellable)
{
    // GLib's own Hello, sent for a connection flagged as one to a message bus,
    // ignores the cancellable and waits 25 s for its reply: this one is sent
    // as any other call, so that cancelling ends it.
    GAsyncResult* result = nullptr;
    g_dbus_connection_new_for_address(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                      nullptr, cancellable, step_finished, &result);
    GAsyncResult* connected = finish_step(result);
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(connected, nullptr);
    g_object_unref(connected);
    if (!bus)
        return nullptr;
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, step_finished, &result);
    GAsyncResult* answered = finish_step(result);
    GVariant* unique_name = g_dbus_connection_call_finish(bus, answered, nullptr);
    g_object_unref(answered);
    if (!unique_name) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return nullptr;
    }
    g_variant_unref(unique_name);
    return bus;
}

static gboolean time_is_up(gpointer cancellable)
{
    g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
    return G_SOURCE_REMOVE;
}

// Whether the bus at address takes a connection and answers it in time.
static bool bus_answers(const char* address)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    GSource* time_limit = g_timeout_source_new(bus_answer_limit_ms);
    g_source_set_callback(time_limit, time_is_up, cancellable, nullptr);
    g_source_attach(time_limit, context);
    GDBusConnection* bus = connect_to_bus(address, cancellable);
    const bool answered = bus != nullptr;
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_source_destroy(time_limit);
    g_source_unref(time_limit);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return answered;
}

bool start_gtk(int* argc, char*** argv)
{
    const char* address = named_session_bus();
    if (address && bus_answers(address))
        return gtk_init_check(argc, argv);
    // An address of no transport reaches no bus, so the accessibility bridge
    // and GIO find none and launch none. The default file system, made
    // meanwhile, is GIO's local one: gvfs's would otherwise connect later.
    // The programs this process starts get the environment as it was.
    gchar* given = g_strdup(g_getenv(session_bus_variable));
    g_setenv(session_bus_variable, "disabled:", TRUE);
    const bool display = gtk_init_check(argc, argv);
    if (display)
        g_vfs_get_default();
    if (given)
        g_setenv(session_bus_variable, given, TRUE);
    else
        g_unsetenv(session_bus_variable);
    g_free(given);
    return display;
}
