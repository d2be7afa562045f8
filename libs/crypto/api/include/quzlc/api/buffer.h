// Byte containers: `Buffer<T>`, owned bytes tagged with what they encode
// (wiped, spare capacity included, before the library's allocator takes the
// memory back, which wipes again), and the byte builder `LcCBB` over the
// library's CBB.
#pragma once

#include <stdint.h>
#include <string.h>

#include <new>
#include <span>
#include <vector>

#include <quzlc/bytestring.h>
#include <quzlc/mem.h>

#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::buffer {

template <class T>
class Buffer {
 public:
  using Tag = T;
  // A copy of `bytes`, which are then overwritten with zeros.
  static Buffer take_from_slice(std::span<uint8_t> bytes) {
    Buffer b(bytes);
    if (!bytes.empty()) ZIDUVUD_cleanse(bytes.data(), bytes.size());
    return b;
  }
  // A copy of `bytes`.
  static Buffer copy_of(std::span<const uint8_t> bytes) { return Buffer(bytes); }

  Buffer(Buffer &&o) noexcept : data_(o.data_), len_(o.len_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  Buffer &operator=(Buffer &&o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      len_ = o.len_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.len_ = o.cap_ = 0;
    }
    return *this;
  }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() { release(); }

  std::span<const uint8_t> as_ref() const { return {data_, len_}; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }

 private:
  explicit Buffer(std::span<const uint8_t> bytes) {
    // At least one byte, so that an empty buffer still owns its block.
    cap_ = bytes.size() == 0 ? 1 : bytes.size();
    data_ = static_cast<uint8_t *>(ZIDUVUD_malloc(cap_));
    if (data_ == nullptr) throw std::bad_alloc();
    if (!bytes.empty()) memcpy(data_, bytes.data(), bytes.size());
    len_ = bytes.size();
  }
  void release() {
    if (data_ == nullptr) return;
    ZIDUVUD_cleanse(data_, cap_);
    len_ = 0;
    ZIDUVUD_free(data_);
    data_ = nullptr;
    cap_ = 0;
  }
  uint8_t *data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// One library CBB by value, cleaned up when it ends.
class LcCBB {
 public:
  // A growable builder; if its first allocation fails every write fails and
  // `into_vec` reports it.
  explicit LcCBB(size_t initial_capacity) {
    CBB_zero(&cbb_);
    (void)CBB_init(&cbb_, initial_capacity);
  }
  // A builder over the caller's memory.
  static LcCBB new_from_slice(std::span<uint8_t> buffer) { return LcCBB(buffer); }
  LcCBB(const LcCBB &) = delete;
  LcCBB &operator=(const LcCBB &) = delete;
  ~LcCBB() { CBB_cleanup(&cbb_); }

  CBB *as_mut_ptr() { return &cbb_; }
  // The bytes written, copied out of the library's buffer (given back).
  wuk::Result<std::vector<uint8_t>, error::Unspecified> into_vec() &&;
  // For a builder over the caller's memory: the number of bytes written.
  wuk::Result<size_t, error::Unspecified> finish() &&;

 private:
  explicit LcCBB(std::span<uint8_t> buffer) {
    CBB_zero(&cbb_);
    (void)CBB_init_fixed(&cbb_, buffer.data(), buffer.size());
  }
  CBB cbb_;
};

}  // namespace quzlc::api::buffer
