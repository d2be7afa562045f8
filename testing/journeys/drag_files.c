/* What a file manager does when a person drags files out of it: a window
 * ("Drag Files") whose whole area starts a drag of the files named on the
 * command line, as a file list (text/uri-list on the wire), the copy
 * action. The journeys press, move and release the pointer through XTest
 * from it onto the viewer's window. It says on standard output when the
 * drag begins and how it ended. */
#include <gtk/gtk.h>
#include <stdio.h>

static GSList *files;

static GdkContentProvider *prepare(GtkDragSource *source, double x, double y, gpointer data) {
  (void)source;
  (void)x;
  (void)y;
  (void)data;
  return gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, files);
}

static void begun(GtkDragSource *source, GdkDrag *drag, gpointer data) {
  (void)source;
  (void)drag;
  (void)data;
  printf("drag begun\n");
  fflush(stdout);
}

static void ended(GtkDragSource *source, GdkDrag *drag, gboolean delete_data, gpointer data) {
  (void)source;
  (void)delete_data;
  (void)data;
  GdkDragAction action = gdk_drag_get_selected_action(drag);
  printf("drag ended: %s\n", action == GDK_ACTION_COPY ? "copied" : action == 0 ? "refused" : "other");
  fflush(stdout);
}

static void activate(GtkApplication *app, gpointer data) {
  (void)data;
  GtkWidget *window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Drag Files");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
  GtkWidget *label = gtk_label_new("Drag these files");
  gtk_widget_set_hexpand(label, TRUE);
  gtk_widget_set_vexpand(label, TRUE);
  GtkDragSource *source = gtk_drag_source_new();
  gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
  g_signal_connect(source, "prepare", G_CALLBACK(prepare), NULL);
  g_signal_connect(source, "drag-begin", G_CALLBACK(begun), NULL);
  g_signal_connect(source, "drag-end", G_CALLBACK(ended), NULL);
  gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
  gtk_window_set_child(GTK_WINDOW(window), label);
  gtk_window_present(GTK_WINDOW(window));
  printf("shown\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  for (int i = argc - 1; i >= 1; --i) files = g_slist_prepend(files, g_file_new_for_commandline_arg(argv[i]));
  GtkApplication *app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  char *args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  g_slist_free_full(files, g_object_unref);
  return status;
}
