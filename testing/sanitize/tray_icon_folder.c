/* A GTK module that scripts/sanitize loads into the desktop program (GTK_MODULES); never shipped.
 *
 * The tray library of Debian 12 (libayatana-appindicator3 0.5.92), when no tray host is on the bus,
 * looks for the indicator's icon folder in the icon theme's search path with a loop that only stops
 * past the array's end at a word that is not zero. The system allocator happens to leave one there;
 * AddressSanitizer's leaves zeros up to unmapped memory, and the program dies (SEGV in the library).
 * With the folder already in the search path the loop stops inside the array. The folder is the one
 * the program hands to the indicator: the tray folder in the user's runtime folder. */
#include <gtk/gtk.h>

static void add_tray_folder(GdkDisplayManager *manager, GdkDisplay *display, gpointer unused) {
  gchar *folder = g_build_filename(g_get_user_runtime_dir(), "app.corvella.desktop-tray", NULL);
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_for_screen(gdk_display_get_default_screen(display)), folder);
  g_free(folder);
}

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv) {
  GdkDisplayManager *manager = gdk_display_manager_get();
  GdkDisplay *display = gdk_display_manager_get_default_display(manager);
  if (display)
    add_tray_folder(manager, display, NULL);
  else
    g_signal_connect(manager, "display-opened", G_CALLBACK(add_tray_folder), NULL);
}
