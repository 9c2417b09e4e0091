// The notification at the end of a selection's work, sent over the session bus.
#include "opener/finished_notification.h"

#include "platform/gtk_start.h"

#include <cstring>
#include <gio/gio.h>
#include <libintl.h>

// The whole notification, the connection included, gives up after this long.
enum { notification_time_limit_ms = 5000 };

static const char service[] = "org.freedesktop.Notifications";
static const char service_path[] = "/org/freedesktop/Notifications";

// Every step of the notification runs on a main context of its own, so that
// the time limit also covers a bus that accepts the connection and never
// answers; once it has passed, the step in progress is cancelled.
struct bus_session {
    GMainContext* context;
    GCancellable* cancellable;
    GAsyncResult* result;  // of the step just finished
};

static void step_finished(GObject*, GAsyncResult* result, gpointer data)
{
    static_cast<bus_session*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

static gboolean time_is_up(gpointer data)
{
    g_cancellable_cancel(static_cast<bus_session*>(data)->cancellable);
    return G_SOURCE_REMOVE;
}

// Runs the context until the step started has finished; its result, which
// the caller releases.
static GAsyncResult* finish_step(bus_session& session)
{
    while (!session.result)
        g_main_context_iteration(session.context, TRUE);
    GAsyncResult* result = session.result;
    session.result = nullptr;
    return result;
}

// The session bus named by the environment, never one started for this
// process: GLib's own lookup would launch a bus where there is none.
static GDBusConnection* connect_to_session_bus(bus_session& session)
{
    const char* address = named_session_bus();
    if (!address)
        return nullptr;
    return connect_to_bus(address, session.cancellable);
}

// A call to the notification service, which the bus may start for it as
// for any application's notification; the reply, or null. A service that is
// started but does not answer is given up with the rest of the notification.
static GVariant* call(bus_session& session, GDBusConnection* bus, const char* method,
                      GVariant* parameters, const char* reply_type)
{
    g_dbus_connection_call(bus, service, service_path, service, method, parameters,
                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                           notification_time_limit_ms, session.cancellable, step_finished,
                           &session);
    GAsyncResult* result = finish_step(session);
    GVariant* reply = g_dbus_connection_call_finish(bus, result, nullptr);
    g_object_unref(result);
    return reply;
}

// Whether the service reads a notification's body as markup, where a folder's
// name must then be escaped. Asking also has the bus start the service where
// it starts it on demand.
static bool body_is_markup(bus_session& session, GDBusConnection* bus)
{
    GVariant* reply = call(session, bus, "GetCapabilities", nullptr, "(as)");
    if (!reply)
        return false;
    GVariantIter* capabilities;
    g_variant_get(reply, "(as)", &capabilities);
    bool markup = false;
    const char* capability;
    while (g_variant_iter_loop(capabilities, "&s", &capability))
        markup = markup || std::strcmp(capability, "body-markup") == 0;
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
    return markup;
}

static gchar* body_text(const char* only_folder, int folder_count, bool markup)
{
    if (!only_folder)
        return g_strdup_printf(ngettext("In %d folder", "In %d folders", folder_count),
                               folder_count);
    gchar* shown = g_filename_display_name(only_folder);
    gchar* escaped = markup ? g_markup_escape_text(shown, -1) : g_strdup(shown);
    gchar* body = g_strdup_printf(gettext("In %s"), escaped);
    g_free(escaped);
    g_free(shown);
    return body;
}

static gchar* summary_text(int converted, int file_count)
{
    if (converted == 0)
        return g_strdup(gettext("No ArtPaint project converted"));
    return g_strdup_printf(ngettext("Converted %d of %d ArtPaint project to PNG",
                                    "Converted %d of %d ArtPaint projects to PNG", file_count),
                           converted, file_count);
}

static void send_notification(bus_session& session, GDBusConnection* bus, int converted,
                              int file_count, const char* only_folder, int folder_count)
{
    gchar* summary = summary_text(converted, file_count);
    gchar* body = body_text(only_folder, folder_count, body_is_markup(session, bus));
    const char* const no_actions[] = {nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quillory"));
    GVariant* reply = call(session, bus, "Notify",
                           g_variant_new("(susss^asa{sv}i)", "Quillory", 0u, "", summary, body,
                                         no_actions, &hints, -1),
                           "(u)");
    if (reply)
        g_variant_unref(reply);
    g_free(body);
    g_free(summary);
}

void notify_finished(int converted, int file_count, const char* only_folder, int folder_count)
{
    bus_session session = {g_main_context_new(), g_cancellable_new(), nullptr};
    g_main_context_push_thread_default(session.context);
    GSource* time_limit = g_timeout_source_new(notification_time_limit_ms);
    g_source_set_callback(time_limit, time_is_up, &session, nullptr);
    g_source_attach(time_limit, session.context);
    if (GDBusConnection* bus = connect_to_session_bus(session)) {
        send_notification(session, bus, converted, file_count, only_folder, folder_count);
        g_dbus_connection_close(bus, session.cancellable, step_finished, &session);
        g_object_unref(finish_step(session));
        g_object_unref(bus);
    }
    g_source_destroy(time_limit);
    g_source_unref(time_limit);
    g_main_context_pop_thread_default(session.context);
    g_object_unref(session.cancellable);
    g_main_context_unref(session.context);
}
