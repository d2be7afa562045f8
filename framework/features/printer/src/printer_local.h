// The local side of printer redirection: the printers CUPS lists, the
// default one reported to the server, the host name, and printing a
// downloaded PDF document after the user confirmed it in the print dialog.
//
// Detection blocks (it asks the CUPS server named by CUPS_SERVER or the
// client configuration) and runs on the shared runtime's blocking pool.
// Printing runs on GTK's context (GLib's global default context, where the
// toolkit's windows live); `print_file` awaits it from any main context.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib-object.h>

#include <wuk/runtime/result.h>
#include <wuk/runtime/task.h>

namespace zul::features::printer {

inline constexpr const char *kPrinterTarget = "ZUL:printer";

// One detection's result.
struct Configuration {
  std::vector<std::string> printers;  // in the order CUPS lists them
  std::string host_name;
  std::optional<std::string> default_printer;
};

// The host name without every ".local" at its end ("a.local.local" -> "a").
std::string strip_local_suffix(std::string name);
// g_get_host_name() stripped.
std::string current_host();
// The destinations CUPS lists ("name" or "name/instance"), in its order.
std::vector<std::string> printer_names();
// CUPS's default destination, if it has one.
std::optional<std::string> system_default_printer();
// The default reported to the server: the system's default when it is
// listed (byte for byte), else the first listed printer, else none.
std::optional<std::string> choose_default(const std::vector<std::string> &printers,
                                          const std::optional<std::string> &system_default);
// Blocking: host, printers, default.
Configuration detect();

// The window a connection's print dialogs open over (a weak reference to a
// GtkWindow of the session that prints; empty or gone: no parent). The
// printer component sets it from its thread; each dialog reads it as it
// opens, on GTK's context, so a window set while a document was fetched
// still counts.
class DialogParent {
 public:
  void set(std::shared_ptr<GWeakRef> window) {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
  }
  std::shared_ptr<GWeakRef> get() const {
    std::lock_guard lock(mutex_);
    return window_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<GWeakRef> window_;
};

// The document title and printer of one announced job, and where the
// window its print dialog opens over is kept (none: no parent).
struct PrintJob {
  std::string title;
  std::string printer_name;
  std::shared_ptr<const DialogParent> parent;
};

// Success, or the failure's text.
using PrintOutcome = wuk::Result<wuk::Ok, std::string>;

// What the print dialog is asked: the job, the document and its page count.
struct PrintRequest {
  std::string title;
  std::string printer_name;
  std::string path;
  int pages = 0;
  std::shared_ptr<GWeakRef> parent;  // as the job's dialog parent held it then
};

// The user's confirmation step: show the request (the print dialog with
// the job's printer and title preselected) and, when accepted, submit the
// document; `done` runs once, on GTK's context. A cancelled dialog is a
// success. The default is the GTK print dialog; tests install their own.
using PrintConfirmation = std::function<void(const PrintRequest &request, std::function<void(PrintOutcome)> done)>;
void set_print_confirmation(PrintConfirmation confirmation);
// The GTK print dialog (GtkPrintUnixDialog, then GtkPrintJob), transient
// for and modal over the request's parent window while that window lives.
void gtk_print_confirmation(const PrintRequest &request, std::function<void(PrintOutcome)> done);

// On GTK's context only: checks the path and the document, then asks the
// confirmation step. `done` runs once.
void run_print_task(const PrintJob &job, const std::string &path, std::function<void(PrintOutcome)> done);
// From any main context: runs `run_print_task` on GTK's context and awaits
// its outcome ("channel closed unexpectedly" when it ends without one).
// The work item is queued by the call itself, not by the first poll.
wuk::rt::Task<PrintOutcome> print_file(PrintJob job, std::string path);

}  // namespace zul::features::printer
