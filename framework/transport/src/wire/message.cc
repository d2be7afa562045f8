/*
 * Builds application messages from a body and a payload, enforces their length limits and renders
 * messages as debug text. There are two ways in: the TransportMessage factories, which take both
 * parts at once, and a staged builder that goes from body to payload to Ready to build(). Both end
 * in the ApplicationMessage constructor, which repeats the length checks. The later builder stages
 * are rvalue-qualified and move their chunks onward, so a stage is used once.
 */
#include "wuk/wire/message.h"

#include "wire/fatal.h"

namespace wuk::wire {

std::string_view debug_name(DeliveryStrategy v) {
  return v == DeliveryStrategy::Reliable ? "Reliable" : "Unreliable";
}

std::string_view debug_name(DeliveryStatus v) {
  switch (v) {
    case DeliveryStatus::Complete: return "Complete";
    case DeliveryStatus::Incomplete: return "Incomplete";
    case DeliveryStatus::Lost: return "Lost";
  }
  // Reached when the value is none of the enumerators, which a cast integer can produce.
  return "";
}

std::string_view debug_name(DeliveryMetadata v) { return v == DeliveryMetadata::Dropped ? "Dropped" : "Carried"; }

std::string Metadata::debug_text() const {
  return "Metadata { delivery_strategy: " + std::string(debug_name(delivery_strategy)) +
         ", delivery_status: " + std::string(debug_name(delivery_status)) + " }";
}

ApplicationMessage::ApplicationMessage(Metadata metadata, MemoryChunks body, MemoryChunks payload)
    : metadata_(metadata), body_(std::move(body)), payload_(std::move(payload)) {
  // The checks read the members because the parameters of the same meaning have already been moved
  // from.
  WUK_ASSERT(body_.total_len() <= MAX_BODY_LEN, "assertion failed: body.len() <= Self::MAX_BODY_LEN");
  WUK_ASSERT(payload_.total_len() <= MAX_PAYLOAD_LEN, "assertion failed: payload.len() <= Self::MAX_PAYLOAD_LEN");
}

// Metadata is left out of the comparison: a reliable and an unreliable message with equal body and
// payload count as the same content.
bool ApplicationMessage::is_same_content(const ApplicationMessage &a, const ApplicationMessage &b) {
  return a.body_.is_same_content(b.body_) && a.payload_.is_same_content(b.payload_);
}

std::string ApplicationMessage::debug_text() const {
  return "ApplicationMessage { metadata: " + metadata_.debug_text() + ", body: " + body_.debug() +
         ", payload: " + payload_.debug() + " }";
}

namespace {

// Runs as soon as the builder is given a body, so an oversized one panics at that call and not
// later in build().
void check_builder_body(const MemoryChunks &body) {
  WUK_ASSERT(body.total_len() <= ApplicationMessage::MAX_BODY_LEN,
             "assertion failed: body.len() <= ApplicationMessage::MAX_BODY_LEN");
}

void check_builder_payload(const MemoryChunks &payload) {
  WUK_ASSERT(payload.total_len() <= ApplicationMessage::MAX_PAYLOAD_LEN,
             "assertion failed: payload.len() <= ApplicationMessage::MAX_PAYLOAD_LEN");
}

TransportMessage make_application(DeliveryStrategy strategy, MemoryChunks body, MemoryChunks payload) {
  // These run before the constructor's own checks, so an oversized part panics with the builder's
  // text. If both parts are too long, the body is the one reported.
  check_builder_body(body);
  check_builder_payload(payload);
  // A message built locally starts as Complete whatever its strategy.
  return ApplicationMessage(Metadata{strategy, DeliveryStatus::Complete}, std::move(body), std::move(payload));
}

}  // namespace

TransportMessage TransportMessage::application_reliable(MemoryChunks body, MemoryChunks payload) {
  return make_application(DeliveryStrategy::Reliable, std::move(body), std::move(payload));
}

TransportMessage TransportMessage::application_unreliable(MemoryChunks body, MemoryChunks payload) {
  return make_application(DeliveryStrategy::Unreliable, std::move(body), std::move(payload));
}

std::string TransportMessage::debug_text() const {
  if (auto *a = application()) return "Application(" + a->debug_text() + ")";
  // A message holds one of two kinds, so a null application() means that control() can be
  // dereferenced.
  return "Control(" + control()->debug_text() + ")";
}

ApplicationMessage ApplicationMessageBuilder::Ready::build() && {
  return ApplicationMessage(metadata_, std::move(body_), std::move(payload_));
}

ApplicationMessageBuilder::Ready ApplicationMessageBuilder::WantsPayload::with_no_payload() && {
  // Skips the length check, since default-constructed chunks stand for the absent payload.
  return Ready(std::move(body_), MemoryChunks());
}

ApplicationMessageBuilder::Ready ApplicationMessageBuilder::WantsPayload::with_payload(MemoryChunks payload) && {
  check_builder_payload(payload);
  return Ready(std::move(body_), std::move(payload));
}

ApplicationMessageBuilder::Ready ApplicationMessageBuilder::WantsPayload::with_payload_static(
    std::span<const std::uint8_t> payload) && {
  // The cast changes the element type of the view without copying bytes. Going through
  // with_payload keeps the length check in one place; the body variants do the same with
  // with_body.
  return std::move(*this).with_payload(MemoryChunks::from_single_static(
      std::string_view(reinterpret_cast<const char *>(payload.data()), payload.size())));
}

ApplicationMessageBuilder::Ready ApplicationMessageBuilder::WantsPayload::with_payload_single_chunk(
    Bytes payload) && {
  return std::move(*this).with_payload(MemoryChunks::single(std::move(payload)));
}

ApplicationMessageBuilder::WantsPayload ApplicationMessageBuilder::with_no_body() {
  return WantsPayload(MemoryChunks());
}

ApplicationMessageBuilder::WantsPayload ApplicationMessageBuilder::with_body(MemoryChunks body) {
  check_builder_body(body);
  return WantsPayload(std::move(body));
}

ApplicationMessageBuilder::WantsPayload ApplicationMessageBuilder::with_body_static(
    std::span<const std::uint8_t> body) {
  return with_body(MemoryChunks::from_single_static(
      std::string_view(reinterpret_cast<const char *>(body.data()), body.size())));
}

ApplicationMessageBuilder::WantsPayload ApplicationMessageBuilder::with_body_single_chunk(Bytes body) {
  return with_body(MemoryChunks::single(std::move(body)));
}

}  // namespace wuk::wire
