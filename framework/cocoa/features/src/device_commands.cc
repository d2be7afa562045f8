// The printed-document and security-key commands on the client's ZulPrinter
// and ZulWebauthn (SDK thread): documents fetched, stopped and discarded,
// the user's answers handed to the waiting request, and the viewer's
// handlers connected to the components' signals for their lives.
#include <zul/cocoa/default_feature_ops.hpp>

#include <cstdint>
#include <cstring>
#include <string.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include <wuk/runtime/sync.h>
#include <wuk/runtime/main_context.h>
#include <wuk/runtime/task.h>
#include <zul/channel/signal.hpp>
#include <zul/cocoa/connection_proxy.hpp>
#include <zul/cocoa/feature_commands.hpp>
#include <zul/features/printer.hpp>
#include <zul/features/webauthn.hpp>
#include <zul/log.hpp>
#include <zul/session/client_features.hpp>

namespace zul::cocoa {

namespace {

namespace pc = zul::features::printer_component;
namespace wc = zul::features::webauthn_component;

// Two handlers turn command variants into calls on a client's component: each looks the component
// up anew for every command, finds the alternative the variant holds through an if-else chain, and
// acts on it. Most commands are one direct call, while a document retrieval becomes a coroutine on
// the calling thread's default main context, with a second coroutine passing its progress on. The
// two coroutines share a small state object that keeps progress from following completion.
// Registrations copy the viewer's std::function into a signal connection, whose C callback casts
// its data pointer back to exactly that function type.
constexpr const char *kDevicePrinterTarget = "ZUL:printer";
constexpr const char *kDeviceWebauthnTarget = "ZUL:webauthn";

// Gives a borrowed pointer, or nullptr both when the client has no such component and when the
// object has another type, so callers test one condition.
ZulPrinter *device_printer(ZulClient *client) {
  GObject *o = zul::session::client::component(client, zul::session::ClientComponent::Printer);
  return o != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(o, ZUL_TYPE_PRINTER) ? ZUL_PRINTER(o) : nullptr;
}

ZulWebauthn *device_webauthn(ZulClient *client) {
  GObject *o = zul::session::client::component(client, zul::session::ClientComponent::Webauthn);
  return o != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(o, ZUL_TYPE_WEBAUTHN) ? ZUL_WEBAUTHN(o) : nullptr;
}

// The error is freed as soon as done returns, so a callback that wants to keep it must copy it. An
// empty done makes this a no-op.
void device_fail(const std::function<void(const GError *)> &done, const char *text) {
  if (!done) return;
  GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text);
  done(e);
  g_error_free(e);
}

// Keeps the printer alive while its document is fetched.
struct DevicePrinterRef {
  ZulPrinter *self;
  explicit DevicePrinterRef(ZulPrinter *p) : self(ZUL_PRINTER(g_object_ref(p))) {}
  // The moved-from object is left with nullptr, so after the moves into the coroutine's frame only
  // the last holder drops the reference.
  DevicePrinterRef(DevicePrinterRef &&o) noexcept : self(std::exchange(o.self, nullptr)) {}
  DevicePrinterRef(const DevicePrinterRef &) = delete;
  ~DevicePrinterRef() {
    if (self != nullptr) g_object_unref(self);
  }
};

// The retrieval's progress goes while it runs; what is still queued when
// the result comes is dropped.
struct DeviceRetrieval {
  // May be empty; the forwarder tests it before each call.
  feature::Progress progress;
  bool finished = false;
};

// Both parameters are taken by value because they must live in the coroutine's frame: the caller
// goes on after spawning it, and a reference would dangle at the next suspension.
wuk::rt::Task<void> device_forward_progress(wuk::rt::Receiver<zul::session::DownloadProgress> rx,
                                            std::shared_ptr<DeviceRetrieval> state) {
  // The flag is tested per item, not in the loop condition: after the result, items are still
  // taken from the channel but no longer passed on, and the loop ends when recv() yields nothing.
  while (auto p = co_await rx.recv())
    if (!state->finished && state->progress) state->progress(p->first, p->second);
}

// Runs one retrieval to its single done call: a path with a null error on success, or nullopt with
// the error on failure. The printer reference and the command sit in the frame, so both outlast
// the co_await.
wuk::rt::Task<void> device_retrieve(DevicePrinterRef ref, std::shared_ptr<feature::RetrieveFile> command) {
  auto state = std::make_shared<DeviceRetrieval>();
  state->progress = command->progress;
  auto [tx, rx] = wuk::rt::unbounded_channel<zul::session::DownloadProgress>();
  GMainContext *ctx = g_main_context_ref_thread_default();
  // The forwarder is spawned before the fetch begins, so a reader is already in place for the
  // first progress item.
  wuk::rt::spawn_local(ctx, device_forward_progress(std::move(rx), state));
  g_main_context_unref(ctx);
  auto fetch = pc::retrieve_file(ref.self, command->resource_id, std::move(tx));
  auto result = co_await std::move(fetch);
  // Must come before either done call. Otherwise an item still in the channel could reach the
  // viewer as progress for a document it has already been told is complete.
  state->finished = true;
  if (result.is_err()) {
    // The error stays owned by result, so it is valid only during the call.
    if (command->done) command->done(std::nullopt, result.error().get());
    co_return;
  }
  if (command->done) command->done(std::move(result.value()), nullptr);
}

}  // namespace

