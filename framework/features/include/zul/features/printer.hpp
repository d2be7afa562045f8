// The printer component's typed operations. Main-context thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include <wuk/runtime/result.h>
#include <wuk/runtime/task.h>
#include <zul/session/resource_download.hpp>
#include <zul/session/resource_handler.hpp>
#include <zul/zul-channel-enums.h>
#include <zul/zul-notification.h>
#include <zul/zul-printer.h>
#include <zul/zul-redirection-channel.h>

namespace zul::features::printer_component {

// At most this many announced jobs wait for their documents; beyond, the
// oldest is forgotten with a warning.
inline constexpr std::size_t kMaxRecordedJobs = 64;

ZulPrinter *printer_new();

// Attaches the connected channel, or detaches it (null).
void set_redirection_channel(ZulPrinter *self, ZulRedirectionChannel *channel);
// The connection's resource handler; set once, a second one is refused.
void set_resource_handler(ZulPrinter *self, std::optional<zul::session::ResourceHandler> handler);
// The session's notices, where a job that was not printed is said (a
// reference is kept; null: none).
void set_notification_store(ZulPrinter *self, ZulNotificationStore *store);
// The window the print dialogs of this connection's jobs open over, modal
// for it: a weak reference to a GtkWindow, upgraded on GTK's context as
// each dialog opens (empty, or the window gone: no parent).
void set_print_dialog_parent(ZulPrinter *self, std::shared_ptr<GWeakRef> window);
void set_enable_printer_redirection(ZulPrinter *self, bool enable);
bool enable_printer_redirection(ZulPrinter *self);
ZulFeatureStatus file_printer_status(ZulPrinter *self);
ZulFeatureStatus printer_redirection_status(ZulPrinter *self);

// Errors are the resource handler's owned GErrors (wuk::capi::GErrorPtr).

// Downloads a printed document (limit 300 s) and gives its local path.
wuk::rt::Task<wuk::Result<std::string, wuk::capi::GErrorPtr>> retrieve_file(
    ZulPrinter *self, std::string resource_id, std::optional<zul::session::ProgressSender> progress);
void stop_retrieve_file(ZulPrinter *self, const std::string &resource_id);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> discard_file(ZulPrinter *self, const std::string &resource_id);

// The jobs waiting for their documents.
std::size_t recorded_job_count(ZulPrinter *self);
bool has_recorded_job(ZulPrinter *self, const std::string &resource_id);
// Tests: the download limit (300 s by default).
void set_download_timeout_for_tests(ZulPrinter *self, std::chrono::milliseconds limit);

}  // namespace zul::features::printer_component
