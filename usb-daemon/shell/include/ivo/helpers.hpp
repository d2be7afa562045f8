// Small shared pieces: Base64 between streams (the stored password of the
// device record), the compression choice of a transport's flags, a byte
// range, and the byte lengths of the two URB layouts that carry interface
// information (32-bit and 64-bit Windows request blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <span>

namespace ivo {

// Encodes until the input ends; with a line length above 0, "\r\n" after
// every (line length / 4) groups and after a last line that holds a group.
void base64Encode(std::istream &in, std::ostream &out, int lineLength);
// Decodes until the input ends, skipping every character outside the
// alphabet; a last group of n characters gives n - 1 bytes.
void base64Decode(std::istream &in, std::ostream &out);

// 2 (lz4) for bit 2, else 1 (zlib) for bit 1, else 0.
unsigned compressionAlgorithm(std::uint32_t flags);

struct ByteRange {
  const std::uint8_t *data = nullptr;
  std::size_t size = 0;
};
void initByteRange(ByteRange &range, const std::uint8_t *data, std::size_t size);

// A view of a request in one of the two layouts.
struct UrbView {
  std::span<const std::uint8_t> bytes;
  bool is64 = false;
};
std::size_t interfaceInfoSizeForPipes(std::uint32_t pipes, bool is64);
// The interface record at the start of `record`: its pipe count (byte 12 or
// 16), or `defaultPipes` when it is 0 or the record is too short to say.
std::size_t interfaceInfoSize(const UrbView &record, std::uint32_t defaultPipes);
std::size_t selectInterfaceLength(const UrbView &urb, std::size_t interfaceLength, std::uint32_t defaultPipes);
// The records follow each other from byte 40 (24); each adds its own pipe
// count's length; a record cut short ends the sum.
std::size_t selectConfigurationLength(const UrbView &urb, std::size_t interfaces);

}  // namespace ivo
