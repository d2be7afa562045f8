/* What a GTK program does when a person pastes text in it: it reads the
 * CLIPBOARD as text and writes it (UTF-8) to standard output, then ends.
 * It ends with status 1, having written nothing, when the clipboard has no
 * text or the read fails. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GMainLoop *loop;
static int status = 1;

static void pasted(GObject *clipboard, GAsyncResult *result, gpointer data) {
  (void)data;
  GError *error = NULL;
  char *text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(clipboard), result, &error);
  if (text == NULL) {
    fprintf(stderr, "paste failed: %s\n", error != NULL ? error->message : "no text");
    g_clear_error(&error);
  } else {
    fwrite(text, 1, strlen(text), stdout);
    fflush(stdout);
    g_free(text);
    status = 0;
  }
  g_main_loop_quit(loop);
}

int main(void) {
  gtk_init();
  GdkClipboard *clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  loop = g_main_loop_new(NULL, FALSE);
  gdk_clipboard_read_text_async(clipboard, NULL, pasted, NULL);
  g_main_loop_run(loop);
  return status;
}
