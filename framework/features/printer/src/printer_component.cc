// ZulPrinter: the printer service's switch and status, the local printers
// sent once the service is active, and the remote session's jobs: recorded
// when announced, downloaded when the server has their documents ready,
// printed after the user's confirmation and deleted afterwards.
#include <zul/features/printer.hpp>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <wuk/runtime/combinators.h>
#include <wuk/runtime/main_context.h>
#include <wuk/runtime/runtime.h>
#include <wuk/runtime/sync.h>
#include <zul/channel/channel_handle.hpp>
#include <zul/features/notification.hpp>
#include <zul/features/redirection_channel.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>

#include "printer_local.h"
#include <zul/features/feature_status_texts.hpp>

namespace rdc = zul::features::redirection_channel;
namespace prn = zul::features::printer;
using prn::kPrinterTarget;
using wuk::rt::Task;

namespace {

// Five minutes. It is the starting value of download_limit, which is passed along with each
// download.
constexpr std::chrono::milliseconds kPrinterDownloadLimit{300000};

// GObject reserves property id 0, so real properties start at 1 and slot 0 of printer_props stays
// null. A new property goes before PRINTER_N_PROPS, which sizes that array.
enum {
  PRINTER_PROP_0,
  PRINTER_PROP_FILE_PRINTER_STATUS,
  PRINTER_PROP_PRINTER_REDIRECTION_STATUS,
  PRINTER_PROP_ENABLE_PRINTER_REDIRECTION,
  PRINTER_N_PROPS,
};
// Filled once in class_init and indexed by the property enum, so that notifications can be raised
// without looking up a name.
GParamSpec *printer_props[PRINTER_N_PROPS];

enum { PRINTER_SIGNAL_FILE_PRINTED, PRINTER_N_SIGNALS };
guint printer_signals[PRINTER_N_SIGNALS];

}  // namespace

// The C++ state of a ZulPrinter. GObject allocates instances as zeroed memory and runs no C++
// constructors on them, so this is a separate heap object, created in init and deleted in
// finalize.
struct PrinterPrivate {
  // Asking it for the channel yields null or a new reference, which each caller here releases.
  zul::channel::ChannelHandle<ZulRedirectionChannel> channel;
  // Set at most once in the component's life; its presence is also what file_printer_status
  // reports.
  std::optional<zul::session::ResourceHandler> resource_handler;
  // Setting it ends the job loop. It is shared with the loop, which may still be waiting on it
  // when this structure has been deleted.
  std::shared_ptr<wuk::rt::Event> loop_stop;
  // The fetched document whose print dialog is open (empty when none): a
  // remote document in the download folder, removed when the component
  // goes before the dialog was answered.
  std::shared_ptr<std::string> printing = std::make_shared<std::string>();
  // Announced jobs by resource id, oldest first.
  std::vector<std::pair<std::string, prn::PrintJob>> jobs;
  // The user's switch. While it is off, announced jobs are ignored and no printers are sent.
  bool enable = false;
  std::chrono::milliseconds download_limit = kPrinterDownloadLimit;
  // The session's notices (a reference), where a job that was not printed
  // is said: by then its print dialog has closed, and a line in the log
  // alone told the user nothing.
  ZulNotificationStore *store = nullptr;
  // The window this connection's print dialogs open over, as the client's
  // owner last set it; each job's dialog reads it as it opens.
  std::shared_ptr<prn::DialogParent> dialog_parent = std::make_shared<prn::DialogParent>();
};

// The parent instance has to come first, since GObject casts between the two types by address.
struct _ZulPrinter {
  GObject parent_instance;
  PrinterPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulPrinter, zul_printer, G_TYPE_OBJECT)

