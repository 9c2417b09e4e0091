// The progress window of quillory-open, drawn with GTK.
#include "opener/progress_window.h"

#include "opener/run_waiting.h"
#include "platform/gtk_start.h"

#include <gtk/gtk.h>
#include <libintl.h>

// Builds the window hidden and lets a timer show it, so that work ending within 500 ms shows none.
// The later calls change the label, spinner and bar whether or not the window is visible yet.
// Cancel and the window's close button both only ask the selection to end; the window and its
// record last until close_progress_window. The timer and the clicks are served by the main loop,
// so they depend on it being run while a run is waited for.
enum { delay_before_showing_ms = 500 };

struct progress_window {
    GtkWidget* window;
    GtkWidget* label;
    GtkWidget* bar;
    GtkWidget* spinner;
    int file_count;
    int place;        // of the file at work, counted from 1
    double fraction;  // the bar's, which only grows
    // The pending timeout's id, or 0 once it has fired.
    guint show_timer;
};

static gboolean show_window(gpointer data)
{
    progress_window* progress = static_cast<progress_window*>(data);
    // Returning G_SOURCE_REMOVE ends the timeout, so its id is cleared here; otherwise
    // close_progress_window would remove a source that no longer exists.
    progress->show_timer = 0;
    gtk_widget_show_all(progress->window);
    return G_SOURCE_REMOVE;
}

// Ends the run at work with everything it started (its dialogs too); the
// selection stops once it has ended.
static void cancel(progress_window* progress)
{
    gtk_widget_set_sensitive(progress->window, FALSE);
    end_selection();
}

static void cancel_clicked(GtkButton*, gpointer data)
{
    cancel(static_cast<progress_window*>(data));
}

static gboolean window_closed(GtkWidget*, GdkEvent*, gpointer data)
{
    cancel(static_cast<progress_window*>(data));
    // TRUE keeps GTK from destroying the window, whose label and bar are still used until
    // close_progress_window.
    return TRUE;
}

progress_window* open_progress_window(int file_count)
{
    // The window class, ("quillory", "Quillory") as GDK makes it from the
    // program's name, is the desktop entry's name, so that a taskbar shows
    // the window as Quillory, with its icon.
    g_set_prgname("quillory");
    if (!start_gtk(nullptr, nullptr))
        return nullptr;
    progress_window* progress = g_new0(progress_window, 1);
    progress->file_count = file_count;
    progress->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(progress->window), "Quillory");
    gtk_window_set_icon_name(GTK_WINDOW(progress->window), "quillory");
    gtk_window_set_resizable(GTK_WINDOW(progress->window), FALSE);
    gtk_window_set_position(GTK_WINDOW(progress->window), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(progress->window), 420, -1);
    g_signal_connect(progress->window, "delete-event", G_CALLBACK(window_closed), progress);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(column), 18);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    progress->spinner = gtk_spinner_new();
    gtk_box_pack_start(GTK_BOX(row), progress->spinner, FALSE, FALSE, 0);
    progress->label = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(progress->label), 0);
    // A long name loses its middle, so that the place and count at the end of the text stay
    // readable.
    gtk_label_set_ellipsize(GTK_LABEL(progress->label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(progress->label), 60);
    gtk_box_pack_start(GTK_BOX(row), progress->label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
    progress->bar = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(column), progress->bar, FALSE, FALSE, 0);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    GtkWidget* cancel_button = gtk_button_new_with_mnemonic(gettext("_Cancel"));
    g_signal_connect(cancel_button, "clicked", G_CALLBACK(cancel_clicked), progress);
    gtk_container_add(GTK_CONTAINER(buttons), cancel_button);
    gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(progress->window), column);

    progress->show_timer = g_timeout_add(delay_before_showing_ms, show_window, progress);
    return progress;
}

static void set_fraction(progress_window* progress, double fraction)
{
    // A smaller fraction is dropped, which keeps the bar from moving back.
    if (fraction < progress->fraction)
        return;
    progress->fraction = fraction;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress->bar), fraction);
}

void show_converting(progress_window* progress, const char* name, int place)
{
    gchar* shown = g_filename_display_name(name);
    gchar* text = g_strdup_printf(gettext("Converting %s (%d of %d)"), shown, place, progress->file_count);
    gtk_label_set_text(GTK_LABEL(progress->label), text);
    g_free(text);
    g_free(shown);
    progress->place = place;
    // The files before this one count as done: the third of 4 starts the bar at 2/4 = 0.5.
    set_fraction(progress, (double)(place - 1) / progress->file_count);
    gtk_spinner_start(GTK_SPINNER(progress->spinner));
}

void show_file_progress(progress_window* progress, double within)
{
    // A value out of range changes nothing, and the spinner keeps turning.
    if (within < 0 || within > 1)
        return;
    gtk_spinner_stop(GTK_SPINNER(progress->spinner));
    // Halfway through the third of 4 files, the bar stands at (3 - 1 + 0.5) / 4 = 0.625.
    set_fraction(progress, (progress->place - 1 + within) / progress->file_count);
}

void close_progress_window(progress_window* progress)
{
    // Null is what open_progress_window returns without a display.
    if (!progress)
        return;
    // Work that ended before the delay leaves the timeout pending, and it would otherwise fire
    // with a freed record.
    if (progress->show_timer)
        g_source_remove(progress->show_timer);
    gtk_widget_destroy(progress->window);
    // Lets the display see the window go before the process ends.
    while (gtk_events_pending())
        gtk_main_iteration();
    g_free(progress);
}
