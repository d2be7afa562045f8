// Shared enumerations, error domains and the channel-layer utilities.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <zul/zul-channel-enums.h>
#include <zul/zul-channel-utils.h>
#include <zul/zul-network-monitor.h>

namespace {

std::string take(char *text) {
  std::string out = text != nullptr ? text : "<null>";
  g_free(text);
  return out;
}

TEST(Enums, RegisteredNamesAndNicks) {
  struct Case {
    GType type;
    const char *type_name;
    gint value;
    const char *nick;
  };
  const Case cases[] = {
      {ZUL_TYPE_DISCONNECTION_REASON, "ZulDisconnectionReason", 4, "transport-error"},
      {ZUL_TYPE_DISCONNECTION_REASON, "ZulDisconnectionReason", 12, "disconnect-by-user"},
      {ZUL_TYPE_DISCONNECTION_REASON, "ZulDisconnectionReason", 13, "INVALID"},
      {zul_external_protocol_error_enum_get_type(), "ZulExternalProtocolError", 2, "resising"},
      {zul_external_protocol_error_enum_get_type(), "ZulExternalProtocolError", 3, "INVALID"},
      {zul_connection_close_error_enum_get_type(), "ZulConnectionCloseError", 11, "external-protocol-evicted"},
      {zul_connection_failed_error_enum_get_type(), "ZulConnectionFailedError", 8, "unsupervised-user-connection"},
      {zul_kq3_metadata_mode_get_type(), "ZulKQ3MetadataMode", 1, "ignore"},
      {zul_x264_encoder_preset_get_type(), "ZulX264EncoderPreset", 6, "ultrafast"},
      {ZUL_TYPE_LOCK_KEYS_SYNC_MODE, "ZulLockKeysSyncMode", 1, "pressed-lock-key"},
      {ZUL_TYPE_FEATURE_STATUS, "ZulFeatureStatus", 6, "active"},
      {ZUL_TYPE_NETWORK_STATUS, "ZulNetworkStatus", 2, "critical"},
      {ZUL_TYPE_PERFORMANCE_PROFILE, "ZulPerformanceProfile", 3, "high"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(g_type_name(c.type), c.type_name);
    EXPECT_STREQ(zul_enum_get_nick_by_value(c.type, c.value), c.nick) << c.type_name << " " << c.value;
  }
  EXPECT_EQ(zul_disconnection_reason_get_type(), zul_disconnection_reason_get_type());
  EXPECT_TRUE(G_TYPE_IS_FLAGS(ZUL_TYPE_RELIABILITY_FLAGS));
  EXPECT_TRUE(G_TYPE_IS_FLAGS(ZUL_TYPE_BACKEND_FLAGS));
  EXPECT_TRUE(G_TYPE_IS_FLAGS(ZUL_TYPE_CLIPBOARD_QUIRKS));
  EXPECT_EQ(zul_enum_get_value_by_nick(ZUL_TYPE_DISCONNECTION_REASON, "evicted", -1), 10);
  EXPECT_EQ(zul_enum_get_value_by_nick(ZUL_TYPE_DISCONNECTION_REASON, "Evicted", -1), -1);
}

TEST(Enums, ErrorDomains) {
  EXPECT_STREQ(g_quark_to_string(zul_protocol_error_quark()), "zul-protocol-error-quark");
  EXPECT_EQ(zul_protocol_error_quark(), zul_protocol_error_quark());
  EXPECT_STREQ(g_quark_to_string(zul_connection_close_error_quark()), "zul-connection-close-error-quark");
  EXPECT_STREQ(g_quark_to_string(zul_timezone_redirection_error_quark()), "zul-timezone-redirection-error-quark");
  EXPECT_STREQ(g_quark_to_string(zul_http_frontend_service_error_quark()), "zul-http-frontend-service-error-quark");
}

TEST(Flags, TextsFollowTheFirstValueRule) {
  const GType t = ZUL_TYPE_RELIABILITY_FLAGS;
  EXPECT_EQ(take(zul_flags_to_string(t, 6)), "received-incomplete, received-lost");
  EXPECT_EQ(take(zul_flags_to_string(t, 0)), "<null>");
  EXPECT_EQ(take(zul_flags_to_string(t, 8)), "");  // a bit no flag covers
  EXPECT_EQ(take(zul_flags_to_string(t, 10)), "received-incomplete");
  EXPECT_STREQ(zul_flags_get_nick_by_value(t, 4), "received-lost");
  EXPECT_EQ(zul_flags_get_nick_by_value(t, 0), nullptr);
  EXPECT_EQ(zul_flags_get_nick_by_value(t, 3), nullptr);
  EXPECT_EQ(zul_flags_get_value_by_nick(t, "unreliable"), 1u);
  EXPECT_EQ(zul_flags_get_value_by_nick(t, "nothing"), 0u);

  char **strv = zul_flags_to_strv(ZUL_TYPE_BACKEND_FLAGS, 1 | 512 | 8192);
  ASSERT_NE(strv, nullptr);
  ASSERT_EQ(g_strv_length(strv), 3u);
  EXPECT_STREQ(strv[0], "input");
  EXPECT_STREQ(strv[1], "qi-monitor");
  EXPECT_STREQ(strv[2], "webauthn-redirection");
  g_strfreev(strv);
  EXPECT_EQ(zul_flags_to_strv(t, 8), nullptr);
  EXPECT_EQ(zul_flags_to_strv(t, 0), nullptr);
}

TEST(Flags, NonFlagsTypeIsAPreconditionFailure) {
  g_test_expect_message("ZUL:libzul", G_LOG_LEVEL_CRITICAL, "zul_flags_to_string: assertion 'G_TYPE_IS_FLAGS(flags_type)' failed");
  EXPECT_EQ(zul_flags_to_string(ZUL_TYPE_DISCONNECTION_REASON, 1), nullptr);
  g_test_assert_expected_messages();
}

TEST(Utils, SocketAddressTexts) {
  struct Case {
    const char *address;
    guint16 port;
    const char *expected;
  };
  for (const Case &c : {Case{"2001:db8::1", 443, "[2001:db8::1]:443"}, Case{"192.0.2.10", 8443, "192.0.2.10:8443"}}) {
    GSocketAddress *address = g_inet_socket_address_new_from_string(c.address, c.port);
    EXPECT_EQ(take(zul_socket_address_to_string(address)), c.expected);
    g_object_unref(address);
  }
  GSocketAddress *unix_address = g_unix_socket_address_new("/run/zul/test.sock");
  EXPECT_EQ(take(zul_socket_address_to_string(unix_address)), "/run/zul/test.sock");
  g_object_unref(unix_address);
}

// A real TCP connection on loopback: the two ends see each other's address.
TEST(Utils, StreamAddressesOfATcpConnection) {
  GSocketListener *listener = g_socket_listener_new();
  GError *error = nullptr;
  guint16 port = g_socket_listener_add_any_inet_port(listener, nullptr, &error);
  ASSERT_NE(port, 0) << error->message;
  GSocketClient *client = g_socket_client_new();
  GSocketConnection *out = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, &error);
  ASSERT_NE(out, nullptr) << error->message;
  GSocketConnection *in = g_socket_listener_accept(listener, nullptr, nullptr, &error);
  ASSERT_NE(in, nullptr) << error->message;

  const std::string local = take(zul_io_stream_get_local_address_string(G_IO_STREAM(out)));
  const std::string remote = take(zul_io_stream_get_remote_address_string(G_IO_STREAM(in)));
  EXPECT_EQ(local, remote);
  EXPECT_EQ(take(zul_io_stream_get_remote_address_string(G_IO_STREAM(out))), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(zul_io_stream_get_socket(G_IO_STREAM(out)), g_socket_connection_get_socket(out));
  EXPECT_EQ(take(zul_io_stream_get_forwarded_for_string(G_IO_STREAM(in))), "<null>");
  g_object_set_data_full(G_OBJECT(g_socket_connection_get_socket(in)), "zul-forwarded-for", g_strdup("198.51.100.7"),
                         g_free);
  EXPECT_EQ(take(zul_io_stream_get_forwarded_for_string(G_IO_STREAM(in))), "198.51.100.7");

  // A plain memory stream has no socket connection.
  GInputStream *input = g_memory_input_stream_new();
  GOutputStream *output = g_memory_output_stream_new_resizable();
  GIOStream *memory = g_simple_io_stream_new(input, output);
  EXPECT_EQ(take(zul_io_stream_get_remote_address_string(memory)), "<null>");
  EXPECT_EQ(zul_io_stream_get_socket(memory), nullptr);
  g_object_unref(memory);
  g_object_unref(input);
  g_object_unref(output);

  g_object_unref(in);
  g_object_unref(out);
  g_object_unref(client);
  g_object_unref(listener);
}

TEST(Utils, PeerIdOfALocalSocketIsTheCurrentUser) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  GError *error = nullptr;
  GSocket *socket = g_socket_new_from_fd(fds[0], &error);
  ASSERT_NE(socket, nullptr);
  GSocketConnection *connection = g_socket_connection_factory_create_connection(socket);
  char *user = zul_io_stream_get_peer_id(G_IO_STREAM(connection), &error);
  ASSERT_NE(user, nullptr) << error->message;
  EXPECT_STREQ(user, getpwuid(getuid())->pw_name);
  g_free(user);
  g_object_unref(connection);
  g_object_unref(socket);
  close(fds[1]);

  // Not a socket connection: refused without an error.
  GInputStream *input = g_memory_input_stream_new();
  GOutputStream *output = g_memory_output_stream_new_resizable();
  GIOStream *memory = g_simple_io_stream_new(input, output);
  EXPECT_EQ(zul_io_stream_get_peer_id(memory, &error), nullptr);
  EXPECT_EQ(error, nullptr);
  g_object_unref(memory);
  g_object_unref(input);
  g_object_unref(output);
}

TEST(Utils, Strings) {
  EXPECT_EQ(take(zul_prune_domain_from_username("alice@example.org")), "alice");
  EXPECT_EQ(take(zul_prune_domain_from_username("bob")), "bob");
  EXPECT_EQ(take(zul_prune_domain_from_username("@x")), "");

  const char *items[] = {"Alpha", "beta"};
  char **strv = zul_strv_from_array(items, 2);
  ASSERT_EQ(g_strv_length(strv), 2u);
  EXPECT_TRUE(zul_strv_caseless_contains(strv, "ALPHA"));
  EXPECT_TRUE(zul_strv_caseless_contains(strv, "Beta"));
  EXPECT_FALSE(zul_strv_caseless_contains(strv, "gamma"));
  g_strfreev(strv);

  for (auto [n, expected] : {std::pair<guint64, guint64>{1, 1}, {5, 8}, {8, 8}, {0, 0}, {4294967296ull, 4294967296ull},
                             {3000000000ull, 4294967296ull}})
    EXPECT_EQ(zul_get_highest_power_of_two(n), expected) << n;
}

TEST(Utils, WipedBytesKeepTheirContent) {
  const char secret[] = "hunter2";
  GBytes *bytes = zul_bytes_new_with_memzero(secret, sizeof secret);
  gsize size = 0;
  const void *data = g_bytes_get_data(bytes, &size);
  EXPECT_EQ(size, sizeof secret);
  EXPECT_NE(data, static_cast<const void *>(secret));
  EXPECT_EQ(memcmp(data, secret, size), 0);
  g_bytes_unref(bytes);
  GBytes *empty = zul_bytes_new_with_memzero(nullptr, 0);
  EXPECT_EQ(g_bytes_get_size(empty), 0u);
  g_bytes_unref(empty);
  zul_free_string_and_wipe(g_strdup("password"));
  zul_free_string_and_wipe(nullptr);
}

TEST(Utils, ProtobufBufferCollectsAppends) {
  ZulProtobufCBuffer *buffer = zul_protobuf_c_buffer_new();
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {4};
  buffer->base.append(&buffer->base, sizeof a, a);
  buffer->base.append(&buffer->base, sizeof b, b);
  GBytes *bytes = zul_protobuf_c_buffer_free_to_bytes(buffer);
  gsize size = 0;
  const auto *data = static_cast<const uint8_t *>(g_bytes_get_data(bytes, &size));
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(data[3], 4);
  g_bytes_unref(bytes);
  ProtobufCAllocator *allocator = zul_protobuf_c_allocator_get_default();
  void *p = allocator->alloc(allocator->allocator_data, 16);
  allocator->free(allocator->allocator_data, p);
}

}  // namespace

extern "C" int zul_channel_c_headers_check(void);
TEST(CHeaders, CompileAsCAndWork) { EXPECT_TRUE(zul_channel_c_headers_check()); }
