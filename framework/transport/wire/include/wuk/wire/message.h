// Transport messages: an application message (a header body plus an optional
// opaque payload, both chains of shared buffers, with delivery metadata) or a
// control message of the transport itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "wuk/runtime/memory.h"
#include "wuk/wire/control.h"

namespace wuk::wire {

enum class DeliveryStrategy : std::uint8_t { Reliable = 0, Unreliable = 1 };
enum class DeliveryStatus : std::uint8_t { Complete = 0, Incomplete = 1, Lost = 2 };
// Whether a stream carries the delivery metadata of unreliable messages in
// extended headers.
enum class DeliveryMetadata : std::uint8_t { Dropped = 0, Carried = 1 };

std::string_view debug_name(DeliveryStrategy v);
std::string_view debug_name(DeliveryStatus v);
std::string_view debug_name(DeliveryMetadata v);

struct Metadata {
  DeliveryStrategy delivery_strategy = DeliveryStrategy::Reliable;
  DeliveryStatus delivery_status = DeliveryStatus::Complete;

  std::string debug_text() const;
  friend bool operator==(const Metadata &, const Metadata &) = default;
};

class ApplicationMessage {
 public:
  static constexpr std::uint64_t MAX_BODY_LEN = 0xFFFEFFFF;
  static constexpr std::uint64_t MAX_PAYLOAD_LEN = 0xFFFFFFFF;

  // Checks both limits (a programming error when broken).
  ApplicationMessage(Metadata metadata, MemoryChunks body, MemoryChunks payload);

  const Metadata &metadata() const { return metadata_; }
  const MemoryChunks &body() const { return body_; }
  const MemoryChunks &payload() const { return payload_; }
  MemoryChunks &body_mut() { return body_; }
  MemoryChunks &payload_mut() { return payload_; }
  MemoryChunks take_body() && { return std::move(body_); }
  MemoryChunks take_payload() && { return std::move(payload_); }

  // Same body bytes and same payload bytes; metadata is not compared.
  static bool is_same_content(const ApplicationMessage &a, const ApplicationMessage &b);

  std::string debug_text() const;

 private:
  Metadata metadata_;
  MemoryChunks body_;
  MemoryChunks payload_;
};

class TransportMessage {
 public:
  using Value = std::variant<ApplicationMessage, ControlMessage>;

  TransportMessage(ApplicationMessage m) : value_(std::move(m)) {}
  TransportMessage(ControlMessage m) : value_(std::move(m)) {}

  static TransportMessage application_reliable(MemoryChunks body, MemoryChunks payload);
  static TransportMessage application_unreliable(MemoryChunks body, MemoryChunks payload);

  bool is_application() const { return value_.index() == 0; }
  bool is_control() const { return value_.index() == 1; }
  const ApplicationMessage *application() const { return std::get_if<ApplicationMessage>(&value_); }
  ApplicationMessage *application() { return std::get_if<ApplicationMessage>(&value_); }
  const ControlMessage *control() const { return std::get_if<ControlMessage>(&value_); }
  Value &value() { return value_; }
  const Value &value() const { return value_; }

  std::string debug_text() const;

 private:
  Value value_;
};

// A builder whose type changes with each step, so that a message cannot be
// built without a body step and a payload step.
class ApplicationMessageBuilder {
 public:
  class Ready {
   public:
    Ready &&with_metadata(Metadata m) && {
      metadata_ = m;
      metadata_.delivery_status = DeliveryStatus::Complete;
      return std::move(*this);
    }
    Ready &&with_delivery_strategy(DeliveryStrategy s) && {
      metadata_.delivery_strategy = s;
      return std::move(*this);
    }
    ApplicationMessage build() &&;

   private:
    friend class ApplicationMessageBuilder;
    Ready(MemoryChunks body, MemoryChunks payload) : body_(std::move(body)), payload_(std::move(payload)) {}
    MemoryChunks body_;
    MemoryChunks payload_;
    Metadata metadata_;
  };

  class WantsPayload {
   public:
    Ready with_no_payload() &&;
    Ready with_payload(MemoryChunks payload) &&;
    Ready with_payload_static(std::span<const std::uint8_t> payload) &&;
    Ready with_payload_single_chunk(Bytes payload) &&;

   private:
    friend class ApplicationMessageBuilder;
    explicit WantsPayload(MemoryChunks body) : body_(std::move(body)) {}
    MemoryChunks body_;
  };

  // State WantsBody.
  static WantsPayload with_no_body();
  static WantsPayload with_body(MemoryChunks body);
  static WantsPayload with_body_static(std::span<const std::uint8_t> body);
  static WantsPayload with_body_single_chunk(Bytes body);
};

}  // namespace wuk::wire
