// Value forms the event interface hands to subscribers, and the big-endian
// integer types read in place from packet bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "quic/codec.h"
#include "quic/frame.h"

namespace quic {

struct TryFromIntError {
  std::string display() const { return "TryFromIntError"; }
};

// An integer stored in network byte order with the alignment of a byte array.
namespace detail {
template <class T>
struct Unsigned {
  using type = std::make_unsigned_t<T>;
};
template <>
struct Unsigned<__int128> {
  using type = unsigned __int128;
};
template <>
struct Unsigned<unsigned __int128> {
  using type = unsigned __int128;
};
}  // namespace detail

template <class T>
struct NetworkInt {
  uint8_t be[sizeof(T)]{};
  static NetworkInt from(T v) {
    NetworkInt n;
    using U = typename detail::Unsigned<T>::type;
    U u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i) n.be[i] = static_cast<uint8_t>(u >> (8 * (sizeof(T) - 1 - i)));
    return n;
  }
  T get() const {
    using U = typename detail::Unsigned<T>::type;
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u << 8 | be[i]);
    return static_cast<T>(u);
  }
  std::string display() const {
    if constexpr (sizeof(T) == 16) {
      using U = typename detail::Unsigned<T>::type;
      T v = get();
      bool neg = v < 0;
      U u = neg ? static_cast<U>(0) - static_cast<U>(v) : static_cast<U>(v);
      std::string s;
      do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
      } while (u);
      return neg ? "-" + s : s;
    } else {
      return std::to_string(get());
    }
  }
  // Conversion into a narrower integer type.
  template <class N>
  Result<N, TryFromIntError> try_into() const {
    T v = get();
    if (!std::in_range<N>(v)) return err(TryFromIntError{});
    return static_cast<N>(v);
  }
};
using U16 = NetworkInt<uint16_t>;
using U32 = NetworkInt<uint32_t>;
using U64 = NetworkInt<uint64_t>;
using I16 = NetworkInt<int16_t>;
using I32 = NetworkInt<int32_t>;
using I64 = NetworkInt<int64_t>;
using U128 = NetworkInt<unsigned __int128>;
using I128 = NetworkInt<__int128>;

namespace event {

enum class EndpointType : uint8_t { Server = 0, Client = 1 };
inline const char *display(EndpointType t) { return t == EndpointType::Server ? "server" : "client"; }

struct ConnectionId {
  Bytes bytes;
  std::string debug() const;
};

struct ConnectionCloseFrame {
  uint64_t error_code = 0;
  std::optional<uint64_t> frame_type;
  std::optional<Bytes> reason;
  static ConnectionCloseFrame from(const frame::ConnectionClose &c);
  // The reason with invalid UTF-8 replaced by U+FFFD, or none.
  std::optional<std::string> reason_lossy_utf8() const;
  std::string debug() const;
};

// The debug text of an application server name: the name quoted.
std::string server_name_debug(std::string_view name);

}  // namespace event
}  // namespace quic