namespace {

PrinterPrivate &printer_priv(ZulPrinter *self) { return *self->priv; }

const char *printer_status_name(ZulFeatureStatus s) {
  return zul::features::kFeatureStatusTexts.c_str(s, "NotAvailable");
}

void printer_notify(ZulPrinter *self, guint prop) { g_object_notify_by_pspec(G_OBJECT(self), printer_props[prop]); }

// Returns a strong reference that the caller must release, or null once the component has gone.
ZulPrinter *printer_upgrade(GWeakRef *weak) {
  gpointer o = g_weak_ref_get(weak);
  return o != nullptr ? ZUL_PRINTER(o) : nullptr;
}

// GObject remembers the address of a weak reference, so the reference must not move in memory.
// Allocating it separately lets its holder be moved while the address stays the same.
GWeakRef *printer_weak_new(ZulPrinter *self) {
  auto *w = new GWeakRef;
  g_weak_ref_init(w, self);
  return w;
}

void printer_weak_free(GWeakRef *w) {
  g_weak_ref_clear(w);
  delete w;
}

// The weak reference of a task, released with the task's frame.
struct PrinterWeakHolder {
  GWeakRef *weak;
  explicit PrinterWeakHolder(ZulPrinter *self) : weak(printer_weak_new(self)) {}
  // Leaves the source empty, so that a holder moved into a coroutine frame frees the weak
  // reference exactly once.
  PrinterWeakHolder(PrinterWeakHolder &&o) noexcept : weak(std::exchange(o.weak, nullptr)) {}
  PrinterWeakHolder(const PrinterWeakHolder &) = delete;
  ~PrinterWeakHolder() {
    if (weak != nullptr) printer_weak_free(weak);
  }
};

// Detects the local printers on a blocking thread and sends them to the server. The task holds the
// component only weakly, so a slow detection does not keep it alive, and everything is checked
// again after the wait.
Task<void> printer_configuration_task(PrinterWeakHolder holder) {
  ZUL_LOG_INFO(kPrinterTarget, "Detecting printer configuration");
  std::optional<prn::Configuration> detected;
  // A failed detection is logged and leaves the result empty, so nothing is sent; letting the
  // exception out would end the task with an error instead.
  try {
    auto handle = wuk::rt::spawn_blocking_on_runtime([] { return prn::detect(); });
    detected = co_await std::move(handle);
  } catch (const std::exception &e) {
    ZUL_LOG_WARN(kPrinterTarget, "Printer detection failed: {}", e.what());
  }
  if (!detected) co_return;
  ZulPrinter *self = printer_upgrade(holder.weak);
  if (self == nullptr) co_return;
  // The switch may have been turned off, or the channel closed, while detection was running. In
  // either case the result is dropped.
  if (printer_priv(self).enable) {
    const prn::Configuration &c = *detected;
    ZUL_LOG_INFO(kPrinterTarget, "{} printers available on '{}' (default: {})", c.printers.size(), c.host_name,
                 c.default_printer.value_or("none"));
    for (std::size_t i = 0; i < c.printers.size(); ++i) ZUL_LOG_INFO(kPrinterTarget, " {}) {}", i + 1, c.printers[i]);
    if (ZulRedirectionChannel *channel = printer_priv(self).channel.channel()) {
      rdc::update_printer_configuration(channel, c.host_name, c.default_printer, c.printers);
      g_object_unref(channel);
    }
  }
  g_object_unref(self);
}

// Advances the service by one step according to its status. Available leads to an init request;
// when the status later becomes active, the notification leads here again and the printers are
// detected and sent. Other statuses, or a switch that is off, do nothing.
void printer_update_redirected_printers(ZulPrinter *self) {
  ZulRedirectionChannel *channel = printer_priv(self).channel.channel();
  if (channel == nullptr) return;
  const ZulFeatureStatus status = rdc::printer_redirection_status(channel);
  if (printer_priv(self).enable) {
    if (status == ZUL_FEATURE_STATUS_AVAILABLE) {
      rdc::init_printer_request(channel);
    } else if (status == ZUL_FEATURE_STATUS_ACTIVE) {
      // The task is queued on the caller's own main context, so its steps that touch the component
      // stay in that context; only the detection itself runs elsewhere.
      GMainContext *ctx = g_main_context_ref_thread_default();
      wuk::rt::spawn_local(ctx, printer_configuration_task(PrinterWeakHolder(self)));
      g_main_context_unref(ctx);
    }
  }
  g_object_unref(channel);
}

// The upgraded reference keeps the component alive through the whole handler, even if a listener
// of the forwarded notification drops the last other one.
void printer_on_status(GObject *, GParamSpec *, gpointer data) {
  auto *target = static_cast<zul::channel::WeakTarget *>(data);
  GObject *o = zul::channel::weak_target_upgrade(target, "notify::printer-redirection-status");
  if (o == nullptr) return;
  ZulPrinter *self = ZUL_PRINTER(o);
  printer_notify(self, PRINTER_PROP_PRINTER_REDIRECTION_STATUS);
  printer_update_redirected_printers(self);
  g_object_unref(o);
}

// Records an announced job and asks the server for its document. Jobs are refused while the switch
// is off or when the same resource id is already waiting. Null strings are turned into empty ones,
// because a std::string cannot be built from null.
void printer_on_job_ready(ZulRedirectionChannel *channel, const char *title, guint64, const char *printer,
                          const char *resource, gpointer data) {
  auto *target = static_cast<zul::channel::WeakTarget *>(data);
  GObject *o = zul::channel::weak_target_upgrade(target, "printer-job-ready");
  if (o == nullptr) return;
  ZulPrinter *self = ZUL_PRINTER(o);
  PrinterPrivate &p = printer_priv(self);
  const std::string id = resource != nullptr ? resource : "";
  if (!p.enable) {
    ZUL_LOG_WARN(kPrinterTarget, "Ignoring print job for resource id {}: printer redirection is disabled", id);
  } else if (zul::features::printer_component::has_recorded_job(self, id)) {
    ZUL_LOG_WARN(kPrinterTarget, "A print job already exists for resource id {}", id);
  } else {
    // At the limit the oldest job makes room for the new one, so the list never grows past the
    // maximum. If the forgotten document still arrives, the job loop finds no job for it and emits
    // file-printed instead of printing it.
    if (p.jobs.size() >= zul::features::printer_component::kMaxRecordedJobs) {
      ZUL_LOG_WARN(kPrinterTarget, "Too many print jobs waiting for their documents; forgetting the one for resource id {}",
                   p.jobs.front().first);
      p.jobs.erase(p.jobs.begin());
    }
    // The job is recorded before its document is requested, so that it can be found whenever the
    // document turns out to be ready.
    p.jobs.emplace_back(
        id, prn::PrintJob{title != nullptr ? title : "", printer != nullptr ? printer : "", p.dialog_parent});
    rdc::retrieve_job_resource(channel, id);
  }
  g_object_unref(o);
}

// Moves the job out of the list before erasing its entry. Each recorded job is therefore used
// once, and its id may be announced again while the earlier document is still being fetched or
// printed.
std::optional<prn::PrintJob> printer_take_job(ZulPrinter *self, const std::string &id) {
  auto &jobs = printer_priv(self).jobs;
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (it->first == id) {
      prn::PrintJob job = std::move(it->second);
      jobs.erase(it);
      return job;
    }
  }
  return std::nullopt;
}

