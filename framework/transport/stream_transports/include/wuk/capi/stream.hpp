// WukStream for code linked with the transport: the in-process caller
// interface (WukStreamExt) and the one generic implementation of the 14
// operations, which every implementing class installs over its inner stream.
//
//   struct MyStreamImpl {
//     // The inner transport stream (DynNetworkStream, local::UnixSocketStream, ...).
//     static wuk::transport::DynNetworkStream &stream(WukStream *self);
//   };
//   static void my_stream_iface_init(WukStreamInterface *iface) {
//     wuk::capi::install_stream_interface<MyStreamImpl>(iface);
//   }
#pragma once

#include <wuk/wuk-stream.h>

#include <string_view>

#include <zul/core/fatal.hpp>
#include <zul/core/utf8.hpp>

#include "wuk/capi/bridge.hpp"
#include "wuk/capi/errors.hpp"
#include "wuk/capi/features.hpp"
#include "wuk/capi/message.hpp"
#include "wuk/stream/error.h"
#include "wuk/stream/worker_handle.h"

namespace wuk::capi {

// The caller side, on any WukStream reference. A stream that does not
// implement the interface stops the process ("implements WukStream").
class WukStreamExt {
 public:
  explicit WukStreamExt(WukStream *stream) : stream_(stream) {}
  // Slot 0's pending operation (yields a WukMessage object).
  PendingOperationPtr read_message() const;
  // Takes over the message; slot 1's pending operation (yields TRUE).
  PendingOperationPtr write_message(WukMessage *message) const;
  // Takes over the message; the error, or nothing when it was queued.
  GErrorPtr try_write_message(WukMessage *message) const;
  void set_name(std::string_view name) const;
  // Takes over the features reference.
  void enable_features(WukFeatures *features) const;
  WukFeatures *supported_features() const;
  void mark_peer_as_trusted() const;

 private:
  WukStream *stream_;
};

namespace detail {

template <class S>
rt::Task<transport::StreamError> close_then_closed(S *stream) {
  auto closing = stream->close();
  co_await std::move(closing);
  auto ended = stream->closed();
  co_return co_await std::move(ended);
}

inline TaskOutcome end_reason(transport::StreamError error) {
  return TaskOutcome::error_value(transport::to_gerror(std::move(error)));
}

}  // namespace detail

// The 14 operations over Impl::stream(self), the inner transport stream held
// by the implementing object (Impl::stream stops the process with "set at
// construction" when it holds none).
template <class Impl>
void install_stream_interface(WukStreamInterface *iface) {
  iface->read_message = [](WukStream *self) -> WukPendingOperation * {
    return make_operation(
               self, [self] { return Impl::stream(self).read_message(); },
               [](Result<wire::ApplicationMessage, transport::StreamError> r) {
                 if (r.is_ok()) return TaskOutcome::object(message_from_application(std::move(r.value())));
                 return TaskOutcome::failure(transport::to_gerror(std::move(r.error())));
               })
        .release();
  };
  iface->write_message = [](WukStream *self, WukMessage *message) -> WukPendingOperation * {
    return make_operation(
               self,
               [self, m = message_into_application(message)]() mutable {
                 return Impl::stream(self).write_message(std::move(m));
               },
               [](Result<Ok, transport::StreamError> r) {
                 if (r.is_ok()) return TaskOutcome::boolean(true);
                 return TaskOutcome::failure(transport::to_gerror(std::move(r.error())));
               })
        .release();
  };
  iface->try_write_message = [](WukStream *self, WukMessage *message) -> GError * {
    auto r = Impl::stream(self).try_write_message(message_into_application(message));
    if (r.is_ok()) return nullptr;
    return transport::to_gerror(std::move(r.error()));
  };
  iface->write_capacity = [](WukStream *self) -> gsize { return Impl::stream(self).write_capacity(); };
  iface->max_write_capacity = [](WukStream *) -> gsize { return transport::WRITER_QUEUE_SIZE - 1; };
  iface->close_async = [](WukStream *self, int, GCancellable *cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
    auto *inner = &Impl::stream(self);
    spawn_local_task(self, cancellable, callback, user_data,
                     make_operation(
                         self, [inner] { return detail::close_then_closed(inner); }, detail::end_reason));
  };
  iface->closed_async = [](WukStream *self, GCancellable *cancellable, GAsyncReadyCallback callback,
                           gpointer user_data) {
    auto *inner = &Impl::stream(self);
    spawn_local_task(self, cancellable, callback, user_data,
                     make_operation(
                         self, [inner] { return inner->closed(); }, detail::end_reason));
  };
  iface->supported_features = [](WukStream *self) -> WukFeatures * {
    const transport::Features &f = Impl::stream(self).features();
    return features_new(f.endpoints().supported(), f.intermediates().supported());
  };
  iface->enabled_features = [](WukStream *self) -> WukFeatures * {
    const transport::Features &f = Impl::stream(self).features();
    return features_new(f.enabled_endpoint_features(), f.enabled_intermediate_features());
  };
  iface->enable_features = [](WukStream *self, WukFeatures *features) {
    transport::Features &f = Impl::stream(self).features();
    f.enable_endpoint_features(features_endpoint(features));
    f.enable_intermediate_features(features_intermediate(features));
    g_object_unref(features);
  };
  iface->mark_peer_as_trusted = [](WukStream *self) { Impl::stream(self).mark_peer_as_trusted(); };
  iface->capabilities = [](WukStream *self) -> WukCapabilities * {
    return capabilities_from(Impl::stream(self).capabilities());
  };
  iface->set_name = [](WukStream *self, const char *name) {
    zul::require_non_null(name, "name");
    Impl::stream(self).set_name(zul::utf8_lossy(name));
  };
  iface->name = [](WukStream *self) -> char * {
    auto name = Impl::stream(self).name();
    if (!name) return nullptr;
    return g_strdup(name->c_str());
  };
}

}  // namespace wuk::capi