// A missing printer is treated according to who is waiting: discard and retrieve have a completion
// and answer it with an error, the file-printed handler and the dialog window only log a warning,
// and a stop is ignored.
FeatureHandler<feature::PrinterCommand> printer_component_handler() {
  return [](ZulClient *client, feature::PrinterCommand command) {
    ZulPrinter *printer = device_printer(client);
    if (const auto *c = std::get_if<feature::OnFilePrinted>(&command)) {
      if (!c->handler) return;
      if (printer == nullptr) {
        ZUL_LOG_WARN(kDevicePrinterTarget, "No printer component for the file-printed handler");
        return;
      }
      using Handler = std::function<void(std::string)>;
      // The callback has no captures, since it must convert to a plain C function pointer; the
      // handler travels as data instead. The type stored must stay identical to the one in the
      // cast, and the parameters must match the signal's, because G_CALLBACK hides a mismatch from
      // the compiler. A null id becomes "", as building a std::string from null is undefined.
      zul::channel::connect_signal(printer, "file-printed",
                                   G_CALLBACK(+[](ZulPrinter *, const char *id, gpointer data) {
                                     (*static_cast<Handler *>(data))(id != nullptr ? id : "");
                                   }),
                                   Handler(c->handler));
    } else if (const auto *c = std::get_if<feature::DiscardFile>(&command)) {
      if (printer == nullptr) return device_fail(c->done, "Printer not available");
      auto discarded = pc::discard_file(printer, c->resource_id);
      // The error pointer belongs to the local result, which lives past the call; nullptr tells
      // the caller that the discard succeeded.
      if (c->done) c->done(discarded.is_ok() ? nullptr : discarded.error().get());
    } else if (auto *retrieve = std::get_if<feature::RetrieveFile>(&command)) {
      // Moved out of the variant into shared ownership, because the command parameter is gone once
      // this handler returns while the retrieval still needs its id and callbacks.
      auto c = std::make_shared<feature::RetrieveFile>(std::move(*retrieve));
      if (printer == nullptr) {
        GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Printer not available");
        if (c->done) c->done(std::nullopt, e);
        g_error_free(e);
        return;
      }
      GMainContext *ctx = g_main_context_ref_thread_default();
      // The reference is taken here, while the component is known to exist, and not inside the
      // coroutine, which may outlive the client's own hold on it.
      wuk::rt::spawn_local(ctx, device_retrieve(DevicePrinterRef(printer), std::move(c)));
      g_main_context_unref(ctx);
    } else if (const auto *c = std::get_if<feature::StopRetrieve>(&command)) {
      // A stop has no completion of its own: the retrieval it ends reports the error through its
      // own done.
      if (printer != nullptr) pc::stop_retrieve_file(printer, c->resource_id);
    } else if (auto *c = std::get_if<feature::SetPrintDialogParent>(&command)) {
      if (printer == nullptr) {
        ZUL_LOG_WARN(kDevicePrinterTarget, "No printer component for the print dialogs' window");
        return;
      }
      pc::set_print_dialog_parent(printer, std::move(c->window));
    }
  };
}

namespace {

// A signal of the security-key component that carries one message for the
// person.
void device_connect_message(ZulWebauthn *webauthn, const char *signal, const std::function<void(std::string)> &handler) {
  using Handler = std::function<void(std::string)>;
  // Only fits signals whose sole argument is a string, as the callback's parameters are fixed here
  // while the name is chosen by the caller. A null message arrives as "".
  zul::channel::connect_signal(webauthn, signal, G_CALLBACK(+[](ZulWebauthn *, const char *message, gpointer data) {
                                 (*static_cast<Handler *>(data))(message != nullptr ? message : "");
                               }),
                               Handler(handler));
}

}  // namespace

