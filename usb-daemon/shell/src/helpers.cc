#include "ivo/helpers.hpp"

#include <cstring>

namespace ivo {

namespace {
constexpr char kHelpersAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int helpers_value(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::uint32_t helpers_u32(std::span<const std::uint8_t> b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
}  // namespace

void base64Encode(std::istream &in, std::ostream &out, int lineLength) {
  int groupsPerLine = lineLength > 0 ? lineLength / 4 : 0;
  int onLine = 0;
  for (;;) {
    unsigned char b[3];
    in.read(reinterpret_cast<char *>(b), 3);
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    std::uint32_t v = static_cast<std::uint32_t>(b[0]) << 16 | (n > 1 ? b[1] << 8 : 0) | (n > 2 ? b[2] : 0);
    out.put(kHelpersAlphabet[(v >> 18) & 63]);
    out.put(kHelpersAlphabet[(v >> 12) & 63]);
    out.put(n > 1 ? kHelpersAlphabet[(v >> 6) & 63] : '=');
    out.put(n > 2 ? kHelpersAlphabet[v & 63] : '=');
    if (groupsPerLine > 0 && ++onLine == groupsPerLine) {
      out << "\r\n";
      onLine = 0;
    }
    if (n < 3) break;
  }
  if (groupsPerLine > 0 && onLine > 0) out << "\r\n";
}

void base64Decode(std::istream &in, std::ostream &out) {
  std::uint32_t acc = 0;
  int n = 0;
  for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
    int v = helpers_value(c);
    if (v < 0) continue;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++n == 4) {
      out.put(static_cast<char>(acc >> 16));
      out.put(static_cast<char>(acc >> 8));
      out.put(static_cast<char>(acc));
      acc = 0;
      n = 0;
    }
  }
  if (n > 1) {
    acc <<= 6 * (4 - n);
    out.put(static_cast<char>(acc >> 16));
    if (n > 2) out.put(static_cast<char>(acc >> 8));
  }
}

unsigned compressionAlgorithm(std::uint32_t flags) {
  if (flags & 4) return 2;
  if (flags & 2) return 1;
  return 0;
}

void initByteRange(ByteRange &range, const std::uint8_t *data, std::size_t size) {
  range.data = data;
  range.size = size;
}

std::size_t interfaceInfoSizeForPipes(std::uint32_t pipes, bool is64) {
  return is64 ? 24 + 24 * static_cast<std::size_t>(pipes) : 16 + 20 * static_cast<std::size_t>(pipes);
}

std::size_t interfaceInfoSize(const UrbView &record, std::uint32_t defaultPipes) {
  std::uint32_t pipes = helpers_u32(record.bytes, record.is64 ? 16 : 12);
  if (pipes == 0) pipes = defaultPipes;
  return interfaceInfoSizeForPipes(pipes, record.is64);
}

std::size_t selectInterfaceLength(const UrbView &urb, std::size_t interfaceLength, std::uint32_t defaultPipes) {
  std::size_t at = urb.is64 ? 32 : 20;
  if (interfaceLength != 0) return at + interfaceLength;
  UrbView record{at <= urb.bytes.size() ? urb.bytes.subspan(at) : std::span<const std::uint8_t>(), urb.is64};
  return at + interfaceInfoSize(record, defaultPipes);
}

std::size_t selectConfigurationLength(const UrbView &urb, std::size_t interfaces) {
  std::size_t at = urb.is64 ? 40 : 24;
  for (std::size_t i = 0; i < interfaces; ++i) {
    std::size_t countAt = at + (urb.is64 ? 16 : 12);
    if (countAt + 4 > urb.bytes.size()) break;
    at += interfaceInfoSizeForPipes(helpers_u32(urb.bytes, countAt), urb.is64);
  }
  return at;
}

}  // namespace ivo
