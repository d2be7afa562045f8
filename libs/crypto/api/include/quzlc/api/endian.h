// Words stored in memory already in a named byte order, so that an array of
// them reads as the wire bytes without a copy.
#pragma once

#include <stdint.h>

#include <array>
#include <bit>
#include <span>

namespace quzlc::api::endian {

template <class T>
constexpr T swap_bytes(T v) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  else return __builtin_bswap64(v);
}

template <class T, std::endian Order>
class Endian {
 public:
  Endian() = default;
  static Endian from(T value) {
    Endian e;
    e.stored_ = Order == std::endian::native ? value : swap_bytes(value);
    return e;
  }
  T get() const { return Order == std::endian::native ? stored_ : swap_bytes(stored_); }

 private:
  T stored_{};
};

template <class T>
using BigEndian = Endian<T, std::endian::big>;
template <class T>
using LittleEndian = Endian<T, std::endian::little>;

// The bytes of an array of such words, in memory order.
template <class T, std::endian Order, size_t N>
std::span<const uint8_t, N * sizeof(T)> as_byte_array(const std::array<Endian<T, Order>, N> &words) {
  static_assert(sizeof(Endian<T, Order>) == sizeof(T));
  return std::span<const uint8_t, N * sizeof(T)>(reinterpret_cast<const uint8_t *>(words.data()), N * sizeof(T));
}

}  // namespace quzlc::api::endian