// Registrations with an empty handler fail their branch's condition and match no later one, so
// they do nothing. Connections add up: registering twice for one signal calls both handlers.
FeatureHandler<feature::WebauthnCommand> webauthn_component_handler() {
  return [](ZulClient *client, feature::WebauthnCommand command) {
    ZulWebauthn *webauthn = device_webauthn(client);
    if (webauthn == nullptr) {
      ZUL_LOG_WARN(kDeviceWebauthnTarget, "No security-key component for its command");
      return;
    }
    if (const auto *c = std::get_if<feature::SetWebauthnPin>(&command)) {
      // An absent PIN is dropped here, so the waiting request gets no answer from it.
      if (!c->pin) return;
      std::string copy = c->pin->reveal();
      wc::set_device_pin(webauthn, std::move(copy));
      // A short text stays in the moved-from buffer: wipe all it can hold.
      copy.resize(copy.capacity());
      // explicit_bzero is used because a plain memset on a string about to be destroyed may be
      // optimized away.
      explicit_bzero(copy.data(), copy.size());
    } else if (std::holds_alternative<feature::CancelWebauthnOperation>(command)) {
      wc::cancel_operation(webauthn);
    } else if (std::holds_alternative<feature::ConfirmWebauthnOperation>(command)) {
      wc::confirm_registration(webauthn);
    } else if (const auto *c = std::get_if<feature::SelectWebauthnCredential>(&command)) {
      // The index counts from 0 in the order of the names given to the selection handler: for
      // "ann", "bob", 1 is bob.
      wc::set_selected_credential(webauthn, static_cast<std::int32_t>(c->index));
    } else if (const auto *c = std::get_if<feature::OnWebauthnPinSetup>(&command); c && c->handler) {
      using Handler = std::function<void()>;
      zul::channel::connect_signal(webauthn, "pin-setup",
                                   G_CALLBACK(+[](ZulWebauthn *, gpointer data) { (*static_cast<Handler *>(data))(); }),
                                   Handler(c->handler));
    } else if (const auto *c = std::get_if<feature::OnWebauthnPin>(&command); c && c->handler) {
      using Handler = std::function<void(bool, std::uint64_t)>;
      // Connecting comes first and the check for a waiting request second, so the new handler
      // learns of a prompt whose signal was emitted before it was connected. The signal keeps its
      // own copy, and the replay calls the command's handler directly.
      zul::channel::connect_signal(webauthn, "pin-request",
                                   G_CALLBACK(+[](ZulWebauthn *, gboolean retry, guint64 left, gpointer data) {
                                     (*static_cast<Handler *>(data))(retry != FALSE, left);
                                   }),
                                   Handler(c->handler));
      // A request already waiting for the PIN is told to the new handler.
      if (auto pending = wc::pending_pin(webauthn)) c->handler(pending->first, pending->second);
    } else if (const auto *c = std::get_if<feature::OnWebauthnTouch>(&command); c && c->handler) {
      using Handler = std::function<void(std::uint32_t, std::string)>;
      // The signal's type is a signed gint while the handler takes an unsigned number, so both
      // this callback and the replay below cast it the same way.
      zul::channel::connect_signal(
          webauthn, "touch-request", G_CALLBACK(+[](ZulWebauthn *, gint type, const char *text, gpointer data) {
            (*static_cast<Handler *>(data))(static_cast<std::uint32_t>(type), text != nullptr ? text : "");
          }),
          Handler(c->handler));
      // A request already waiting for the key is told to the new handler.
      if (auto pending = wc::pending_touch(webauthn)) c->handler(static_cast<std::uint32_t>(pending->first), pending->second);
    } else if (const auto *c = std::get_if<feature::OnWebauthnConfirmation>(&command); c && c->handler) {
      using Handler = std::function<void(std::string, std::string)>;
      zul::channel::connect_signal(webauthn, "confirm-registration",
                                   // In the signal's order: the user name, then the
                                   // relying party's name.
                                   G_CALLBACK(+[](ZulWebauthn *, const char *user, const char *rp, gpointer data) {
                                     (*static_cast<Handler *>(data))(user != nullptr ? user : "",
                                                                     rp != nullptr ? rp : "");
                                   }),
                                   Handler(c->handler));
    } else if (const auto *c = std::get_if<feature::OnWebauthnComplete>(&command); c && c->handler) {
      using Handler = std::function<void()>;
      zul::channel::connect_signal(webauthn, "complete-request",
                                   G_CALLBACK(+[](ZulWebauthn *, gpointer data) { (*static_cast<Handler *>(data))(); }),
                                   Handler(c->handler));
    } else if (const auto *c = std::get_if<feature::OnWebauthnSelection>(&command); c && c->handler) {
      using Handler = std::function<void(std::vector<std::string>, std::string)>;
      zul::channel::connect_signal(webauthn, "credential-selection",
                                   G_CALLBACK(+[](ZulWebauthn *, char **names, const char *rp, gpointer data) {
                                     // The names are copied into owned strings, so the handler may
                                     // keep them after the signal's array is gone. Their order
                                     // must be kept, because the viewer answers with a position in
                                     // this list.
                                     std::vector<std::string> list;
                                     // The array ends at its first null entry; a null array gives
                                     // an empty list.
                                     for (std::size_t i = 0; names != nullptr && names[i] != nullptr; ++i)
                                       list.emplace_back(names[i]);
                                     (*static_cast<Handler *>(data))(std::move(list), rp != nullptr ? rp : "");
                                   }),
                                   Handler(c->handler));
    } else if (const auto *c = std::get_if<feature::OnWebauthnPinBlocked>(&command); c && c->handler) {
      device_connect_message(webauthn, "pin-blocked", c->handler);
    } else if (const auto *c = std::get_if<feature::OnWebauthnTimedOut>(&command); c && c->handler) {
      device_connect_message(webauthn, "timed-out", c->handler);
    } else if (const auto *c = std::get_if<feature::OnWebauthnRemoved>(&command); c && c->handler) {
      device_connect_message(webauthn, "removed", c->handler);
    }
  };
}

}  // namespace zul::cocoa
