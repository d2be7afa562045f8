// ZulMessage: framing, wrapping, lazy unpacking.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zul/setup.pb-c.h>
#include <zul/zul-message.h>

#include "../src/zul/message-private.h"

namespace {

std::string bytes_of(GBytes *bytes) {
  gsize size = 0;
  const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  return std::string(data, size);
}

TEST(Message, WithoutBody) {
  ZulMessage *message = zul_message_new(ZUL_RELIABILITY_FLAGS_RELIABLE, nullptr, nullptr, nullptr);
  EXPECT_EQ(bytes_of(zul_message_get_header_and_body(message)), std::string(8, '\0'));
  EXPECT_EQ(zul_message_get_body(message), nullptr);
  EXPECT_EQ(zul_message_get_binary_payload(message), nullptr);
  zul_message_unref(message);

  // A body at its defaults packs to nothing: no body either.
  Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
  message = zul_message_new(ZUL_RELIABILITY_FLAGS_RELIABLE, &version.base, nullptr, nullptr);
  EXPECT_EQ(g_bytes_get_size(zul_message_get_header_and_body(message)), 8u);
  EXPECT_EQ(zul_message_get_body(message), nullptr);
  zul_message_unref(message);
}

TEST(Message, FramingAndSizes) {
  Zul__Setup__ChannelConnectionRequest body = ZUL__SETUP__CHANNEL_CONNECTION_REQUEST__INIT;
  body.channel_name = const_cast<char *>("abc");  // 5 bytes packed
  GBytes *payload = g_bytes_new("xyz", 3);
  ZulMessage *message = zul_message_new(ZUL_RELIABILITY_FLAGS_RELIABLE, &body.base, payload, nullptr);
  const std::string framed = bytes_of(zul_message_get_header_and_body(message));
  EXPECT_EQ(framed, std::string("\x05\0\0\0\x03\0\0\0\x1a\x03" "abc\0\0\0", 16));
  EXPECT_EQ(zul_message_get_size(message), 24u);
  char *description = zul_message_get_description(message);
  EXPECT_STREQ(description, "[(msg: 16)(bin: 3)(pad: 5)]");
  g_free(description);
  const auto *unpacked =
      reinterpret_cast<const Zul__Setup__ChannelConnectionRequest *>(zul_message_get_body(message));
  ASSERT_NE(unpacked, nullptr);
  EXPECT_STREQ(unpacked->channel_name, "abc");
  EXPECT_EQ(zul_message_get_body(message), &unpacked->base);  // unpacked once
  zul_message_unref(message);

  // An empty payload is not attached; valid ranges need non-zero flags.
  GBytes *empty = g_bytes_new(nullptr, 0);
  message = zul_message_new(ZUL_RELIABILITY_FLAGS_RELIABLE, nullptr, empty, payload);
  EXPECT_EQ(zul_message_get_binary_payload(message), nullptr);
  EXPECT_EQ(zul_message_get_binary_payload_valid_ranges(message), nullptr);
  zul_message_unref(message);
  message = zul_message_new(ZUL_RELIABILITY_FLAGS_UNRELIABLE, nullptr, payload, payload);
  EXPECT_EQ(zul_message_get_binary_payload_valid_ranges(message), payload);
  EXPECT_EQ(zul_message_get_reliability_flags(message), ZUL_RELIABILITY_FLAGS_UNRELIABLE);
  zul_message_unref(message);
  g_bytes_unref(empty);
  g_bytes_unref(payload);
}

TEST(Message, WrappedAndUnwrapped) {
  Zul__Setup__ChannelConnectionConfirm confirm = ZUL__SETUP__CHANNEL_CONNECTION_CONFIRM__INIT;
  confirm.channel_connection_id = 42;
  ZulMessage *message = zul_message_new_wrapped(ZUL_RELIABILITY_FLAGS_RELIABLE, &zul__setup__server_message__descriptor,
                                                &confirm.base, nullptr, nullptr);
  ASSERT_NE(message, nullptr);
  // Read back as received bytes, unpacked with the union's descriptor.
  ZulMessage *received = zul_message_new_from_data(ZUL_RELIABILITY_FLAGS_RELIABLE,
                                                   zul_message_get_header_and_body(message), nullptr, nullptr,
                                                   &zul__setup__server_message__descriptor);
  guint32 type = 0;
  const auto *member = reinterpret_cast<const Zul__Setup__ChannelConnectionConfirm *>(
      zul_message_get_body_unwrapped(received, &type));
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(type, 11u);
  EXPECT_EQ(member->channel_connection_id, 42u);
  zul_message_unref(received);
  zul_message_unref(message);

  // A body type that is no member of the union.
  Zul__Setup__SoftwareInfo info = ZUL__SETUP__SOFTWARE_INFO__INIT;
  g_test_expect_message("ZUL:libzul", G_LOG_LEVEL_CRITICAL, "*body_field_descriptor != NULL*");
  EXPECT_EQ(zul_message_new_wrapped(ZUL_RELIABILITY_FLAGS_RELIABLE, &zul__setup__server_message__descriptor, &info.base,
                                    nullptr, nullptr),
            nullptr);
  g_test_assert_expected_messages();
}

TEST(Message, MalformedReceivedBytesGiveNoBody) {
  const std::string cases[] = {
      std::string("\x03\0\0\0\0\0\0\0\xff\xff\xff\0\0\0\0\0", 16),  // does not decode
      std::string("\x20\0\0\0\0\0\0\0\x08\x01\0\0\0\0\0\0", 16),    // length beyond the bytes
      std::string("\xff\xff\xff\xff\x40\0\0\0", 8),                 // the alternative length word, too long
      std::string("\x01\0\0", 3),                                   // no whole header
  };
  for (const std::string &c : cases) {
    GBytes *bytes = g_bytes_new(c.data(), c.size());
    ZulMessage *message = zul_message_new_from_data(ZUL_RELIABILITY_FLAGS_RELIABLE, bytes, nullptr, nullptr,
                                                    &zul__setup__server_message__descriptor);
    const ProtobufCMessage *body = zul_message_get_body(message);
    EXPECT_EQ(body, nullptr);
    zul_message_unref(message);
    g_bytes_unref(bytes);
  }
}

}  // namespace
