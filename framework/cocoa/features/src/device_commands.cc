// The printed-document and security-key commands on the client's ZulPrinter
// and ZulWebauthn (SDK thread): documents fetched, stopped and discarded,
// the user's answers handed to the waiting request, and the viewer's
// handlers connected to the components' signals for their lives.
#include <zul/cocoa/default_feature_ops.hpp>

#include <any>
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

constexpr const char *kDevicePrinterTarget = "ZUL:printer";
constexpr const char *kDeviceWebauthnTarget = "ZUL:webauthn";

ZulPrinter *device_printer(ZulClient *client) {
  GObject *o = zul::session::client::component(client, zul::session::ClientComponent::Printer);
  return o != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(o, ZUL_TYPE_PRINTER) ? ZUL_PRINTER(o) : nullptr;
}

ZulWebauthn *device_webauthn(ZulClient *client) {
  GObject *o = zul::session::client::component(client, zul::session::ClientComponent::Webauthn);
  return o != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(o, ZUL_TYPE_WEBAUTHN) ? ZUL_WEBAUTHN(o) : nullptr;
}

void device_fail(const std::function<void(const GError *)> &done, const char *text) {
  if (!done) return;
  GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text);
  done(e);
  g_error_free(e);
}

template <class T>
std::shared_ptr<T> device_payload(const feature::LegacyFeature &command, const char *target) {
  if (const auto *p = std::any_cast<std::shared_ptr<T>>(&command.payload)) return *p;
  ZUL_LOG_WARN(target, "Command '{}' carries an unexpected payload", command.kind);
  return nullptr;
}

// Connects `handler` to `signal` of `object` for the object's life; the
// callback's own arguments come first, the handler last.
template <class Handler>
void device_connect(gpointer object, const char *signal, GCallback callback, Handler handler) {
  g_signal_connect_data(object, signal, callback, new Handler(std::move(handler)),
                        +[](gpointer data, GClosure *) { delete static_cast<Handler *>(data); }, GConnectFlags(0));
}

// Keeps the printer alive while its document is fetched.
struct DevicePrinterRef {
  ZulPrinter *self;
  explicit DevicePrinterRef(ZulPrinter *p) : self(ZUL_PRINTER(g_object_ref(p))) {}
  DevicePrinterRef(DevicePrinterRef &&o) noexcept : self(std::exchange(o.self, nullptr)) {}
  DevicePrinterRef(const DevicePrinterRef &) = delete;
  ~DevicePrinterRef() {
    if (self != nullptr) g_object_unref(self);
  }
};

// The retrieval's progress goes while it runs; what is still queued when
// the result comes is dropped.
struct DeviceRetrieval {
  feature::Progress progress;
  bool finished = false;
};

wuk::rt::Task<void> device_forward_progress(wuk::rt::Receiver<zul::session::DownloadProgress> rx,
                                            std::shared_ptr<DeviceRetrieval> state) {
  while (auto p = co_await rx.recv())
    if (!state->finished && state->progress) state->progress(p->first, p->second);
}

wuk::rt::Task<void> device_retrieve(DevicePrinterRef ref, std::shared_ptr<feature::RetrieveFile> command) {
  auto state = std::make_shared<DeviceRetrieval>();
  state->progress = command->progress;
  auto [tx, rx] = wuk::rt::unbounded_channel<zul::session::DownloadProgress>();
  GMainContext *ctx = g_main_context_ref_thread_default();
  wuk::rt::spawn_local(ctx, device_forward_progress(std::move(rx), state));
  g_main_context_unref(ctx);
  auto fetch = pc::retrieve_file(ref.self, command->resource_id, std::move(tx));
  auto result = co_await std::move(fetch);
  state->finished = true;
  if (result.is_err()) {
    if (command->done) command->done(std::nullopt, result.error().get());
    co_return;
  }
  if (command->done) command->done(std::move(result.value()), nullptr);
}

}  // namespace

LegacyFeatureHandler printer_component_handler() {
  return [](ZulClient *client, feature::LegacyFeature command) {
    ZulPrinter *printer = device_printer(client);
    const std::string &kind = command.kind;
    if (kind == "register.file_printed") {
      const auto *handlers = std::any_cast<feature::Handlers>(&command.payload);
      if (handlers == nullptr || !handlers->file_printed) return;
      if (printer == nullptr) {
        ZUL_LOG_WARN(kDevicePrinterTarget, "No printer component for '{}'", kind);
        return;
      }
      using Handler = std::function<void(std::string)>;
      device_connect(printer, "file-printed", G_CALLBACK(+[](ZulPrinter *, const char *id, gpointer data) {
                       (*static_cast<Handler *>(data))(id != nullptr ? id : "");
                     }),
                     Handler(handlers->file_printed));
    } else if (kind == "printer.discard") {
      auto c = device_payload<feature::DiscardFile>(command, kDevicePrinterTarget);
      if (!c) return;
      if (printer == nullptr) return device_fail(c->done, "Printer not available");
      auto discarded = pc::discard_file(printer, c->resource_id);
      if (c->done) c->done(discarded.is_ok() ? nullptr : discarded.error().get());
    } else if (kind == "printer.retrieve") {
      auto c = device_payload<feature::RetrieveFile>(command, kDevicePrinterTarget);
      if (!c) return;
      if (printer == nullptr) {
        GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Printer not available");
        if (c->done) c->done(std::nullopt, e);
        g_error_free(e);
        return;
      }
      GMainContext *ctx = g_main_context_ref_thread_default();
      wuk::rt::spawn_local(ctx, device_retrieve(DevicePrinterRef(printer), std::move(c)));
      g_main_context_unref(ctx);
    } else if (kind == "printer.stop_retrieve") {
      const auto *c = std::any_cast<feature::StopRetrieve>(&command.payload);
      if (c != nullptr && printer != nullptr) pc::stop_retrieve_file(printer, c->resource_id);
    } else {
      ZUL_LOG_WARN(kDevicePrinterTarget, "Unknown printer command '{}'", kind);
    }
  };
}