using PrinterFetched = wuk::Result<std::string, wuk::capi::GErrorPtr>;

// Retrieving and discarding both need the connection's resource handler.
wuk::capi::GErrorPtr printer_no_handler_error() {
  // Gives both callers the same error, in the domain and form of other I/O failures.
  return wuk::capi::GErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "ResourceHandler not set"));
}

// Turns the handler's callback into something a coroutine can await. The parameters are taken by
// value because they live in the coroutine frame, which can outlast both the caller and the
// component.
Task<PrinterFetched> printer_fetch(std::optional<zul::session::ResourceHandler> handler, std::string id,
                                   std::chrono::milliseconds limit,
                                   std::optional<zul::session::ProgressSender> progress) {
  using Fetched = PrinterFetched;
  if (!handler) co_return wuk::err(printer_no_handler_error());
  auto [tx, rx] = wuk::rt::oneshot<Fetched>();
  // The callback shares ownership of the sender. If it is dropped without having been called, the
  // receiver wakes up empty, and that is reported below as a download that ended without a result.
  auto sender = std::make_shared<wuk::rt::OneshotSender<Fetched>>(std::move(tx));
  handler->download(zul::session::Resource(zul::session::ResourceDomain::Printer, id), limit, std::string("pdf"),
                    std::move(progress), [sender](Fetched saved) { sender->send(std::move(saved)); });
  auto got = co_await std::move(rx);
  if (!got) {
    co_return wuk::err(wuk::capi::GErrorPtr(
        g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "Download of '%s' ended without a result", id.c_str())));
  }
  co_return std::move(*got);
}

