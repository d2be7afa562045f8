// Field encodings of the datagram protocol: QUIC variable-length integers,
// little-endian fixed-width words, and copies between one range and a pair of
// ranges seen as one (a message body followed by its payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace wuk::datagram::binary {

std::uint16_t read_u16_le(std::span<const std::uint8_t> in);
std::uint64_t read_u64_le(std::span<const std::uint8_t> in);
void write_u16_le(std::uint16_t value, std::span<std::uint8_t> out);
void write_u64_le(std::uint64_t value, std::span<std::uint8_t> out);

// (value, bytes read), or nothing when the range is empty or too short.
std::optional<std::pair<std::uint64_t, std::size_t>> read_u64_varlen(std::span<const std::uint8_t> in);
std::size_t write_u64_varlen(std::uint64_t value, std::span<std::uint8_t> out);
std::size_t sizeof_u64_varlen(std::uint64_t value);

void copy_slice_to_split_slices(std::span<const std::uint8_t> src, std::span<std::uint8_t> a,
                                std::span<std::uint8_t> b, std::size_t offset);
void copy_split_slices_to_slice(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                std::span<std::uint8_t> dst, std::size_t offset);

}  // namespace wuk::datagram::binary
