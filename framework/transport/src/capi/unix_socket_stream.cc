// WukUnixSocketStream: the WukStream object around one local socket stream,
// with the socket names of both ends and the peer's credentials.
#include "capi/unix_socket_stream.hpp"

#include <zul/core/fatal.hpp>

#include "wuk/capi/gobject_util.h"
#include "wuk/capi/bridge.hpp"
#include "wuk/capi/stream.hpp"

namespace {

// The C++ half of the object, kept in GObject's per-instance private storage. GObject supplies
// that storage as zeroed bytes and runs no C++ constructor or destructor on it, so init must
// construct this struct and finalize must destroy it.
struct WukUnixSocketStreamPrivate {
  std::unique_ptr<wuk::local::UnixSocketStream> stream;
};

}  // namespace

struct _WukUnixSocketStream {
  GObject parent_instance;
};

static void wuk_unix_socket_stream_iface_init(WukStreamInterface *iface);

// Generates the parent class pointer and the private-data getter used below. The macro names the
// interface init function, which is why that one is declared ahead of it and defined later.
G_DEFINE_FINAL_TYPE_WITH_CODE(WukUnixSocketStream, wuk_unix_socket_stream, G_TYPE_OBJECT,
                              G_ADD_PRIVATE(WukUnixSocketStream)
                                  G_IMPLEMENT_INTERFACE(WUK_TYPE_STREAM, wuk_unix_socket_stream_iface_init))

static WukUnixSocketStreamPrivate *private_of(WukUnixSocketStream *self) {
  return static_cast<WukUnixSocketStreamPrivate *>(wuk_unix_socket_stream_get_instance_private(self));
}

// Runs inside g_object_new, so the stream pointer is a valid null before unix_socket_stream_from
// looks at it.
static void wuk_unix_socket_stream_init(WukUnixSocketStream *self) {
  wuk::capi::construct_private<WukUnixSocketStreamPrivate>(private_of(self));
}

static void wuk_unix_socket_stream_finalize(GObject *object) {
  {
    // The stream's workers belong to the runtime: release them inside it.
    auto g = wuk::rt::runtime().enter();
    wuk::capi::destroy_private<WukUnixSocketStreamPrivate>(private_of(WUK_UNIX_SOCKET_STREAM(object)));
  }
  // GObject requires chaining up. It comes last so that the base object is still whole while the
  // private data is torn down.
  G_OBJECT_CLASS(wuk_unix_socket_stream_parent_class)->finalize(object);
}

static void wuk_unix_socket_stream_class_init(WukUnixSocketStreamClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_unix_socket_stream_finalize;
}

namespace wuk::capi {

namespace {
// Adapter for the install_stream_interface template: its static stream() turns the generic
// WukStream pointer back into the C++ stream it works on.
struct UnixSocketStreamImpl {
  static local::UnixSocketStream &stream(WukStream *self) {
    return unix_socket_stream_inner(WUK_UNIX_SOCKET_STREAM(self));
  }
};
}  // namespace

// The object exists without a stream for a moment, between g_object_new and the move. Pass a
// non-null stream: a null one is stored as it is and stops the process at the first
// unix_socket_stream_inner call.
WukUnixSocketStream *unix_socket_stream_from(std::unique_ptr<local::UnixSocketStream> stream) {
  auto *self = WUK_UNIX_SOCKET_STREAM(g_object_new(WUK_TYPE_UNIX_SOCKET_STREAM, nullptr));
  auto *p = private_of(self);
  if (p->stream) zul::fatal("cannot be already set, just created");
  p->stream = std::move(stream);
  return self;
}

// The reference is borrowed from the object, so hold a reference on the object for as long as it
// is used.
local::UnixSocketStream &unix_socket_stream_inner(WukUnixSocketStream *stream) {
  auto *p = private_of(stream);
  if (!p->stream) zul::fatal("set at construction");
  return *p->stream;
}

}  // namespace wuk::capi

static void wuk_unix_socket_stream_iface_init(WukStreamInterface *iface) {
  wuk::capi::install_stream_interface<wuk::capi::UnixSocketStreamImpl>(iface);
}

namespace {

// An end without a name becomes null, not an empty string.
char *name_text(const std::optional<wuk::net::UnixSocketName> &name) {
  if (!name) return nullptr;
  return wuk::capi::c_string(name->to_string());
}

}  // namespace

extern "C" {

char *wuk_unix_socket_stream_local_name(WukUnixSocketStream *stream) {
  WUK_REQUIRE(stream);
  return name_text(wuk::capi::unix_socket_stream_inner(stream).local_name());
}

char *wuk_unix_socket_stream_peer_name(WukUnixSocketStream *stream) {
  WUK_REQUIRE(stream);
  return name_text(wuk::capi::unix_socket_stream_inner(stream).peer_name());
}

// Null means that the stream has no credentials; otherwise the caller gets a fresh record to free.
WukPeerCredentials *wuk_unix_socket_stream_try_peer_credentials(WukUnixSocketStream *stream) {
  WUK_REQUIRE(stream);
  auto c = wuk::capi::unix_socket_stream_inner(stream).peer_credentials();
  return c ? wuk::capi::peer_credentials_from(*c) : nullptr;
}

void wuk_unix_socket_stream_peer_credentials_async(WukUnixSocketStream *stream, GCancellable *cancellable,
                                                   GAsyncReadyCallback callback, gpointer user_data) {
  WUK_REQUIRE(stream);
  // The credentials were read when the stream was made: the work is done at
  // its first poll, and the task only says so.
  wuk::capi::spawn_local_task(
      stream, cancellable, callback, user_data,
      wuk::capi::make_operation(
          stream, [] { return wuk::rt::ReadyFuture<bool>(true); },
          [](bool done) { return wuk::capi::TaskOutcome::boolean(done); }));
}

// The task carries only a boolean, so the credentials are taken from the stream here. Null has two
// sources: finish_boolean returning false, or a stream without credentials, for which this
// function sets no error of its own.
WukPeerCredentials *wuk_unix_socket_stream_peer_credentials_finish(WukUnixSocketStream *stream, GAsyncResult *result,
                                                                   GError **error) {
  WUK_REQUIRE(stream);
  WUK_REQUIRE(result);
  if (!wuk::capi::finish_boolean(result, error)) return nullptr;
  return wuk_unix_socket_stream_try_peer_credentials(stream);
}

}  // extern "C"
