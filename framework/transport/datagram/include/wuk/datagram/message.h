// Message buffers with their allocators, and the protocol's message record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wuk/datagram/error.h"
#include "wuk/runtime/bytes.h"
#include "wuk/datagram/clock.h"

namespace wuk::datagram {

struct MemRange {
  std::uint8_t *ptr = nullptr;
  std::size_t len = 0;
};

class MessageBufferAllocator {
 public:
  virtual ~MessageBufferAllocator() = default;
  virtual MemRange alloc(std::size_t size) = 0;
  virtual void free(MemRange range) = 0;
};

// Zero-filled heap memory; holds no state.
class ControlMessageBufferAllocator : public MessageBufferAllocator {
 public:
  MemRange alloc(std::size_t size) override;
  void free(MemRange range) override;
};

class WarningDefaultMessageBufferAllocator final : public ControlMessageBufferAllocator {
 public:
  MemRange alloc(std::size_t size) override;
  void free(MemRange range) override;
};

// Never hands out memory; nothing it could free ever exists.
class ForgetfulMessageBufferAllocator final : public MessageBufferAllocator {
 public:
  MemRange alloc(std::size_t size) override;
  void free(MemRange) override {}
};

std::shared_ptr<MessageBufferAllocator> control_messages_allocator();

// A message body or payload in one contiguous range that goes back to the
// allocator that made it. A buffer may also wrap bytes it was handed (an
// encoder's owned array, or shared read-only bytes), which it releases itself.
class MessageBuffer {
 public:
  MessageBuffer() = default;
  static MessageBuffer with_size(std::size_t size, std::shared_ptr<MessageBufferAllocator> allocator);
  static MessageBuffer from_control_message_data(std::vector<std::uint8_t> data);
  // Read-only message data that is already shared (no copy).
  static MessageBuffer from_shared(wuk::Bytes bytes);
  MessageBuffer(MessageBuffer &&other) noexcept;
  MessageBuffer &operator=(MessageBuffer &&other) noexcept;
  MessageBuffer(const MessageBuffer &) = delete;
  MessageBuffer &operator=(const MessageBuffer &) = delete;
  ~MessageBuffer();

  void expand(std::size_t new_size);
  Result<std::uint32_t> len32() const;
  std::size_t size() const;
  std::span<const std::uint8_t> data() const;
  // Writable view; empty for shared read-only bytes.
  std::span<std::uint8_t> data_mut();
  const std::shared_ptr<MessageBufferAllocator> &allocator() const { return allocator_; }
  // Hands the memory out as shared bytes that give it back to the allocator
  // when the last holder lets go (no copy).
  static wuk::Bytes into_shared(MessageBuffer buffer);

 private:
  void release();
  std::shared_ptr<MessageBufferAllocator> allocator_;
  std::variant<std::monostate, MemRange, std::vector<std::uint8_t>, wuk::Bytes> data_;
};

enum class MessageDeliveryType : std::uint8_t { Reliable = 0, Unreliable = 1 };
enum class MessageDeliveryStatus : std::uint8_t { Complete = 0, Incomplete = 1, Lost = 2 };
const char *name(MessageDeliveryType t);
const char *name(MessageDeliveryStatus s);
inline std::string to_text(MessageDeliveryStatus s) { return name(s); }

struct PayloadRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const PayloadRange &) const = default;
};

struct Message {
  std::optional<std::vector<PayloadRange>> received_payload_ranges;
  Instant created{};
  MessageBuffer body;
  MessageBuffer payload;
  std::uint64_t wire_bytes = 0;
  MessageDeliveryType delivery = MessageDeliveryType::Unreliable;
  MessageDeliveryStatus status = MessageDeliveryStatus::Lost;
  std::string debug() const;
};

// Receives the outcome of writing a message.
class AsyncRequest {
 public:
  virtual ~AsyncRequest() = default;
  virtual void completed(std::variant<Message, Error> outcome) = 0;
};

class ControlMessageWriteRequest final : public AsyncRequest {
 public:
  void completed(std::variant<Message, Error> outcome) override;
};

std::string instant_debug(Instant t);
std::string duration_debug(Duration d);

}  // namespace wuk::datagram
