/*
 * Builds application messages through the constructor, the builder and the TransportMessage
 * shortcuts, and checks that they agree on size limits, defaults and metadata. A length equal to
 * the limit is accepted and one byte more panics, whichever way the message is built. Content
 * comparison and debug text are covered on small messages. The large ones come from static_chain,
 * which repeats one block instead of allocating the full length.
 */
#include <gtest/gtest.h>

#include <vector>

#include "panic_matchers.h"
#include "wuk/runtime/memory.h"
#include "wuk/wire/message.h"

namespace wuk::wire {
namespace {

// A chain of `len` bytes made of views of one static block: no allocation of
// the bytes themselves.
MemoryChunks static_chain(std::uint64_t len) {
  // Static, because the views made by from_static point into it and must not outlive it.
  static const std::vector<std::uint8_t> block(1 << 20, 0);
  std::vector<Bytes> parts;
  while (len > 0) {
    // Full blocks first, then the rest: 2.5 MiB gives parts of 1 MiB, 1 MiB and 0.5 MiB. A length
    // of 0 gives no parts at all.
    const std::uint64_t n = std::min<std::uint64_t>(len, block.size());
    parts.push_back(Bytes::from_static(block.data(), n));
    len -= n;
  }
  return MemoryChunks(std::move(parts));
}

// The panic texts show which check fired: `Self::` is the constructor's, `ApplicationMessage::`
// the builder's. The unreliable shortcut panics with the builder's text.
TEST(ApplicationMessage, BodyLimitIsExact) {
  const std::uint64_t max = ApplicationMessage::MAX_BODY_LEN;
  EXPECT_EQ(ApplicationMessage({}, static_chain(max), MemoryChunks()).body().total_len(), max);
  EXPECT_EQ(ApplicationMessageBuilder::with_body(static_chain(max)).with_no_payload().build().body().total_len(), max);
  EXPECT_TRUE(TransportMessage::application_reliable(static_chain(max), MemoryChunks()).is_application());
  EXPECT_PANIC(ApplicationMessage({}, static_chain(max + 1), MemoryChunks()),
               "assertion failed: body.len() <= Self::MAX_BODY_LEN");
  // The builder checks as soon as it is given the body, so no build() is needed to panic.
  EXPECT_PANIC(ApplicationMessageBuilder::with_body(static_chain(max + 1)),
               "assertion failed: body.len() <= ApplicationMessage::MAX_BODY_LEN");
  EXPECT_PANIC(TransportMessage::application_unreliable(static_chain(max + 1), MemoryChunks()),
               "assertion failed: body.len() <= ApplicationMessage::MAX_BODY_LEN");
  // The body is empty, so only the payload check can fire.
  EXPECT_PANIC(ApplicationMessage({}, MemoryChunks(), static_chain(ApplicationMessage::MAX_PAYLOAD_LEN + 1)),
               "assertion failed: payload.len() <= Self::MAX_PAYLOAD_LEN");
  EXPECT_PANIC(ApplicationMessageBuilder::with_no_body().with_payload(
                   static_chain(ApplicationMessage::MAX_PAYLOAD_LEN + 1)),
               "assertion failed: payload.len() <= ApplicationMessage::MAX_PAYLOAD_LEN");
}

TEST(ApplicationMessage, BuilderForms) {
  auto empty = ApplicationMessageBuilder::with_no_body().with_no_payload().build();
  EXPECT_EQ(empty.body().total_len(), 0u);
  EXPECT_EQ(empty.payload().total_len(), 0u);
  static const std::uint8_t hello[] = {'h', 'i'};
  // The strategy is the only thing set here, and the status stays Complete.
  auto m = ApplicationMessageBuilder::with_body_static(hello)
               .with_payload_single_chunk(Bytes::copy_from("pay"))
               .with_delivery_strategy(DeliveryStrategy::Unreliable)
               .build();
  EXPECT_EQ(m.body().chunks()[0].data(), hello);  // not copied
  EXPECT_EQ(m.metadata(), (Metadata{DeliveryStrategy::Unreliable, DeliveryStatus::Complete}));
  auto u = TransportMessage::application_unreliable(MemoryChunks(), MemoryChunks());
  EXPECT_EQ(u.application()->metadata(), (Metadata{DeliveryStrategy::Unreliable, DeliveryStatus::Complete}));
}

// Both bodies read "abc" and both payloads "xy", though they are cut at different places, one
// holds an empty chunk and the metadata differ.
TEST(ApplicationMessage, SameContentIgnoresBoundariesAndMetadata) {
  ApplicationMessage a({}, MemoryChunks({Bytes::copy_from("ab"), Bytes::copy_from("c")}),
                       MemoryChunks::single(Bytes::copy_from("xy")));
  ApplicationMessage b({DeliveryStrategy::Unreliable, DeliveryStatus::Incomplete},
                       MemoryChunks({Bytes::copy_from("a"), Bytes::copy_from("bc")}),
                       MemoryChunks({Bytes::copy_from("x"), Bytes(), Bytes::copy_from("y")}));
  EXPECT_TRUE(ApplicationMessage::is_same_content(a, b));
  // Same lengths as `a` with only the last body byte changed, so comparing lengths alone would not
  // be enough.
  ApplicationMessage c({}, MemoryChunks::single(Bytes::copy_from("abd")), MemoryChunks::single(Bytes::copy_from("xy")));
  EXPECT_FALSE(ApplicationMessage::is_same_content(a, c));
}

// Body and payload print as byte strings, and an empty one still prints its quotes.
TEST(ApplicationMessage, DebugText) {
  ApplicationMessage m({}, MemoryChunks::single(Bytes::copy_from("hi")), MemoryChunks());
  EXPECT_EQ(m.debug_text(),
            "ApplicationMessage { metadata: Metadata { delivery_strategy: Reliable, delivery_status: Complete }, "
            "body: b\"hi\", payload: b\"\" }");
  EXPECT_EQ(debug_name(DeliveryMetadata::Carried), "Carried");
  EXPECT_EQ(debug_name(DeliveryMetadata::Dropped), "Dropped");
}

}  // namespace
}  // namespace wuk::wire