// Deletes a document away from the main thread. A failure is only logged, so it does not stop the
// job loop from taking the next document.
Task<void> printer_delete_file(std::string path) {
  int error = 0;
  try {
    // errno belongs to the thread that called unlink, so it is read there and carried back as the
    // result; reading it after the await would look at another thread's value. Zero stands for
    // success.
    auto handle = wuk::rt::spawn_blocking_on_runtime([path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
    error = co_await std::move(handle);
  } catch (const std::exception &e) {
    ZUL_LOG_WARN(kPrinterTarget, "Could not delete temporary file: {}", e.what());
    co_return;
  }
  if (error != 0) ZUL_LOG_WARN(kPrinterTarget, "Could not delete temporary file: {}", std::strerror(error));
}

// One document at a time: the next one is taken only once the previous
// one has been printed (or failed) and deleted.
// The fetched documents whose print dialogs are open, in this process: a
// program that ends with a dialog open may never dispose of its client or
// run its job loop again, and the documents sit in the download folder.
// What is left at exit is removed then.
struct PrinterOpenDocuments {
  // Guards the set, as components on different threads share this one register.
  std::mutex mutex;
  std::set<std::string> paths;
  // Runs at normal process exit, when the single static instance is destroyed.
  ~PrinterOpenDocuments() {
    for (const std::string &path : paths) ::unlink(path.c_str());
  }
  void add(const std::string &path) {
    std::lock_guard lock(mutex);
    paths.insert(path);
  }
  void remove(const std::string &path) {
    std::lock_guard lock(mutex);
    paths.erase(path);
  }
};

// The static is created on first use, which the language makes safe between threads.
PrinterOpenDocuments &printer_open_documents() {
  static PrinterOpenDocuments documents;
  return documents;
}

// Removes the fetched document of a print job at once, from the thread at
// hand: when the job loop is stopped, the runtime that would delete it may
// be going too.
void printer_remove_now(std::string &path) {
  // Disposal and the stopped loop may both come here with the same shared path. The first one
  // deletes the file and clears the path, so the second returns at once.
  if (path.empty()) return;
  printer_open_documents().remove(path);
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
    ZUL_LOG_INFO(kPrinterTarget, "Removed the document of a print job that was not answered: {}", path);
  } else {
    ZUL_LOG_WARN(kPrinterTarget, "Could not delete temporary file: {}", std::strerror(errno));
  }
  path.clear();
}

// Says in the session's notices that a job was not printed, why, and what
// to do.
void printer_report_failure(PrinterWeakHolder &holder, const std::string &title, const std::string &text) {
  // The component is held only while the notice is built. Without a component or a store nothing
  // is shown, and the caller's log line is all that remains.
  ZulPrinter *self = printer_upgrade(holder.weak);
  if (self == nullptr) return;
  if (ZulNotificationStore *store = printer_priv(self).store) {
    namespace n = zul::features::notification;
    ZulNotification *notice = n::notification_new();
    n::set_level(notice, ZUL_NOTIFICATION_LEVEL_WARNING);
    n::set_heading_text(notice, fmt::format("Could not print '{}'.", title));
    n::set_text(notice, text);
    // The store takes over the reference to the notice, so it is not released here.
    zul::features::notification_store::add(store, notice);
  }
  g_object_unref(self);
}

// Handles the documents of one resource handler in order: wait for an id, take its job, fetch,
// print, delete. Each wait is paired with the stop event, so that disposal ends the loop at
// whichever step it has reached. No strong reference to the component is held across a wait,
// otherwise an open dialog would keep it alive.
Task<void> printer_job_loop(PrinterWeakHolder holder, zul::session::DownloadStream stream,
                            std::shared_ptr<wuk::rt::Event> stop, std::shared_ptr<std::string> printing) {
  for (;;) {
    auto next = wuk::rt::select(stream.recv(), stop->wait());
    auto got = co_await std::move(next);
    // The index tells which side of the select finished: 0 is the stream, 1 the stop event. An
    // empty id on side 0 means that the stream itself has ended.
    if (got.index() == 1) break;
    std::optional<std::string> id = std::move(std::get<0>(got));
    if (!id) break;
    ZulPrinter *self = printer_upgrade(holder.weak);
    if (self == nullptr) break;
    std::optional<prn::PrintJob> job = printer_take_job(self, *id);
    // A document without a recorded job is not fetched here. Its resource id goes out with
    // file-printed, so that a listener can call retrieve_file or discard_file for it.
    if (!job) {
      g_signal_emit(self, printer_signals[PRINTER_SIGNAL_FILE_PRINTED], 0, id->c_str());
      g_object_unref(self);
      continue;
    }
    auto [progress_tx, progress_rx] = wuk::rt::unbounded_channel<zul::session::DownloadProgress>();
    // The returned task carries its own copies of the handler, id and limit, which allows the
    // component to be released before the download is awaited.
    auto fetch = zul::features::printer_component::retrieve_file(self, *id, std::move(progress_tx));
    g_object_unref(self);
    // Named futures only: a class temporary inside a co_await expression is
    // not reliably kept in the frame by GCC 12.
    auto fetching = wuk::rt::select(std::move(fetch), stop->wait());
    auto fetched = co_await std::move(fetching);
    if (fetched.index() == 1) break;
    auto result = std::move(std::get<0>(fetched));
    // The job has already left the list, so it is not tried again; the notice therefore asks the
    // user to print once more. The loop goes on with the next document.
    if (result.is_err()) {
      ZUL_LOG_WARN(kPrinterTarget, "Unable to download printed file: {}", result.error()->message);
      printer_report_failure(holder, job->title,
                             fmt::format("The document could not be fetched from the server ({}). Print it again "
                                         "from the remote session.",
                                         result.error()->message));
      continue;
    }
    // A separate copy, because the shared path is cleared before the deletion that still needs the
    // name.
    const std::string path = result.value();
    ZUL_LOG_INFO(kPrinterTarget, "Printing file {} on {}", path, job->printer_name);
    *printing = path;
    // From here until the dialog is answered the document is recorded twice: in the shared path
    // for disposal, and in the register for process exit. Both are set before printing starts, so
    // there is no gap in which the file would be left behind.
    printer_open_documents().add(path);
    auto print = prn::print_file(*job, path);
    auto answered = wuk::rt::select(std::move(print), stop->wait());
    auto printed = co_await std::move(answered);
    // Stopped while the dialog was open. If disposal has already removed the document, the shared
    // path is empty and this call does nothing.
    if (printed.index() == 1) {
      printer_remove_now(*printing);
      break;
    }
    // A failed print is reported and then falls through to the deletion below, so the document
    // does not stay in the download folder.
    if (std::get<0>(printed).is_err()) {
      const std::string why = std::get<0>(printed).error();
      ZUL_LOG_WARN(kPrinterTarget, "Failed to print file: {}", why);
      printer_report_failure(holder, job->title,
                             fmt::format("It did not reach the printer ({}). Check that the printer and this "
                                         "computer's print service (CUPS) are running, then print it again from "
                                         "the remote session.",
                                         why));
    }
    // Both records are dropped before the deletion is awaited. Otherwise a disposal during that
    // wait would go for the same file and log it as a job that was not answered.
    printing->clear();
    printer_open_documents().remove(path);
    auto deleting = printer_delete_file(path);
    co_await std::move(deleting);
  }
}

void printer_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_PRINTER(object);
  namespace pc = zul::features::printer_component;
  switch (id) {
    case PRINTER_PROP_FILE_PRINTER_STATUS: g_value_set_enum(value, pc::file_printer_status(self)); return;
    case PRINTER_PROP_PRINTER_REDIRECTION_STATUS: g_value_set_enum(value, pc::printer_redirection_status(self)); return;
    case PRINTER_PROP_ENABLE_PRINTER_REDIRECTION: g_value_set_boolean(value, printer_priv(self).enable); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Goes through the public setter, so that a change made with g_object_set also sends the channel
// request and raises a notification only when the value differs.
void printer_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  if (id == PRINTER_PROP_ENABLE_PRINTER_REDIRECTION) {
    zul::features::printer_component::set_enable_printer_redirection(ZUL_PRINTER(object),
                                                                     g_value_get_boolean(value) != FALSE);
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// The stop event is set first, then the open document is removed, then the channel is let go.
// GObject may run dispose more than once; the second time the path is already empty. The private
// structure stays until finalize, because methods can still be called on a disposed object.
void printer_dispose(GObject *object) {
  PrinterPrivate &p = printer_priv(ZUL_PRINTER(object));
  if (p.loop_stop) p.loop_stop->set();
  // The loop may not run again to remove it.
  printer_remove_now(*p.printing);
  p.channel.set(nullptr, {});
  ZUL_LOG_DEBUG(kPrinterTarget, "Printer component disposed");
  G_OBJECT_CLASS(zul_printer_parent_class)->dispose(object);
}

void printer_finalize(GObject *object) {
  // The store is a plain pointer holding a reference, which deleting the structure would not
  // release.
  g_clear_object(&ZUL_PRINTER(object)->priv->store);
  delete ZUL_PRINTER(object)->priv;
  G_OBJECT_CLASS(zul_printer_parent_class)->finalize(object);
}

}  // namespace

static void zul_printer_class_init(ZulPrinterClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = printer_get_property;
  object_class->set_property = printer_set_property;
  object_class->dispose = printer_dispose;
  object_class->finalize = printer_finalize;
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  printer_props[PRINTER_PROP_FILE_PRINTER_STATUS] = g_param_spec_enum(
      "file-printer-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  printer_props[PRINTER_PROP_PRINTER_REDIRECTION_STATUS] = g_param_spec_enum(
      "printer-redirection-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  // With explicit notification, g_object_set does not announce the property by itself; the setter
  // does so, and only on a real change. Without the flag, setting the same value again would still
  // notify.
  printer_props[PRINTER_PROP_ENABLE_PRINTER_REDIRECTION] =
      g_param_spec_boolean("enable-printer-redirection", nullptr, nullptr, FALSE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY));
  g_object_class_install_properties(object_class, PRINTER_N_PROPS, printer_props);
  // The single string argument is the resource id of a document that had no recorded job.
  printer_signals[PRINTER_SIGNAL_FILE_PRINTED] =
      g_signal_new("file-printed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 1, G_TYPE_STRING);
}

// The parentheses are not what sets the defaults: the member initialisers do, including the shared
// path and dialog parent that other code uses without a null check.
static void zul_printer_init(ZulPrinter *self) { self->priv = new PrinterPrivate(); }

namespace zul::features::printer_component {

ZulPrinter *printer_new() { return ZUL_PRINTER(g_object_new(ZUL_TYPE_PRINTER, nullptr)); }

// Replaces the channel, or drops it when given null. The handlers get weak targets, so a signal
// that arrives after the component has gone is ignored, and each target is freed along with its
// connection. No request is sent from here: that follows from a later status change or from the
// switch.
void set_redirection_channel(ZulPrinter *self, ZulRedirectionChannel *channel) {
  PrinterPrivate &p = printer_priv(self);
  if (p.channel.is_set()) {
    if (channel != nullptr) {
      ZUL_LOG_INFO(kPrinterTarget, "Closing existing redirection channel (received new channel notification)");
    } else {
      ZUL_LOG_INFO(kPrinterTarget, "Closing existing redirection channel (disconnected)");
    }
  }
  p.channel.set(channel, [self](ZulRedirectionChannel *c) {
    return std::vector<gulong>{
        g_signal_connect_data(c, "notify::printer-redirection-status", G_CALLBACK(printer_on_status),
                              zul::channel::weak_target_new(G_OBJECT(self), kPrinterTarget),
                              zul::channel::weak_target_free, GConnectFlags(0)),
        g_signal_connect_data(c, "printer-job-ready", G_CALLBACK(printer_on_job_ready),
                              zul::channel::weak_target_new(G_OBJECT(self), kPrinterTarget),
                              zul::channel::weak_target_free, GConnectFlags(0))};
  });
  // Read after the exchange, so the log line shows the new channel's status, or not available when
  // there is none. The notification below is raised even if the status is the same as before.
  ZUL_LOG_INFO(kPrinterTarget, "Notifying printer redirection status ({})",
               printer_status_name(printer_redirection_status(self)));
  printer_notify(self, PRINTER_PROP_PRINTER_REDIRECTION_STATUS);
}

void set_notification_store(ZulPrinter *self, ZulNotificationStore *store) {
  PrinterPrivate &p = printer_priv(self);
  // The new store is referenced before the old one is released, so passing the store already held
  // cannot destroy it in between.
  if (store != nullptr) g_object_ref(store);
  g_clear_object(&p.store);
  p.store = store;
}

void set_print_dialog_parent(ZulPrinter *self, std::shared_ptr<GWeakRef> window) {
  // Changes the shared object instead of replacing the pointer, so jobs that were recorded earlier
  // also open over the new window.
  printer_priv(self).dialog_parent->set(std::move(window));
}

// Accepts one handler and starts the job loop for it. Once one is set, any further call, even with
// no handler, only logs a warning. An empty first call starts nothing but still raises the
// notification.
void set_resource_handler(ZulPrinter *self, std::optional<zul::session::ResourceHandler> handler) {
  PrinterPrivate &p = printer_priv(self);
  if (p.resource_handler) {
    ZUL_LOG_WARN(kPrinterTarget, "Resource handler already set");
    return;
  }
  if (handler) {
    auto stream = handler->downloads(zul::session::ResourceDomain::Printer);
    // Created before the loop is started, because the loop receives its own share of the event and
    // of the printing path.
    p.loop_stop = std::make_shared<wuk::rt::Event>();
    GMainContext *ctx = g_main_context_ref_thread_default();
    wuk::rt::spawn_local(ctx, printer_job_loop(PrinterWeakHolder(self), std::move(stream), p.loop_stop, p.printing));
    g_main_context_unref(ctx);
    ZUL_LOG_INFO(kPrinterTarget, "Set up resource handler");
    // Moved last, since the download stream is taken from the handler above.
    p.resource_handler = std::move(handler);
  }
  printer_notify(self, PRINTER_PROP_FILE_PRINTER_STATUS);
}

// Sends a request only where the status calls for one: init when switched on while available,
// uninit when switched off while active. Switched on with the service not available, it sends
// nothing yet; the later change to available then triggers the init request.
void set_enable_printer_redirection(ZulPrinter *self, bool enable) {
  PrinterPrivate &p = printer_priv(self);
  if (p.enable == enable) return;
  // Stored before any request goes out, so that a status handler running during the request
  // already sees the new value.
  p.enable = enable;
  if (ZulRedirectionChannel *channel = p.channel.channel()) {
    const ZulFeatureStatus status = rdc::printer_redirection_status(channel);
    if (status == ZUL_FEATURE_STATUS_AVAILABLE && enable) {
      rdc::init_printer_request(channel);
    } else if (status == ZUL_FEATURE_STATUS_ACTIVE && !enable) {
      rdc::uninit_printer_request(channel);
    }
    g_object_unref(channel);
  }
  printer_notify(self, PRINTER_PROP_ENABLE_PRINTER_REDIRECTION);
}

bool enable_printer_redirection(ZulPrinter *self) { return printer_priv(self).enable; }

ZulFeatureStatus file_printer_status(ZulPrinter *self) {
  return printer_priv(self).resource_handler ? ZUL_FEATURE_STATUS_AVAILABLE : ZUL_FEATURE_STATUS_NOT_AVAILABLE;
}

ZulFeatureStatus printer_redirection_status(ZulPrinter *self) {
  ZulRedirectionChannel *channel = printer_priv(self).channel.channel();
  if (channel == nullptr) return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  const ZulFeatureStatus s = rdc::printer_redirection_status(channel);
  g_object_unref(channel);
  return s;
}

// Not a coroutine itself: it copies the handler and the limit at the time of the call, so the task
// no longer depends on the component. A missing handler shows up as an error when the task is
// awaited.
wuk::rt::Task<wuk::Result<std::string, wuk::capi::GErrorPtr>> retrieve_file(
    ZulPrinter *self, std::string resource_id, std::optional<zul::session::ProgressSender> progress) {
  PrinterPrivate &p = printer_priv(self);
  return printer_fetch(p.resource_handler, std::move(resource_id), p.download_limit, std::move(progress));
}

// Without a handler there is no download to stop, so the call ends after the log line, whereas
// discard_file returns an error in that case.
void stop_retrieve_file(ZulPrinter *self, const std::string &resource_id) {
  ZUL_LOG_DEBUG(kPrinterTarget, "Stopping download of print file '{}'", resource_id);
  PrinterPrivate &p = printer_priv(self);
  if (p.resource_handler) {
    p.resource_handler->stop_download(zul::session::Resource(zul::session::ResourceDomain::Printer, resource_id));
  }
}

wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> discard_file(ZulPrinter *self, const std::string &resource_id) {
  ZUL_LOG_DEBUG(kPrinterTarget, "Discarding print of file '{}'", resource_id);
  PrinterPrivate &p = printer_priv(self);
  if (!p.resource_handler) return wuk::err(printer_no_handler_error());
  return p.resource_handler->discard_download(
      zul::session::Resource(zul::session::ResourceDomain::Printer, resource_id));
}

// Counts only jobs still waiting for their documents; one being fetched or printed has already
// been taken out.
std::size_t recorded_job_count(ZulPrinter *self) { return printer_priv(self).jobs.size(); }

// A linear search is enough, as the list is kept to kMaxRecordedJobs entries.
bool has_recorded_job(ZulPrinter *self, const std::string &resource_id) {
  for (const auto &[id, job] : printer_priv(self).jobs)
    if (id == resource_id) return true;
  return false;
}

// Affects downloads started afterwards; one already running keeps the limit it was given.
void set_download_timeout_for_tests(ZulPrinter *self, std::chrono::milliseconds limit) {
  printer_priv(self).download_limit = limit;
}

}  // namespace zul::features::printer_component
