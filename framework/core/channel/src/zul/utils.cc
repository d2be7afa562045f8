// Channel-layer utilities: protobuf-c over GLib memory, endpoint texts,
// enumeration and flag names, string vectors, wiping of secrets.
#include <zul/zul-channel-utils.h>

#include <gio/gunixcredentialsmessage.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <zul/core/enum_text.hpp>
#include <zul/zul-utils.h>

#include "c_preconditions.h"

namespace {

// Offers C callers small helpers in which text and vector results are heap copies for the caller
// to free, while sockets, base streams and single nicks are borrowed. The address, forwarded-for
// and socket functions first go through get_socket_connection, which unwraps the stream; the peer
// lookup takes a socket connection as it stands. Flag texts and flag vectors share flag_nicks,
// which splits a value into table entries. Secrets are wiped before their memory goes back to
// GLib.
constexpr guint kInitialBufferCapacity = 1024;

// g_malloc ends the program when memory runs out, so a non-zero request never returns null to
// protobuf-c.
void *allocator_alloc(void *, size_t size) { return g_malloc(size); }
void allocator_free(void *, void *pointer) { g_free(pointer); }

ProtobufCAllocator default_allocator = {allocator_alloc, allocator_free, nullptr};

// The socket connection below a stream: through a "base-iostream" property
// (wrapping streams) and a TLS connection's base stream.
GSocketConnection *get_socket_connection(GIOStream *stream) {
  GObject *object = G_OBJECT(stream);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(object), "base-iostream") != nullptr) {
    GObject *base = nullptr;
    g_object_get(object, "base-iostream", &base, NULL);
    if (base != nullptr) g_object_unref(base);  // borrowed: the wrapper keeps it
    object = base;
  }
  // This follows the unwrapping so that a TLS connection inside a wrapper is opened too. Each
  // layer is taken off once, not in a loop.
  if (object != nullptr && G_IS_TLS_CONNECTION(object))
    object = G_OBJECT(zul_tls_connection_get_base_io_stream(G_TLS_CONNECTION(object)));
  if (object != nullptr && G_IS_SOCKET_CONNECTION(object)) return G_SOCKET_CONNECTION(object);
  return nullptr;
}

char *address_string(GIOStream *stream, bool local) {
  GSocketConnection *connection = get_socket_connection(stream);
  if (connection == nullptr) return nullptr;
  GSocketAddress *address = local ? g_socket_connection_get_local_address(connection, nullptr)
                                  : g_socket_connection_get_remote_address(connection, nullptr);
  if (address == nullptr) return nullptr;
  char *text = zul_socket_address_to_string(address);
  g_object_unref(address);
  return text;
}

// Carries the size along with the pointer, since a GBytes free function receives a single argument
// and the wipe needs both.
struct WipedCopy {
  void *data;
  gsize size;
};

void wiped_copy_free(gpointer pointer) {
  auto *copy = static_cast<WipedCopy *>(pointer);
  // The wipe must precede g_free, and the holder goes last because both fields are read from it.
  zul_secure_memzero(copy->data, copy->size);
  g_free(copy->data);
  g_free(copy);
}

// GLib's first-value rule: the first non-zero table value whose bits are all
// set in `value`.
const GFlagsValue *first_flag(GFlagsClass *klass, guint value) {
  // Table order decides: with entries 1, 2, 3 in that order, value 3 gives 1, but with 3 first it
  // gives 3. A zero entry would match every value and keep flag_nicks looping.
  for (guint i = 0; i < klass->n_values; i++) {
    const GFlagsValue *v = &klass->values[i];
    if (v->value != 0 && (v->value & value) == v->value) return v;
  }
  return nullptr;
}

