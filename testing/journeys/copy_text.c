/* What a GTK program does when a person copies text in it: it owns the
 * CLIPBOARD with the text of FILE (UTF-8) and serves it to whoever pastes,
 * until another program takes the clipboard, then it ends.
 * `--never-answer` is a program that hangs after copying: it offers a
 * text and never answers a paste. `--slow-targets FILE` is a busy program:
 * it takes the clipboard with FILE's text and answers nothing for 3 s, so
 * that others learn what it holds (its TARGETS) only then. It says
 * "copied" on standard output once the clipboard is its own. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GMainLoop *loop;

/* A provider that lists a text and never writes it. */
typedef struct {
  GdkContentProvider parent_instance;
} SilentProvider;
typedef struct {
  GdkContentProviderClass parent_class;
} SilentProviderClass;
G_DEFINE_TYPE(SilentProvider, silent_provider, GDK_TYPE_CONTENT_PROVIDER)

static GdkContentFormats *silent_formats(GdkContentProvider *provider) {
  (void)provider;
  return gdk_content_formats_new((const char *[]){"text/plain;charset=utf-8"}, 1);
}

static void silent_write(GdkContentProvider *provider, const char *mime_type, GOutputStream *stream, int io_priority,
                         GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  (void)mime_type;
  (void)stream;
  (void)io_priority;
  /* Held and never returned: the paste waits. */
  GTask *task = g_task_new(provider, cancellable, callback, user_data);
  (void)task;
  printf("asked\n");
  fflush(stdout);
}

static gboolean silent_write_finish(GdkContentProvider *provider, GAsyncResult *result, GError **error) {
  (void)provider;
  return g_task_propagate_boolean(G_TASK(result), error);
}

static void silent_provider_class_init(SilentProviderClass *klass) {
  GdkContentProviderClass *c = GDK_CONTENT_PROVIDER_CLASS(klass);
  c->ref_formats = silent_formats;
  c->write_mime_type_async = silent_write;
  c->write_mime_type_finish = silent_write_finish;
}

static void silent_provider_init(SilentProvider *self) { (void)self; }

static void changed(GdkClipboard *clipboard, gpointer data) {
  (void)data;
  if (!gdk_clipboard_is_local(clipboard)) g_main_loop_quit(loop);
}

static gboolean announce(gpointer clipboard) {
  if (!gdk_clipboard_is_local(clipboard)) return G_SOURCE_CONTINUE;
  printf("copied\n");
  fflush(stdout);
  g_signal_connect(clipboard, "changed", G_CALLBACK(changed), NULL);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  const gboolean slow = argc == 3 && strcmp(argv[1], "--slow-targets") == 0;
  if (argc != 2 && !slow) {
    fprintf(stderr, "usage: %s FILE | --never-answer | --slow-targets FILE\n", argv[0]);
    return 2;
  }
  const char *file = argv[argc - 1];
  gtk_init();
  GdkClipboard *clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  if (strcmp(file, "--never-answer") == 0 && !slow) {
    GdkContentProvider *provider = g_object_new(silent_provider_get_type(), NULL);
    gdk_clipboard_set_content(clipboard, provider);
    g_object_unref(provider);
  } else {
    gchar *text = NULL;
    GError *error = NULL;
    if (!g_file_get_contents(file, &text, NULL, &error)) {
      fprintf(stderr, "%s: %s\n", argv[0], error->message);
      return 1;
    }
    gdk_clipboard_set_text(clipboard, text);
    g_free(text);
  }
  loop = g_main_loop_new(NULL, FALSE);
  if (slow) {
    /* The X selection is ours as soon as the text is set; the requests for
     * it wait in the queue while the program is busy. */
    if (!gdk_clipboard_is_local(clipboard)) {
      fprintf(stderr, "%s: the clipboard was not taken\n", argv[0]);
      return 1;
    }
    printf("copied\n");
    fflush(stdout);
    g_usleep(3 * G_USEC_PER_SEC);
    g_signal_connect(clipboard, "changed", G_CALLBACK(changed), NULL);
  } else {
    g_timeout_add(20, announce, clipboard);
  }
  g_main_loop_run(loop);
  return 0;
}
