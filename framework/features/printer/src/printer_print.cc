// Printing a downloaded document: the checks on GTK's context, the user's
// confirmation in the print dialog and the submission to the chosen
// printer. Nothing is ever printed without the dialog's answer.
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <poppler.h>

#include <memory>
#include <mutex>

#include <wuk/runtime/sync.h>
#include <zul/log.hpp>

#include "printer_local.h"

namespace zul::features::printer {

namespace {

std::mutex printer_print_mutex;
PrintConfirmation printer_print_confirmation;

PrintConfirmation printer_print_current_confirmation() {
  std::lock_guard lock(printer_print_mutex);
  if (printer_print_confirmation) return printer_print_confirmation;
  return gtk_print_confirmation;
}

using PrinterPrintDone = std::function<void(PrintOutcome)>;

struct PrinterDialogState {
  PrinterPrintDone done;
  std::string title;
  std::string path;
};

struct PrinterJobState {
  PrinterPrintDone done;
};

void printer_print_job_sent(GtkPrintJob *, gpointer data, const GError *error) {
  auto *state = static_cast<PrinterJobState *>(data);
  if (!state->done) return;
  PrinterPrintDone done = std::move(state->done);
  state->done = nullptr;
  if (error != nullptr) {
    done(wuk::err(std::string(error->message)));
    return;
  }
  ZUL_LOG_INFO(kPrinterTarget, "Print operation completed successfully");
  done(wuk::ok);
}

// Hidden at once, destroyed once the answer's handling is over: GTK's own
// handlers of the answer run after this one and read the dialog's printer
// list, which a dialog destroyed here no longer had (a GTK critical on the
// terminal at every Escape).
void printer_dialog_close(GtkDialog *dialog) {
  gtk_widget_set_visible(GTK_WIDGET(dialog), FALSE);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer window) -> gboolean {
        gtk_window_destroy(GTK_WINDOW(window));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(dialog), g_object_unref);
}

void printer_print_on_response(GtkDialog *dialog, int response, gpointer data) {
  auto *state = static_cast<PrinterDialogState *>(data);
  if (!state->done) return;
  PrinterPrintDone done = std::move(state->done);
  state->done = nullptr;
  auto *unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
  if (response != GTK_RESPONSE_OK) {
    ZUL_LOG_INFO(kPrinterTarget, "Print operation was canceled");
    printer_dialog_close(dialog);
    done(wuk::ok);
    return;
  }
  GtkPrinter *printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog);
  if (printer == nullptr) {
    printer_dialog_close(dialog);
    done(wuk::err(std::string("no printer selected")));
    return;
  }
  GtkPrintSettings *settings = gtk_print_unix_dialog_get_settings(unix_dialog);
  GtkPageSetup *setup = gtk_print_unix_dialog_get_page_setup(unix_dialog);
  GtkPrintJob *job = gtk_print_job_new(state->title.c_str(), printer, settings, setup);
  g_object_unref(settings);
  printer_dialog_close(dialog);
  GError *error = nullptr;
  if (!gtk_print_job_set_source_file(job, state->path.c_str(), &error)) {
    std::string text = error != nullptr ? error->message : "the document cannot be read";
    g_clear_error(&error);
    g_object_unref(job);
    done(wuk::err(std::move(text)));
    return;
  }
  auto *sent = new PrinterJobState{std::move(done)};
  // The job keeps itself alive until it has been sent; the callback's data
  // goes with it.
  gtk_print_job_send(job, printer_print_job_sent, sent, +[](gpointer d) {
    auto *s = static_cast<PrinterJobState *>(d);
    if (s->done) s->done(wuk::err(std::string("print job ended without an outcome")));
    delete s;
  });
  g_object_unref(job);
}

// Keeps the job's printer selected until the dialog has selected it once:
// GTK may select the system's default printer when the list arrives after
// the settings; from then on the user's choice stands.
struct PrinterPreselect {
  std::string printer;
  bool done = false;
};

void printer_print_on_selected(GObject *object, GParamSpec *, gpointer data) {
  auto *pre = static_cast<PrinterPreselect *>(data);
  if (pre->done) return;
  auto *dialog = GTK_PRINT_UNIX_DIALOG(object);
  GtkPrinter *selected = gtk_print_unix_dialog_get_selected_printer(dialog);
  if (selected == nullptr) return;
  if (pre->printer == gtk_printer_get_name(selected)) {
    pre->done = true;
    return;
  }
  GtkPrintSettings *settings = gtk_print_unix_dialog_get_settings(dialog);
  gtk_print_settings_set_printer(settings, pre->printer.c_str());
  gtk_print_unix_dialog_set_settings(dialog, settings);
  g_object_unref(settings);
}

