// Shared, immutable byte buffers: the unit of all message data.
//
// `Bytes` is a view (start, length) into storage owned through a shared
// pointer; cloning shares the storage, `split_to` and `advance` only move the
// view. A static view refers to constant memory and owns nothing.
// `BytesMut` is a growable buffer that freezes into `Bytes` without copying;
// it can grow without clearing what it adds, for a read that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace wuk {

namespace rt {
// An allocator whose value-less construction leaves a byte as it is: a
// buffer grown for a read is not cleared first, the read fills it and is cut
// to what it returned.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}
  template <class U>
  void construct(U *p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... A>
  void construct(U *p, A &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
  }
};
}  // namespace rt

class Bytes {
 public:
  Bytes() noexcept = default;

  // A view of constant memory that lives for the whole process.
  static Bytes from_static(const void *data, std::size_t len) noexcept {
    Bytes b;
    b.ptr_ = static_cast<const std::uint8_t *>(data);
    b.len_ = len;
    return b;
  }
  static Bytes from_static(std::string_view s) noexcept { return from_static(s.data(), s.size()); }

  // Takes ownership of a vector without copying its bytes.
  static Bytes from_vector(std::vector<std::uint8_t> v) {
    auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(v));
    Bytes b;
    b.ptr_ = owner->data();
    b.len_ = owner->size();
    b.owner_ = std::move(owner);
    return b;
  }
  // A view of memory that `owner` keeps alive (a buffer of another library,
  // shared without copying); the view holds the owner until its last clone goes.
  static Bytes from_shared(const void *data, std::size_t len, std::shared_ptr<const void> owner) {
    Bytes b;
    b.ptr_ = static_cast<const std::uint8_t *>(data);
    b.len_ = len;
    b.owner_ = std::move(owner);
    return b;
  }
  // Copies the bytes into new storage.
  static Bytes copy_from(const void *data, std::size_t len) {
    auto p = static_cast<const std::uint8_t *>(data);
    return from_vector(std::vector<std::uint8_t>(p, p + len));
  }
  static Bytes copy_from(std::string_view s) { return copy_from(s.data(), s.size()); }

  const std::uint8_t *data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {ptr_, len_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char *>(ptr_), len_}; }
  std::uint8_t operator[](std::size_t i) const noexcept { return ptr_[i]; }

  // True when both views share the same storage (or are the same static range).
  bool shares_storage_with(const Bytes &o) const noexcept {
    return owner_ ? owner_ == o.owner_ : (ptr_ == o.ptr_ && !o.owner_);
  }
  long use_count() const noexcept { return owner_.use_count(); }

  // Moves the start forward by n bytes. n above size() is a programming error.
  void advance(std::size_t n);
  // Splits off and returns the first n bytes; this view keeps the rest.
  Bytes split_to(std::size_t n);
  // Returns a view of [begin, end) sharing the storage.
  Bytes slice(std::size_t begin, std::size_t end) const;

  // Debug text: b"..." with non-printable bytes escaped as \xNN.
  std::string debug() const;

  friend bool operator==(const Bytes &a, const Bytes &b) noexcept { return a.view() == b.view(); }

 private:
  const std::uint8_t *ptr_ = nullptr;
  std::size_t len_ = 0;
  std::shared_ptr<const void> owner_;
};

class BytesMut {
 public:
  BytesMut() = default;
  static BytesMut with_capacity(std::size_t n) {
    BytesMut b;
    b.buf_.reserve(n);
    return b;
  }
  void extend(const void *data, std::size_t len) {
    auto p = static_cast<const std::uint8_t *>(data);
    buf_.insert(buf_.end(), p, p + len);
  }
  void extend(const Bytes &b) { extend(b.data(), b.size()); }
  void put_u8(std::uint8_t v) { buf_.push_back(v); }
  void put_u32_le(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Grows with zeros, or shrinks.
  void resize(std::size_t n) { buf_.resize(n, 0); }
  // Grows without clearing (for a read that fills the bytes and is cut to
  // what it returned), or shrinks.
  void resize_uninit(std::size_t n) { buf_.resize(n); }
  void reserve(std::size_t n) { buf_.reserve(n); }
  std::uint8_t *data() noexcept { return buf_.data(); }
  const std::uint8_t *data() const noexcept { return buf_.data(); }
  std::size_t size() const noexcept { return buf_.size(); }
  bool empty() const noexcept { return buf_.empty(); }
  std::size_t capacity() const noexcept { return buf_.capacity(); }
  std::span<const std::uint8_t> span() const noexcept { return {buf_.data(), buf_.size()}; }
  // Freezes into shared storage without copying.
  Bytes freeze() && {
    auto owner = std::make_shared<Storage>(std::move(buf_));
    // Read before the owner moves: the arguments' order is unspecified.
    const std::uint8_t *data = owner->data();
    const std::size_t size = owner->size();
    return Bytes::from_shared(data, size, std::move(owner));
  }

 private:
  using Storage = std::vector<std::uint8_t, rt::UninitialisedAllocator<std::uint8_t>>;
  Storage buf_;
};

}  // namespace wuk