LegacyFeatureHandler webauthn_component_handler() {
  return [](ZulClient *client, feature::LegacyFeature command) {
    ZulWebauthn *webauthn = device_webauthn(client);
    const std::string &kind = command.kind;
    if (webauthn == nullptr) {
      ZUL_LOG_WARN(kDeviceWebauthnTarget, "No security-key component for '{}'", kind);
      return;
    }
    if (kind == "webauthn.set_pin") {
      auto pin = device_payload<Pin>(command, kDeviceWebauthnTarget);
      if (!pin) return;
      std::string copy = pin->reveal();
      wc::set_device_pin(webauthn, std::move(copy));
      // A short text stays in the moved-from buffer: wipe all it can hold.
      copy.resize(copy.capacity());
      explicit_bzero(copy.data(), copy.size());
      return;
    }
    if (kind == "webauthn.cancel") return wc::cancel_operation(webauthn);
    if (kind == "webauthn.confirm") return wc::confirm_registration(webauthn);
    if (kind == "webauthn.select_credential") {
      if (const auto *index = std::any_cast<std::uint32_t>(&command.payload))
        wc::set_selected_credential(webauthn, static_cast<std::int32_t>(*index));
      return;
    }
    const auto *h = std::any_cast<feature::Handlers>(&command.payload);
    if (h == nullptr) {
      ZUL_LOG_WARN(kDeviceWebauthnTarget, "Unknown security-key command '{}'", kind);
      return;
    }
    if (kind == "register.webauthn_pin_setup" && h->webauthn_pin_setup) {
      using Handler = std::function<void()>;
      device_connect(webauthn, "pin-setup",
                     G_CALLBACK(+[](ZulWebauthn *, gpointer data) { (*static_cast<Handler *>(data))(); }),
                     Handler(h->webauthn_pin_setup));
    } else if (kind == "register.webauthn_pin" && h->webauthn_pin) {
      using Handler = std::function<void(bool, std::uint64_t)>;
      device_connect(webauthn, "pin-request", G_CALLBACK(+[](ZulWebauthn *, gboolean retry, guint64 left, gpointer data) {
                       (*static_cast<Handler *>(data))(retry != FALSE, left);
                     }),
                     Handler(h->webauthn_pin));
    } else if (kind == "register.webauthn_touch" && h->webauthn_touch) {
      using Handler = std::function<void(std::uint32_t, std::string)>;
      device_connect(webauthn, "touch-request",
                     G_CALLBACK(+[](ZulWebauthn *, gint type, const char *text, gpointer data) {
                       (*static_cast<Handler *>(data))(static_cast<std::uint32_t>(type), text != nullptr ? text : "");
                     }),
                     Handler(h->webauthn_touch));
    } else if (kind == "register.webauthn_confirmation" && h->webauthn_confirmation) {
      using Handler = std::function<void(std::string, std::string)>;
      device_connect(webauthn, "confirm-registration",
                     // The signal gives the user name first; the handler
                     // takes the relying party's name first.
                     G_CALLBACK(+[](ZulWebauthn *, const char *user, const char *rp, gpointer data) {
                       (*static_cast<Handler *>(data))(rp != nullptr ? rp : "", user != nullptr ? user : "");
                     }),
                     Handler(h->webauthn_confirmation));
    } else if (kind == "register.webauthn_complete" && h->webauthn_complete) {
      using Handler = std::function<void()>;
      device_connect(webauthn, "complete-request",
                     G_CALLBACK(+[](ZulWebauthn *, gpointer data) { (*static_cast<Handler *>(data))(); }),
                     Handler(h->webauthn_complete));
    } else if (kind == "register.webauthn_selection" && h->webauthn_selection) {
      using Handler = std::function<void(std::vector<std::string>, std::string)>;
      device_connect(webauthn, "credential-selection",
                     G_CALLBACK(+[](ZulWebauthn *, char **names, const char *rp, gpointer data) {
                       std::vector<std::string> list;
                       for (std::size_t i = 0; names != nullptr && names[i] != nullptr; ++i) list.emplace_back(names[i]);
                       (*static_cast<Handler *>(data))(std::move(list), rp != nullptr ? rp : "");
                     }),
                     Handler(h->webauthn_selection));
    }
  };
}

}  // namespace zul::cocoa
