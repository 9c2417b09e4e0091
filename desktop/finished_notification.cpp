/*
 * Sends one desktop notification that sums up a conversion, and gives up silently when there is no
 * session bus, no running notification service or no reply. The connection is opened first and
 * handed to each call. The service is looked up before anything else is asked of it, then its
 * capabilities decide how the body is written, and only then is the notification sent. Calls block
 * the calling thread.
 */
#include "desktop/finished_notification.h"

#include <cstring>
#include <gio/gio.h>

// Applies to each call separately: the three made for one notification can together wait up to 9
// seconds.
enum { call_timeout_ms = 3000 };

static const char service[] = "org.freedesktop.Notifications";
static const char service_path[] = "/org/freedesktop/Notifications";

// The session bus named by the environment, never one started for this
// process: GLib's own lookup would launch a bus where there is none.
static GDBusConnection* session_bus_already_there()
{
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // An address may list several alternatives separated by semicolons, so the whole string is
    // searched, not only its start.
    if (!address || !*address || std::strstr(address, "autolaunch:"))
        return nullptr;
    // A private connection, not GLib's shared one, so the caller may close it. The message bus
    // flag makes GLib register with the bus, which must happen before other calls.
    return g_dbus_connection_new_for_address_sync(
        address,
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// A call that never has the bus start a service for it; the reply, or null.
static GVariant* call(GDBusConnection* bus, const char* name, const char* path,
                      const char* interface, const char* method, GVariant* parameters,
                      const char* reply_type)
{
    // Takes over floating parameters. A reply of another type than reply_type counts as a failure
    // and gives null.
    return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       call_timeout_ms, nullptr, nullptr);
}

static bool service_running(GDBusConnection* bus)
{
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", service),
                           "(b)");
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Whether the service reads a notification's body as markup, where a folder's
// name must then be escaped.
static bool body_is_markup(GDBusConnection* bus)
{
    GVariant* reply = call(bus, service, service_path, service, "GetCapabilities", nullptr, "(as)");
    if (!reply)
        return false;
    GVariantIter* capabilities;
    g_variant_get(reply, "(as)", &capabilities);
    bool markup = false;
    const char* capability;
    // The strings are borrowed from reply, which must therefore outlive the loop.
    while (g_variant_iter_loop(capabilities, "&s", &capability))
        markup = markup || std::strcmp(capability, "body-markup") == 0;
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
    return markup;
}

// The result is the caller's to g_free. Without only_folder, a folder_count of 3 gives "In 3
// folders".
static gchar* body_text(const char* only_folder, int folder_count, bool markup)
{
    if (folder_count == 0)
        return g_strdup("");
    if (!only_folder)
        return g_strdup_printf("In %d folders", folder_count);
    // File names can hold any bytes, but D-Bus strings must be UTF-8.
    gchar* shown = g_filename_display_name(only_folder);
    gchar* escaped = markup ? g_markup_escape_text(shown, -1) : g_strdup(shown);
    gchar* body = g_strdup_printf("In %s", escaped);
    g_free(escaped);
    g_free(shown);
    return body;
}

void notify_finished(int converted, int file_count, const char* only_folder, int folder_count)
{
    GDBusConnection* bus = session_bus_already_there();
    if (!bus)
        return;
    if (service_running(bus)) {
        gchar* summary = g_strdup_printf("Converted %d of %d ArtPaint project%s to PNG", converted,
                                         file_count, file_count == 1 ? "" : "s");
        gchar* body = body_text(only_folder, folder_count, body_is_markup(bus));
        const char* const no_actions[] = {nullptr};
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quillory"));
        // Building the parameters copies both strings and uses up hints, so only the strings are
        // freed below. The 0 replaces no earlier notification; -1 leaves the expiry to the
        // service.
        GVariant* reply =
            call(bus, service, service_path, service, "Notify",
                 g_variant_new("(susss^asa{sv}i)", "Quillory", 0u, "", summary, body,
                               no_actions, &hints, -1),
                 "(u)");
        if (reply)
            g_variant_unref(reply);
        g_free(body);
        g_free(summary);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}