// Over the window of the session that prints, set before the dialog is
// mapped: the window manager then places it over that window and keeps it
// above, and the session behind it takes no input meanwhile. With two
// sessions, each dialog stands over its own session's window.
void printer_print_over_parent(GtkWindow *dialog, const PrintRequest &request) {
  if (!request.parent) return;
  GObject *parent = static_cast<GObject *>(g_weak_ref_get(request.parent.get()));
  if (parent == nullptr) {
    ZUL_LOG_INFO(kPrinterTarget, "The window of the session that prints is gone; the print dialog opens on its own");
    return;
  }
  if (GTK_IS_WINDOW(parent)) {
    gtk_window_set_transient_for(dialog, GTK_WINDOW(parent));
    gtk_window_set_modal(dialog, TRUE);
    gtk_window_set_destroy_with_parent(dialog, TRUE);
    const char *title = gtk_window_get_title(GTK_WINDOW(parent));
    ZUL_LOG_INFO(kPrinterTarget, "Print dialog '{}' of {} opened over '{}'", request.title, request.path,
                 title != nullptr ? title : "");
  }
  g_object_unref(parent);
}

struct PrinterPrintItem {
  PrintJob job;
  std::string path;
  wuk::rt::OneshotSender<PrintOutcome> tx;
};

gboolean printer_print_item_run(gpointer data) {
  auto *item = static_cast<PrinterPrintItem *>(data);
  auto tx = std::make_shared<wuk::rt::OneshotSender<PrintOutcome>>(std::move(item->tx));
  run_print_task(item->job, item->path, [tx](PrintOutcome outcome) { tx->send(std::move(outcome)); });
  return G_SOURCE_REMOVE;
}

void printer_print_item_free(gpointer data) { delete static_cast<PrinterPrintItem *>(data); }

}  // namespace

void set_print_confirmation(PrintConfirmation confirmation) {
  std::lock_guard lock(printer_print_mutex);
  printer_print_confirmation = std::move(confirmation);
}

void gtk_print_confirmation(const PrintRequest &request, std::function<void(PrintOutcome)> done) {
  if (!gtk_is_initialized() && !gtk_init_check()) {
    done(wuk::err(std::string("no display for the print dialog")));
    return;
  }
  GtkWidget *dialog = gtk_print_unix_dialog_new(request.title.c_str(), nullptr);
  GtkPrintSettings *settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, request.printer_name.c_str());
  gtk_print_unix_dialog_set_settings(GTK_PRINT_UNIX_DIALOG(dialog), settings);
  g_object_unref(settings);
  gtk_print_unix_dialog_set_embed_page_setup(GTK_PRINT_UNIX_DIALOG(dialog), FALSE);
  printer_print_over_parent(GTK_WINDOW(dialog), request);
  g_signal_connect_data(dialog, "notify::selected-printer", G_CALLBACK(printer_print_on_selected),
                        new PrinterPreselect{request.printer_name},
                        +[](gpointer d, GClosure *) { delete static_cast<PrinterPreselect *>(d); }, GConnectFlags(0));
  auto *state = new PrinterDialogState{std::move(done), request.title, request.path};
  g_signal_connect_data(dialog, "response", G_CALLBACK(printer_print_on_response), state,
                        +[](gpointer d, GClosure *) {
                          auto *s = static_cast<PrinterDialogState *>(d);
                          if (s->done) s->done(wuk::err(std::string("print dialog closed without an answer")));
                          delete s;
                        },
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

void run_print_task(const PrintJob &job, const std::string &path, std::function<void(PrintOutcome)> done) {
  if (!g_main_context_is_owner(g_main_context_default())) {
    done(wuk::err(std::string("print task is not running on the main thread")));
    return;
  }
  if (path.empty() || path.find('\0') != std::string::npos || !g_path_is_absolute(path.c_str())) {
    done(wuk::err(path + " is not a valid file path"));
    return;
  }
  char *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  PopplerDocument *document = uri != nullptr ? poppler_document_new_from_file(uri, nullptr, nullptr) : nullptr;
  g_free(uri);
  if (document == nullptr) {
    done(wuk::err(std::string("failed to initialize PDF document")));
    return;
  }
  PrintRequest request{job.title, job.printer_name, path, poppler_document_get_n_pages(document),
                       job.parent ? job.parent->get() : nullptr};
  g_object_unref(document);
  printer_print_current_confirmation()(request, std::move(done));
}

namespace {

wuk::rt::Task<PrintOutcome> printer_print_await(wuk::rt::OneshotReceiver<PrintOutcome> rx) {
  auto got = co_await std::move(rx);
  if (!got) co_return wuk::err(std::string("channel closed unexpectedly"));
  co_return std::move(*got);
}

}  // namespace

// The work item is queued here, before the awaiting task starts; the task
// itself carries only the receiving end.
wuk::rt::Task<PrintOutcome> print_file(PrintJob job, std::string path) {
  auto channel = wuk::rt::oneshot<PrintOutcome>();
  // Always a work item of its own on GTK's context, never run inside this
  // call: the dialog must not open from within the caller's step.
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, printer_print_item_run,
                        new PrinterPrintItem{std::move(job), std::move(path), std::move(channel.first)},
                        printer_print_item_free);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return printer_print_await(std::move(channel.second));
}

}  // namespace zul::features::printer
