// alert: shows a text in a dialog and returns once the user has dismissed it.
//   alert [--warning | --stop] TEXT
// With a display it is a desktop dialog; without one, the text goes to the
// controlling terminal, which waits for Enter, or else to standard error.
#include "platform/gtk_start.h"
#include "platform/printable_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <string>
#include <unistd.h>

namespace {

enum alert_kind { information, warning, stop };

struct kind_look {
    const char* option;
    const char* title;
    const char* icon;
    const char* terminal_prefix;
};

const kind_look looks[] = {
    {nullptr, "Information", "dialog-information", ""},
    {"--warning", "Warning", "dialog-warning", "Warning: "},
    {"--stop", "Error", "dialog-error", "Stop: "},
};

int usage()
{
    fputs("usage: alert [--warning | --stop] TEXT\n", stderr);
    return 2;
}

void append_to(void* shown, const char* bytes, size_t length)
{
    static_cast<std::string*>(shown)->append(bytes, length);
}

void write_all(int descriptor, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t count = write(descriptor, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        done += (size_t)count;
    }
}

void show_in_terminal(const kind_look& look, const char* text)
{
    // Every control character but tab and line break is hidden, so that the
    // text cannot drive the terminal.
    std::string shown = look.terminal_prefix;
    put_printable(text, tab_and_line_kept, append_to, &shown);
    shown += "\n";
    int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        write_all(2, shown);
        return;
    }
    write_all(terminal, shown + "[Press Enter to continue]");
    char byte;
    ssize_t count;
    while ((count = read(terminal, &byte, 1)) > 0 || (count < 0 && errno == EINTR)) {
        if (count > 0 && byte == '\n')
            break;
    }
    close(terminal);
}

gboolean ask_for_attention(GtkWidget* window, GdkEvent*, gpointer)
{
    gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
    return FALSE;
}

void show_on_display(const kind_look& look, const char* text)
{
    GtkWidget* dialog = gtk_dialog_new_with_buttons(look.title, nullptr, GTK_DIALOG_MODAL, "_OK",
                                                    GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

    GdkRectangle screen = {0, 0, 800, 600};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!monitor)
        monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    if (monitor)
        gdk_monitor_get_workarea(monitor, &screen);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 12);
    GtkWidget* icon = gtk_image_new_from_icon_name(look.icon, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);

    // Plain text: never markup, never a format; invalid UTF-8 shows as U+FFFD.
    gchar* valid = g_utf8_make_valid(text, -1);
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(label), valid);
    g_free(valid);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 72);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_yalign(GTK_LABEL(label), 0);
    // Wrapping inside a long name must not look like a hyphen in it.
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);

    // A long text scrolls inside a window that fits the screen.
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scroller),
                                              MIN(560, screen.width * 3 / 4));
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller),
                                               screen.height * 2 / 3);
    gtk_container_add(GTK_CONTAINER(scroller), label);
    gtk_box_pack_start(GTK_BOX(row), scroller, TRUE, TRUE, 0);

    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE,
                       0);
    // The dialog may wait for an answer while other programs' windows are
    // used: it stays above them and asks for attention. GTK on X11 drops an
    // urgency hint given before the window is mapped, so it is given once the
    // window is on screen.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "map-event", G_CALLBACK(ask_for_attention), nullptr);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace

int main(int argc, char** argv)
{
    const kind_look* look = &looks[information];
    const char* text = nullptr;
    if (argc == 2 && std::strncmp(argv[1], "--", 2) != 0) {
        text = argv[1];
    } else if (argc == 3) {
        for (const kind_look& candidate : looks)
            if (candidate.option && std::strcmp(argv[1], candidate.option) == 0)
                look = &candidate;
        if (!look->option)
            return usage();
        text = argv[2];
    } else {
        return usage();
    }

    // GTK sees none of the arguments, so that no text is taken for one of its options.
    int gtk_argc = 1;
    char* gtk_arguments[] = {argv[0], nullptr};
    char** gtk_argv = gtk_arguments;
    if (start_gtk(&gtk_argc, &gtk_argv))
        show_on_display(*look, text);
    else
        show_in_terminal(*look, text);
    return 0;
}
