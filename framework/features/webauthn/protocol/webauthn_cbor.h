// A small CBOR (RFC 8949) reader and writer for what security keys hand
// over: attestation statements and authenticator data. Only definite
// lengths are read; the writer always uses the shortest heads. One item is
// read at a time, nested at most `kMaxCborDepth` deep, from at most
// `kMaxCborBytes` bytes; map entries keep the order they were read in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <wuk/runtime/result.h>

namespace zul::features::webauthn::cbor {

inline constexpr int kMaxCborDepth = 16;
inline constexpr std::size_t kMaxCborBytes = 1024 * 1024;

enum class Kind : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Float };

struct Item {
  Kind kind = Kind::Simple;
  // Unsigned: the value; Negative: n of -1-n; Tag: the tag number; Simple:
  // the simple value (20 false, 21 true, 22 null, 23 undefined); Float: the
  // bits as read.
  std::uint64_t value = 22;
  int float_bytes = 0;                // Float: 2, 4 or 8
  std::vector<std::uint8_t> bytes;    // Bytes, Text
  std::vector<Item> items;            // Array; Map as key, value, key, ...; Tag: its one item

  static Item null() { return Item{}; }
  static Item byte_string(std::span<const std::uint8_t> b) {
    Item i;
    i.kind = Kind::Bytes;
    i.bytes.assign(b.begin(), b.end());
    return i;
  }
  static Item text(std::string_view t) {
    Item i;
    i.kind = Kind::Text;
    i.bytes.assign(t.begin(), t.end());
    return i;
  }
  static Item map() {
    Item i;
    i.kind = Kind::Map;
    return i;
  }
  bool is_null() const noexcept { return kind == Kind::Simple && value == 22; }
};

// Exactly one item filling the bytes. Errors describe the fault and the
// offset at which it was found.
wuk::Result<Item, std::string> decode(std::span<const std::uint8_t> bytes);

// Appends the item in shortest form.
void encode(const Item &item, std::vector<std::uint8_t> &out);

}  // namespace zul::features::webauthn::cbor