std::vector<const char *> flag_nicks(GType flags_type, guint value) {
  std::vector<const char *> nicks;
  auto *klass = static_cast<GFlagsClass *>(g_type_class_ref(flags_type));
  guint remaining = value;
  while (remaining != 0) {
    const GFlagsValue *v = first_flag(klass, remaining);
    if (v == nullptr) break;
    nicks.push_back(v->value_nick);
    // Every match clears at least one bit, so the loop ends. With entries 1, 2 and 4, value 13
    // gives 1, then 4, and the leftover 8 has no entry, so the break drops it silently.
    remaining &= ~v->value;
  }
  g_type_class_unref(klass);  // the nicks are static strings of the type's table
  return nicks;
}

}  // namespace

extern "C" {

ZulProtobufCBuffer *zul_protobuf_c_buffer_new(void) {
  auto *buffer = g_slice_new(ZulProtobufCBuffer);
  // protobuf-c sees only the base and hands its packed output to this hook, which adds it to the
  // array.
  buffer->base.append = zul_protobuf_c_buffer_append;
  buffer->data = g_byte_array_sized_new(kInitialBufferCapacity);
  return buffer;
}

void zul_protobuf_c_buffer_append(ProtobufCBuffer *buffer, size_t length, const uint8_t *data) {
  // Casting from the base back to the whole buffer holds only while base is the first member of
  // ZulProtobufCBuffer.
  auto *self = reinterpret_cast<ZulProtobufCBuffer *>(buffer);
  g_byte_array_append(self->data, data, static_cast<guint>(length));
}

// Consumes the buffer: the array's memory passes into the GBytes without a copy and the holder is
// freed. The caller owns the result and must not touch the buffer again.
GBytes *zul_protobuf_c_buffer_free_to_bytes(ZulProtobufCBuffer *buffer) {
  g_return_val_if_fail(buffer != NULL, NULL);
  GBytes *bytes = g_byte_array_free_to_bytes(buffer->data);
  g_slice_free(ZulProtobufCBuffer, buffer);
  return bytes;
}

ProtobufCAllocator *zul_protobuf_c_allocator_get_default(void) { return &default_allocator; }

char *zul_socket_address_to_string(GSocketAddress *address) {
  g_return_val_if_fail(G_IS_SOCKET_ADDRESS(address), NULL);
  if (G_IS_INET_SOCKET_ADDRESS(address)) {
    GInetSocketAddress *inet = G_INET_SOCKET_ADDRESS(address);
    GInetAddress *host = g_inet_socket_address_get_address(inet);
    char *host_text = g_inet_address_to_string(host);
    guint16 port = g_inet_socket_address_get_port(inet);
    char *text = g_inet_address_get_family(host) == G_SOCKET_FAMILY_IPV6
                     ? g_strdup_printf("[%s]:%d", host_text, port)
                     : g_strdup_printf("%s:%d", host_text, port);
    g_free(host_text);
    return text;
  }
  if (G_IS_UNIX_SOCKET_ADDRESS(address))
    return g_strdup(g_unix_socket_address_get_path(G_UNIX_SOCKET_ADDRESS(address)));
  return g_strdup("Unknown");
}

char *zul_io_stream_get_local_address_string(GIOStream *stream) {
  g_return_val_if_fail(G_IS_IO_STREAM(stream), NULL);
  return address_string(stream, true);
}

char *zul_io_stream_get_remote_address_string(GIOStream *stream) {
  g_return_val_if_fail(G_IS_IO_STREAM(stream), NULL);
  return address_string(stream, false);
}

char *zul_io_stream_get_forwarded_for_string(GIOStream *stream) {
  g_return_val_if_fail(G_IS_IO_STREAM(stream), NULL);
  GSocketConnection *connection = get_socket_connection(stream);
  if (connection == nullptr) return nullptr;
  GSocketAddress *remote = g_socket_connection_get_remote_address(connection, nullptr);
  if (remote == nullptr) return nullptr;
  char *text = nullptr;
  if (G_IS_INET_SOCKET_ADDRESS(remote)) {
    GSocket *socket = g_socket_connection_get_socket(connection);
    // The text hangs on the GSocket, not on the stream, so it is found from a wrapping or TLS
    // stream as well. When none was attached, g_strdup passes the null on.
    text = g_strdup(static_cast<const char *>(g_object_get_data(G_OBJECT(socket), "zul-forwarded-for")));
  }
  g_object_unref(remote);
  return text;
}

GSocket *zul_io_stream_get_socket(GIOStream *stream) {
  g_return_val_if_fail(G_IS_IO_STREAM(stream), NULL);
  GSocketConnection *connection = get_socket_connection(stream);
  return connection != nullptr ? g_socket_connection_get_socket(connection) : nullptr;
}

GIOStream *zul_tls_connection_get_base_io_stream(GTlsConnection *tls_connection) {
  g_return_val_if_fail(G_IS_TLS_CONNECTION(tls_connection), NULL);
  GIOStream *base = nullptr;
  g_object_get(tls_connection, "base-io-stream", &base, NULL);
  if (base != nullptr) g_object_unref(base);  // the connection keeps it alive
  return base;
}

char *zul_io_stream_get_peer_id(GIOStream *stream, GError **error) {
  g_return_val_if_fail(G_IS_IO_STREAM(stream), NULL);
  // The stream itself must be the socket connection here; a TLS or wrapping stream is turned away
  // instead of being unwrapped.
  if (!G_IS_SOCKET_CONNECTION(stream)) {
    g_warning("Only socket connections are authorized to connect");
    return nullptr;
  }
  GSocket *socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
  GError *local_error = nullptr;
  GCredentials *credentials = g_socket_get_credentials(socket, &local_error);
  if (credentials == nullptr) {
    g_propagate_prefixed_error(error, local_error, "Could not get the stream credentials: ");
    return nullptr;
  }
  uid_t uid = g_credentials_get_unix_user(credentials, &local_error);
  g_object_unref(credentials);
  if (uid == static_cast<uid_t>(-1)) {
    g_propagate_prefixed_error(error, local_error, "Could not get the unix user from the credentials: ");
    return nullptr;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> storage(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd *found = nullptr;
  // A missing user is no failure for getpwuid_r: it returns 0 and leaves found null, so both are
  // tested.
  if (getpwuid_r(uid, &entry, storage.data(), storage.size(), &found) != 0 || found == nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not find user with id %d in the database",
                static_cast<int>(uid));
    return nullptr;
  }
  // The name points into storage, which is gone after the return, so it has to be copied.
  return g_strdup(found->pw_name);
}

gint zul_enum_get_value_by_nick(GType enum_type, const char *nick, gint default_value) {
  g_return_val_if_fail(G_TYPE_IS_ENUM(enum_type), default_value);
  if (nick == nullptr) return default_value;
  auto *klass = static_cast<GEnumClass *>(g_type_class_ref(enum_type));
  GEnumValue *value = g_enum_get_value_by_nick(klass, nick);
  gint result = value != nullptr ? value->value : default_value;
  g_type_class_unref(klass);
  return result;
}

const char *zul_enum_get_nick_by_value(GType enum_type, gint value) {
  g_return_val_if_fail(G_TYPE_IS_ENUM(enum_type), "INVALID");
  return zul::enum_nick(enum_type, value, "INVALID");
}

guint zul_flags_get_value_by_nick(GType flags_type, const char *nick) {
  g_return_val_if_fail(G_TYPE_IS_FLAGS(flags_type), 0);
  if (nick == nullptr) return 0;
  auto *klass = static_cast<GFlagsClass *>(g_type_class_ref(flags_type));
  GFlagsValue *value = g_flags_get_value_by_nick(klass, nick);
  guint result = value != nullptr ? value->value : 0;
  g_type_class_unref(klass);
  return result;
}

// Unlike flag_nicks, this wants one entry equal to the whole value: with entries 1 and 2 but no 3,
// value 3 gives null.
const char *zul_flags_get_nick_by_value(GType flags_type, guint value) {
  g_return_val_if_fail(G_TYPE_IS_FLAGS(flags_type), NULL);
  if (value == 0) return nullptr;
  auto *klass = static_cast<GFlagsClass *>(g_type_class_ref(flags_type));
  const char *nick = nullptr;
  for (guint i = 0; i < klass->n_values; i++) {
    if (klass->values[i].value == value) {
      nick = klass->values[i].value_nick;
      break;
    }
  }
  g_type_class_unref(klass);
  return nick;
}

char *zul_flags_to_string(GType flags_type, guint value) {
  g_return_val_if_fail(G_TYPE_IS_FLAGS(flags_type), NULL);
  if (value == 0) return nullptr;
  GString *text = g_string_sized_new(64);
  // A non-zero value without a known bit yields an empty string here, whereas zul_flags_to_strv
  // returns null for it.
  for (const char *nick : flag_nicks(flags_type, value)) {
    if (text->len > 0) g_string_append(text, ", ");
    g_string_append(text, nick);
  }
  return g_string_free(text, FALSE);
}

char **zul_flags_to_strv(GType flags_type, guint value) {
  g_return_val_if_fail(G_TYPE_IS_FLAGS(flags_type), NULL);
  if (value == 0) return nullptr;
  std::vector<const char *> nicks = flag_nicks(flags_type, value);
  if (nicks.empty()) return nullptr;
  char **strv = g_new0(char *, nicks.size() + 1);
  for (size_t i = 0; i < nicks.size(); i++) strv[i] = g_strdup(nicks[i]);
  return strv;
}

char **zul_strv_from_array(const char *const *arr, guint arr_len) {
  // The limit keeps arr_len + 1 from wrapping to 0. A length of 0 reads nothing from arr and gives
  // a vector with just the final NULL.
  g_return_val_if_fail(arr_len < G_MAXUINT - 1, NULL);
  char **strv = g_new0(char *, arr_len + 1);
  for (guint i = 0; i < arr_len; i++) strv[i] = g_strdup(arr[i]);
  return strv;
}

gboolean zul_strv_caseless_contains(const char *const *strv, const char *str) {
  g_return_val_if_fail(strv != NULL, FALSE);
  g_return_val_if_fail(str != NULL, FALSE);
  for (const char *const *item = strv; *item != nullptr; item++)
    if (g_ascii_strcasecmp(*item, str) == 0) return TRUE;
  return FALSE;
}

char *zul_prune_domain_from_username(const char *username) {
  g_return_val_if_fail(username != NULL, NULL);
  // The first @ decides: "user@a@b" gives "user", "@a" gives an empty string, and a name without
  // one is copied whole.
  const char *at = std::strchr(username, '@');
  return at != nullptr ? g_strndup(username, static_cast<gsize>(at - username)) : g_strdup(username);
}

guint64 zul_get_highest_power_of_two(guint64 n) {
  guint64 m = n - 1;
  m |= m >> 1;
  m |= m >> 2;
  m |= m >> 4;
  m |= m >> 8;
  m |= m >> 16;
  return m + 1;
}

gboolean zul_is_wayland_session(void) { return g_getenv("WAYLAND_DISPLAY") != nullptr; }

void zul_free_string_and_wipe(char *str) {
  if (str == nullptr) return;
  // The length is taken while the text is intact, so str must end in a NUL and come from GLib's
  // allocator.
  zul_secure_memzero(str, std::strlen(str));
  g_free(str);
}

GBytes *zul_bytes_new_with_memzero(gconstpointer data, gsize size) {
  if (data == nullptr || size == 0) return g_bytes_new(data, size);
  auto *copy = g_new(WipedCopy, 1);
  copy->data = g_memdup2(data, size);
  copy->size = size;
  // The GBytes takes over the copy and wipes it when its last reference goes. The caller's own
  // data stays as it was and remains the caller's to wipe.
  return g_bytes_new_with_free_func(copy->data, size, wiped_copy_free, copy);
}

}  // extern "C"
