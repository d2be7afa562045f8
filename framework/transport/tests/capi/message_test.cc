// WukMessage: the framed form, conversions, shared bytes.
#include <gtest/gtest.h>

#include "main_loop.h"
#include <wuk/wuk-message.h>

#include <vector>

#include "wuk/capi/message.hpp"

namespace wuk::capi {
namespace {

// Builds messages through the C interface and checks their parts, their framed form and their
// conversion to and from the C++ message. A frame is an 8-byte header, with the body length in the
// first four bytes and the payload length in the next four, low byte first, followed by the body
// and zero padding. Creating a message takes over the GBytes passed in, and getters return a
// reference the caller must release. bytes_vec copies the content and drops that reference, so it
// can wrap a getter directly.
std::vector<std::uint8_t> bytes_vec(GBytes *b) {
  gsize n = 0;
  auto *p = static_cast<const std::uint8_t *>(g_bytes_get_data(b, &n));
  // For an empty GBytes the pointer may be null; with n at 0 the range is still valid and the
  // vector is empty.
  std::vector<std::uint8_t> v(p, p + n);
  g_bytes_unref(b);
  return v;
}

// g_bytes_new copies the data, so the result does not depend on v, which ends with the call. The
// new reference belongs to the caller, usually the message it is passed to.
GBytes *gbytes(std::vector<std::uint8_t> v) { return g_bytes_new(v.data(), v.size()); }

TEST(WukMessage, EmptyMessage) {
  // Null body and payload count as empty, yet the payload getter still returns a GBytes of size 0
  // rather than null.
  WukMessage *m = wuk_message_new(nullptr, nullptr, WUK_DELIVERY_STRATEGY_RELIABLE);
  EXPECT_EQ(wuk_message_total_len(m), 0u);
  GBytes *payload = wuk_message_payload(m);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(g_bytes_get_size(payload), 0u);
  g_bytes_unref(payload);
  // Only the header is left: both lengths are 0, and an empty body needs no padding.
  EXPECT_EQ(bytes_vec(wuk_message_header_body(m)), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(wuk_message_delivery_status(m), WUK_DELIVERY_STATUS_COMPLETE);
  g_object_unref(m);
}

TEST(WukMessage, HeaderBodyIsPaddedToEightBytes) {
  // The frame size is 8 plus the body length rounded up to a multiple of eight. A 5-byte body
  // gives 8 + 8 = 16, a 9-byte body 8 + 16 = 24, and an 8-byte body needs no padding. The payload
  // is only announced in the header, so {0, 9} stays at 8.
  struct Case {
    std::size_t body, payload, framed;
  } cases[] = {{5, 3, 16}, {8, 0, 16}, {0, 9, 8}, {1, 0, 16}, {9, 1, 24}};
  for (const auto &c : cases) {
    std::vector<std::uint8_t> body(c.body, 0xAB);
    WukMessage *m = wuk_message_new(gbytes(body), gbytes(std::vector<std::uint8_t>(c.payload, 1)),
                                    WUK_DELIVERY_STRATEGY_UNRELIABLE);
    auto framed = bytes_vec(wuk_message_header_body(m));
    ASSERT_EQ(framed.size(), c.framed) << c.body;
    // Comparing the lowest byte of each length is enough, as the lengths used here are below 256.
    EXPECT_EQ(framed[0], c.body);
    EXPECT_EQ(framed[4], c.payload);
    for (std::size_t i = 0; i < c.body; ++i) EXPECT_EQ(framed[8 + i], 0xAB);
    for (std::size_t i = 8 + c.body; i < framed.size(); ++i) EXPECT_EQ(framed[i], 0);
    // Header and padding do not count: a body of 5 and a payload of 3 make 8, although the frame
    // alone takes 16 bytes.
    EXPECT_EQ(wuk_message_total_len(m), c.body + c.payload);
    g_object_unref(m);
  }
}

TEST(WukMessage, FramedFormRoundTrips) {
  WukMessage *m = wuk_message_new(gbytes({1, 2, 3, 4, 5}), gbytes({9, 8, 7}), WUK_DELIVERY_STRATEGY_UNRELIABLE);
  // The frame carries neither the payload nor the delivery strategy, so both are passed alongside
  // it. The new message takes over the references that the two getters return.
  WukMessage *again = wuk_message_new_with_header(wuk_message_header_body(m), wuk_message_payload(m),
                                                  wuk_message_delivery_strategy(m));
  EXPECT_EQ(bytes_vec(wuk_message_body(again)), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(bytes_vec(wuk_message_payload(again)), (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(wuk_message_delivery_strategy(again), WUK_DELIVERY_STRATEGY_UNRELIABLE);
  g_object_unref(again);
  g_object_unref(m);
}

TEST(WukMessage, HeaderPayloadLengthIsIgnoredAndPaddingOptional) {
  // Announces a 3-byte body and a 100-byte payload; no padding after the body.
  GBytes *framed = gbytes({3, 0, 0, 0, 100, 0, 0, 0, 'a', 'b', 'c'});
  WukMessage *m = wuk_message_new_with_header(framed, gbytes({1}), WUK_DELIVERY_STRATEGY_RELIABLE);
  EXPECT_EQ(bytes_vec(wuk_message_body(m)), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // Three body bytes plus the one real payload byte; the announced 100 plays no part.
  EXPECT_EQ(wuk_message_total_len(m), 4u);
  g_object_unref(m);
}

TEST(WukMessage, BodySharesTheCallersBytes) {
  GBytes *body = gbytes({1, 2, 3});
  const void *data = g_bytes_get_data(body, nullptr);
  // The message takes over one reference, so an extra one is made here and the test can still
  // release its own at the end.
  WukMessage *m = wuk_message_new(g_bytes_ref(body), nullptr, WUK_DELIVERY_STRATEGY_RELIABLE);
  GBytes *out = wuk_message_body(m);
  // Equal addresses prove that the body was passed through without copying.
  EXPECT_EQ(g_bytes_get_data(out, nullptr), data);
  g_object_unref(m);
  // The returned bytes outlive the message.
  EXPECT_EQ(bytes_vec(out), (std::vector<std::uint8_t>{1, 2, 3}));
  g_bytes_unref(body);
}

TEST(WukMessage, ConversionsKeepMetadataAndShareChunks) {
  wire::ApplicationMessage app(wire::Metadata{wire::DeliveryStrategy::Unreliable, wire::DeliveryStatus::Lost},
                               MemoryChunks::from_vector({1, 2}), MemoryChunks::from_vector({3}));
  // Taken before app is moved away, so that the storage can be compared after the round trip.
  const Bytes first = app.body().chunks()[0];
  WukMessage *m = message_from_application(std::move(app));
  EXPECT_EQ(wuk_message_delivery_status(m), WUK_DELIVERY_STATUS_LOST);
  EXPECT_EQ(wuk_message_delivery_strategy(m), WUK_DELIVERY_STRATEGY_UNRELIABLE);
  // The conversion back uses up one reference. This extra one keeps the object alive for the
  // length check below and is dropped by the final unref.
  g_object_ref(m);
  wire::ApplicationMessage back = message_into_application(m);
  EXPECT_TRUE(back.body().chunks()[0].shares_storage_with(first));
  EXPECT_EQ(back.metadata().delivery_status, wire::DeliveryStatus::Lost);
  EXPECT_EQ(back.payload().total_len(), 1u);
  // The object keeps its content after the conversion.
  EXPECT_EQ(wuk_message_total_len(m), 3u);
  g_object_unref(m);
}

TEST(WukMessage, EnumTypesCarryTheirNicks) {
  auto *klass = static_cast<GEnumClass *>(g_type_class_ref(wuk_delivery_status_get_type()));
  // The value belongs to the enum class, so the class reference is held until the text has been
  // compared.
  EXPECT_STREQ(g_enum_get_value(klass, WUK_DELIVERY_STATUS_INCOMPLETE)->value_nick, "incomplete");
  EXPECT_STREQ(g_enum_get_value(klass, WUK_DELIVERY_STATUS_LOST)->value_name, "WUK_DELIVERY_STATUS_LOST");
  g_type_class_unref(klass);
  auto *strategy = static_cast<GEnumClass *>(g_type_class_ref(wuk_delivery_strategy_get_type()));
  EXPECT_STREQ(g_enum_get_value(strategy, WUK_DELIVERY_STRATEGY_UNRELIABLE)->value_nick, "unreliable");
  g_type_class_unref(strategy);
}

using WukMessageDeathTest = test::ThreadsafeDeathTest;

TEST_F(WukMessageDeathTest, CallerErrorsStopTheProcess) {
  EXPECT_DEATH(wuk_message_total_len(nullptr), "assertion failed: !message.is_null\\(\\)");
  // Unlike in wuk_message_new, null does not stand for empty here, because the body length has to
  // be read from the header.
  EXPECT_DEATH(wuk_message_new_with_header(nullptr, nullptr, WUK_DELIVERY_STRATEGY_RELIABLE),
               "assertion failed: !header_body.is_null\\(\\)");
  // Sets the upper two bytes of the body length field. Such a header is refused with a message of
  // its own, not as a length that is out of range.
  EXPECT_DEATH(wuk_message_new_with_header(gbytes({0, 0, 0xFF, 0xFF, 0, 0, 0, 0}), nullptr,
                                           WUK_DELIVERY_STRATEGY_RELIABLE),
               "application can only send application messages");
  // The header announces 9 body bytes, so the body would end at 8 + 9 = 17, but the frame holds
  // only 9 bytes in all.
  EXPECT_DEATH(wuk_message_new_with_header(gbytes({9, 0, 0, 0, 0, 0, 0, 0, 1}), nullptr,
                                           WUK_DELIVERY_STRATEGY_RELIABLE),
               "range end out of bounds: 17 <= 9");
}

}  // namespace
}  // namespace wuk::capi
