// The WukStream interface type and the functions that dispatch through its
// operation table.
#include "wuk/capi/stream.hpp"

#include <string>

#include <zul/core/fatal.hpp>

G_DEFINE_INTERFACE(WukStream, wuk_stream, G_TYPE_OBJECT)

static void wuk_stream_default_init(WukStreamInterface *) {}

namespace {

WukStreamInterface *iface_of(WukStream *stream, const char *not_implemented) {
  if (!stream) zul::fatal("assertion failed: !stream.is_null()");
  if (!G_TYPE_CHECK_INSTANCE_TYPE(stream, WUK_TYPE_STREAM)) zul::fatal(not_implemented);
  return WUK_STREAM_GET_IFACE(stream);
}

WukStreamInterface *iface_of(WukStream *stream) { return iface_of(stream, "the instance implements WukStream"); }

template <class Slot>
Slot slot(Slot s) {
  if (!s) zul::fatal("every WukStream implementation installs every method");
  return s;
}

}  // namespace

namespace wuk::capi {

namespace {
WukStreamInterface *ext_iface(WukStream *stream) { return iface_of(stream, "implements WukStream"); }
}  // namespace

PendingOperationPtr WukStreamExt::read_message() const {
  return PendingOperationPtr(slot(ext_iface(stream_)->read_message)(stream_));
}

PendingOperationPtr WukStreamExt::write_message(WukMessage *message) const {
  WukStreamInterface *iface = ext_iface(stream_);
  if (!message) zul::fatal("assertion failed: !message.is_null()");
  return PendingOperationPtr(slot(iface->write_message)(stream_, message));
}

GErrorPtr WukStreamExt::try_write_message(WukMessage *message) const {
  WukStreamInterface *iface = ext_iface(stream_);
  if (!message) zul::fatal("assertion failed: !message.is_null()");
  return GErrorPtr(slot(iface->try_write_message)(stream_, message));
}

void WukStreamExt::set_name(std::string_view name) const { wuk_stream_set_name(stream_, std::string(name).c_str()); }

void WukStreamExt::enable_features(WukFeatures *features) const { wuk_stream_enable_features(stream_, features); }

WukFeatures *WukStreamExt::supported_features() const { return wuk_stream_supported_features(stream_); }

void WukStreamExt::mark_peer_as_trusted() const { wuk_stream_mark_peer_as_trusted(stream_); }

}  // namespace wuk::capi

using wuk::capi::WukStreamExt;

extern "C" {

void wuk_stream_read_async(WukStream *stream, GCancellable *cancellable, GAsyncReadyCallback callback,
                           gpointer user_data) {
  auto op = WukStreamExt(stream).read_message();
  wuk::capi::spawn_local_task(stream, cancellable, callback, user_data, std::move(op));
}

WukMessage *wuk_stream_read_finish(WukStream *, GAsyncResult *result, GError **error) {
  return static_cast<WukMessage *>(wuk::capi::finish_object(result, error));
}

void wuk_stream_write_async(WukStream *stream, WukMessage *message, GCancellable *cancellable,
                            GAsyncReadyCallback callback, gpointer user_data) {
  auto op = WukStreamExt(stream).write_message(message);
  wuk::capi::spawn_local_task(stream, cancellable, callback, user_data, std::move(op));
}

gboolean wuk_stream_write_finish(WukStream *, GAsyncResult *result, GError **error) {
  return wuk::capi::finish_boolean(result, error);
}

gboolean wuk_stream_try_write(WukStream *stream, WukMessage *message, GError **error) {
  wuk::capi::GErrorPtr failure = WukStreamExt(stream).try_write_message(message);
  if (!failure) return TRUE;
  wuk::capi::propagate_error(error, failure.release());
  return FALSE;
}

gsize wuk_stream_write_capacity(WukStream *stream) { return slot(iface_of(stream)->write_capacity)(stream); }

gsize wuk_stream_max_write_capacity(WukStream *stream) { return slot(iface_of(stream)->max_write_capacity)(stream); }

void wuk_stream_close_async(WukStream *stream, int, GCancellable *cancellable, GAsyncReadyCallback callback,
                            gpointer user_data) {
  // The priority is not used: closes always run at the default priority.
  slot(iface_of(stream)->close_async)(stream, 0, cancellable, callback, user_data);
}

GError *wuk_stream_close_finish(WukStream *, GAsyncResult *result) {
  return wuk::capi::finish_error_value(result);
}

void wuk_stream_closed_async(WukStream *stream, GCancellable *cancellable, GAsyncReadyCallback callback,
                             gpointer user_data) {
  slot(iface_of(stream)->closed_async)(stream, cancellable, callback, user_data);
}

GError *wuk_stream_closed_finish(WukStream *, GAsyncResult *result) {
  return wuk::capi::finish_error_value(result);
}

WukFeatures *wuk_stream_supported_features(WukStream *stream) {
  return slot(iface_of(stream)->supported_features)(stream);
}

WukFeatures *wuk_stream_enabled_features(WukStream *stream) {
  return slot(iface_of(stream)->enabled_features)(stream);
}

void wuk_stream_enable_features(WukStream *stream, WukFeatures *features) {
  WukStreamInterface *iface = iface_of(stream);
  if (!features) zul::fatal("assertion failed: !features.is_null()");
  slot(iface->enable_features)(stream, features);
}

void wuk_stream_mark_peer_as_trusted(WukStream *stream) { slot(iface_of(stream)->mark_peer_as_trusted)(stream); }

WukCapabilities *wuk_stream_capabilities(WukStream *stream) { return slot(iface_of(stream)->capabilities)(stream); }

void wuk_stream_set_name(WukStream *stream, const char *name) {
  WukStreamInterface *iface = iface_of(stream);
  if (!name) zul::fatal("assertion failed: !name.is_null()");
  slot(iface->set_name)(stream, name);
}

char *wuk_stream_name(WukStream *stream) { return slot(iface_of(stream)->name)(stream); }

}  // extern "C"
