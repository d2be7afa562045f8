// Frame headers of the stream framing. All words are unsigned 32-bit
// little-endian. The first word alone tells the kind: below 0xFFFF0000 an
// application header's body length, 0xFFFF0000..0xFFFFFFFE a control header
// (version in the low 16 bits), 0xFFFFFFFF the extended-header marker.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "wuk/runtime/bytes.h"
#include "wuk/wire/message.h"

namespace wuk {
class ChunksAccumulator;
}

namespace wuk::wire {

inline constexpr std::uint32_t CONTROL_HEADER_MIN_WORD = 0xFFFF0000;
inline constexpr std::uint32_t EXTENDED_HEADER_MARKER = 0xFFFFFFFF;

struct ApplicationHeader {
  static constexpr std::uint64_t MAX_BODY_LEN = ApplicationMessage::MAX_BODY_LEN;
  static constexpr std::uint64_t MAX_PAYLOAD_LEN = ApplicationMessage::MAX_PAYLOAD_LEN;
  std::uint32_t body_len = 0;
  std::uint32_t payload_len = 0;
  friend bool operator==(const ApplicationHeader &, const ApplicationHeader &) = default;
};

struct ControlHeader {
  static constexpr std::uint64_t MAX_BODY_LEN = 0xFFFFFFFF;
  std::uint32_t body_len = 0;
  // Version 0 is the only known one; any other read from the wire is unknown.
  bool version_known = true;
  std::uint16_t raw_version = 0;

  struct Wire {
    std::uint16_t version;
    std::uint32_t body_len;
  };
  // An unknown version cannot be written (a programming error).
  Wire write_to_wire() const;
  friend bool operator==(const ControlHeader &, const ControlHeader &) = default;
};

class Header {
 public:
  using Value = std::variant<ApplicationHeader, ControlHeader>;

  Header(ApplicationHeader h) : value_(h) {}
  Header(ControlHeader h) : value_(h) {}

  // Programming errors when a length is above its limit.
  static Header application(std::uint64_t body_len, std::uint64_t payload_len);
  static Header control(std::uint64_t body_len);
  static Header control_v0(std::uint64_t body_len) { return control(body_len); }

  const Value &value() const { return value_; }
  const ApplicationHeader *application() const { return std::get_if<ApplicationHeader>(&value_); }
  const ControlHeader *control() const { return std::get_if<ControlHeader>(&value_); }

  // Appends the 8 bytes of the header.
  void write_to_wire(BytesMut &buffer) const;
  // Reads the first 8 bytes; fewer is a programming error of the caller.
  static Header read_from_wire(std::span<const std::uint8_t> bytes);
  static Header from_words(std::uint32_t w0, std::uint32_t w1);

  friend bool operator==(const Header &, const Header &) = default;

 private:
  Value value_;
};

struct Marker {
  friend bool operator==(const Marker &, const Marker &) = default;
};

struct HeaderOrMarker {
  std::variant<Header, Marker> value;
  bool is_marker() const { return value.index() == 1; }
  const Header *header() const { return std::get_if<Header>(&value); }
  // Takes two words from the accumulator; the caller guarantees 8 bytes.
  static HeaderOrMarker read_from_wire(ChunksAccumulator &acc);
};

struct ExtendedHeader {
  std::uint32_t trailer_len = 0;
  Metadata metadata;

  // Appends marker, 0, delivery word, trailer_len.
  void write_to_wire(BytesMut &buffer) const;
  // Takes the 8 bytes that follow a marker: delivery word and trailer_len.
  static ExtendedHeader read_from_wire(ChunksAccumulator &acc);
  static std::uint32_t delivery_word(const Metadata &m);
  static Metadata metadata_from_word(std::uint32_t word);
  friend bool operator==(const ExtendedHeader &, const ExtendedHeader &) = default;
};

}  // namespace wuk::wire
