/*
 * Holds message bytes in one of four ways: nothing, a range from an allocator, an owned vector, or
 * shared read-only bytes. MessageBuffer picks the form when it is built, and data, data_mut and
 * into_shared branch on it. A range must go back to the allocator it came from, so the buffer
 * keeps that allocator beside it and returns the range in release, which the destructor, move
 * assignment and expand call. The rest formats messages, times and durations as text, and logs the
 * results of control writes.
 */
#include "wuk/datagram/message.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <typeinfo>

#include "datagram/log.h"

namespace wuk::datagram {

// A size of 0 gives a null range, which free then ignores.
MemRange ControlMessageBufferAllocator::alloc(std::size_t size) {
  if (size == 0) return {};
  auto *p = static_cast<std::uint8_t *>(::operator new(size));
  std::memset(p, 0, size);
  return {p, size};
}

void ControlMessageBufferAllocator::free(MemRange r) {
  if (r.ptr) ::operator delete(r.ptr);
}

MemRange WarningDefaultMessageBufferAllocator::alloc(std::size_t size) {
  ZUL_LOG_WARN(wuk::transport::log_target(), "Default allocator being used! alloc of {}", size);
  return ControlMessageBufferAllocator::alloc(size);
}

void WarningDefaultMessageBufferAllocator::free(MemRange r) {
  ZUL_LOG_WARN(wuk::transport::log_target(), "Default allocator being used! free of {}", r.len);
  ControlMessageBufferAllocator::free(r);
}

MemRange ForgetfulMessageBufferAllocator::alloc(std::size_t) {
  wuk::panic("Cannot allocate memory in forgetful allocator");
}

std::shared_ptr<MessageBufferAllocator> control_messages_allocator() {
  return std::make_shared<ControlMessageBufferAllocator>();
}

MessageBuffer MessageBuffer::with_size(std::size_t size, std::shared_ptr<MessageBufferAllocator> allocator) {
  MessageBuffer b;
  b.allocator_ = std::move(allocator);
  // The control-message kind hands out plain zero-filled heap memory; holding
  // it as an owned array lets a released message become shared bytes without
  // a copy. Other kinds go through their own alloc and free.
  const MessageBufferAllocator *kind = b.allocator_.get();
  // The test is for the exact class: one derived from it fails the test and has its own alloc
  // called. allocator must not be null, since it is dereferenced here.
  if (typeid(*kind) == typeid(ControlMessageBufferAllocator)) {
    if (size) b.data_ = std::vector<std::uint8_t>(size, 0);
  } else {
    b.data_ = b.allocator_->alloc(size);
  }
  return b;
}

MessageBuffer MessageBuffer::from_control_message_data(std::vector<std::uint8_t> data) {
  MessageBuffer b;
  b.allocator_ = control_messages_allocator();
  data.shrink_to_fit();
  b.data_ = std::move(data);
  return b;
}

MessageBuffer MessageBuffer::from_shared(wuk::Bytes bytes) {
  MessageBuffer b;
  b.allocator_ = control_messages_allocator();
  b.data_ = std::move(bytes);
  return b;
}

// A moved-from variant would still hold its range, so the source is set to empty; otherwise both
// destructors would free the same memory.
MessageBuffer::MessageBuffer(MessageBuffer &&o) noexcept
    : allocator_(std::move(o.allocator_)), data_(std::exchange(o.data_, std::monostate{})) {}

MessageBuffer &MessageBuffer::operator=(MessageBuffer &&o) noexcept {
  if (this != &o) {
    // The old range must go back before allocator_ is replaced, or it would reach the wrong
    // allocator.
    release();
    allocator_ = std::move(o.allocator_);
    data_ = std::exchange(o.data_, std::monostate{});
  }
  return *this;
}

MessageBuffer::~MessageBuffer() { release(); }

void MessageBuffer::release() {
  if (auto *r = std::get_if<MemRange>(&data_)) {
    if (r->ptr && allocator_) allocator_->free(*r);
  }
  data_ = std::monostate{};
}

// Replaces the buffer with a fresh one of new_size; the old bytes are dropped, not carried over.
// Releasing first means that the old and new memory are not held at once.
void MessageBuffer::expand(std::size_t new_size) {
  release();
  if (!allocator_) allocator_ = control_messages_allocator();
  auto allocator = allocator_;
  *this = with_size(new_size, std::move(allocator));
}

std::size_t MessageBuffer::size() const { return data().size(); }

std::span<const std::uint8_t> MessageBuffer::data() const {
  if (auto *r = std::get_if<MemRange>(&data_)) return {r->ptr, r->len};
  if (auto *v = std::get_if<std::vector<std::uint8_t>>(&data_)) return {v->data(), v->size()};
  if (auto *s = std::get_if<wuk::Bytes>(&data_)) return s->span();
  return {};
}

// Shared bytes may have other holders, so they yield an empty span here, though data still shows
// them.
std::span<std::uint8_t> MessageBuffer::data_mut() {
  if (auto *r = std::get_if<MemRange>(&data_)) return {r->ptr, r->len};
  if (auto *v = std::get_if<std::vector<std::uint8_t>>(&data_)) return {v->data(), v->size()};
  return {};
}

Result<std::uint32_t> MessageBuffer::len32() const {
  std::size_t n = size();
  // The limit is 2^31 - 1: a size of 2147483647 passes and 2147483648 is an error.
  if (n > 0x7FFFFFFF) return wuk::err(Error::invalid_data(fmt::format("Message too large: {}", n)));
  return static_cast<std::uint32_t>(n);
}

// buffer is taken by value, so its destructor returns an allocator's range once the copy is made.
// A vector is moved instead.
wuk::Bytes MessageBuffer::into_shared(MessageBuffer buffer) {
  if (auto *s = std::get_if<wuk::Bytes>(&buffer.data_)) return *s;
  if (auto *v = std::get_if<std::vector<std::uint8_t>>(&buffer.data_)) return wuk::Bytes::from_vector(std::move(*v));
  if (buffer.size() == 0) return wuk::Bytes();
  // Memory of another allocator kind is copied out and given back.
  auto view = buffer.data();
  return wuk::Bytes::copy_from(view.data(), view.size());
}

const char *name(MessageDeliveryType t) { return t == MessageDeliveryType::Reliable ? "Reliable" : "Unreliable"; }

const char *name(MessageDeliveryStatus s) {
  switch (s) {
    case MessageDeliveryStatus::Complete: return "Complete";
    case MessageDeliveryStatus::Incomplete: return "Incomplete";
    case MessageDeliveryStatus::Lost: return "Lost";
  }
  return "?";
}

std::string Message::debug() const {
  return fmt::format("[Message delivery:{} status:{} body:{} payload:{}]", name(delivery), name(status), body.size(),
             payload.size());
}

void ControlMessageWriteRequest::completed(std::variant<Message, Error> outcome) {
  if (std::holds_alternative<Message>(outcome)) {
    ZUL_LOG_TRACE(wuk::transport::log_target(), "Control message was written successfully");
  } else {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Error writing control message: {}", std::get<Error>(outcome).to_string());
  }
}

std::string instant_debug(Instant t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("Instant {{ tv_sec: {}, tv_nsec: {} }}", ns / 1000000000, ns % 1000000000);
}

// Picks the largest unit that gives at least 1: 1500000 ns prints as 1.5ms and 999 ns as 999ns. A
// negative duration falls through to plain nanoseconds.
std::string duration_debug(Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  char buf[64];
  if (ns >= 1000000000) std::snprintf(buf, sizeof buf, "%.9gs", ns / 1e9);
  else if (ns >= 1000000) std::snprintf(buf, sizeof buf, "%.9gms", ns / 1e6);
  else if (ns >= 1000) std::snprintf(buf, sizeof buf, "%.9gµs", ns / 1e3);
  else std::snprintf(buf, sizeof buf, "%lldns", static_cast<long long>(ns));
  return buf;
}

}  // namespace wuk::datagram
