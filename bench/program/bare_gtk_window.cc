// The baseline of the start-up benchmark: the least a GTK program does to
// show a window of the sign-in window's size, and to end when the window
// manager closes it.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), "BareWindow");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 520);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
