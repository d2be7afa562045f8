#include "extensions/extension_protocol.hpp"

#include <vector>

namespace zul::features::extensions {

void ExtensionMessageFree::operator()(Zul__Extensions__ExtensionMessage *m) const noexcept {
  zul__extensions__extension_message__free_unpacked(m, nullptr);
}

void ZulMessageFree::operator()(Zul__Extensions__ZulMessage *m) const noexcept {
  zul__extensions__zul_message__free_unpacked(m, nullptr);
}

wuk::Result<std::uint32_t, std::string> read_frame_length(std::span<const std::uint8_t, kFrameHeaderSize> header) {
  const std::uint32_t n = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 | std::uint32_t(header[2]) << 16 |
                          std::uint32_t(header[3]) << 24;
  if (n == 0) return wuk::err(std::string(kLengthZero));
  if (n > kMaxReadBodySize) return wuk::err(std::string(kLengthTooLong));
  return n;
}

namespace {

// Reads exactly buf.size() bytes; false with "Pipe closed" at end of input.
wuk::Result<wuk::Ok, std::string> read_exact(GInputStream *in, std::span<std::uint8_t> buf, GCancellable *cancellable) {
  gsize got = 0;
  GError *error = nullptr;
  if (!g_input_stream_read_all(in, buf.data(), buf.size(), &got, cancellable, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return wuk::err(std::move(text));
  }
  if (got != buf.size()) return wuk::err(std::string(kPipeClosed));
  return wuk::ok;
}

template <class Message, class Pack, class Size>
wuk::Bytes encode(const Message &message, Size size, Pack pack) {
  const std::size_t n = size(&message);
  std::vector<std::uint8_t> out(kFrameHeaderSize + n);
  const auto len = static_cast<std::uint32_t>(n);
  out[0] = std::uint8_t(len);
  out[1] = std::uint8_t(len >> 8);
  out[2] = std::uint8_t(len >> 16);
  out[3] = std::uint8_t(len >> 24);
  pack(&message, out.data() + kFrameHeaderSize);
  return wuk::Bytes::from_vector(std::move(out));
}

}  // namespace

wuk::Result<wuk::Bytes, std::string> read_frame(GInputStream *in, GCancellable *cancellable) {
  std::uint8_t header[kFrameHeaderSize];
  if (auto r = read_exact(in, header, cancellable); r.is_err()) return wuk::err(std::move(r).error());
  auto len = read_frame_length(std::span<const std::uint8_t, kFrameHeaderSize>(header));
  if (len.is_err()) return wuk::err(std::move(len).error());
  std::vector<std::uint8_t> body(len.value());
  if (auto r = read_exact(in, body, cancellable); r.is_err()) return wuk::err(std::move(r).error());
  return wuk::Bytes::from_vector(std::move(body));
}

ExtensionMessagePtr decode_extension_message(std::span<const std::uint8_t> body) {
  return ExtensionMessagePtr(zul__extensions__extension_message__unpack(nullptr, body.size(), body.data()));
}

wuk::Bytes encode_frame(const Zul__Extensions__ZulMessage &message) {
  return encode(message, zul__extensions__zul_message__get_packed_size, zul__extensions__zul_message__pack);
}

wuk::Bytes encode_frame(const Zul__Extensions__ExtensionMessage &message) {
  return encode(message, zul__extensions__extension_message__get_packed_size,
                zul__extensions__extension_message__pack);
}

std::string_view status_display_name(int status) {
  switch (status) {
    case ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS: return "Success";
    case ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC: return "ErrorGeneric";
    case ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_ACCESS_DENIED: return "ErrorAccessDenied";
    case ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_NOT_IMPLEMENTED: return "ErrorNotImplemented";
    case ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_PARAMETER: return "ErrorInvalidParameter";
    case ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_VIRTUAL_CHANNEL_NAMESPACE_IN_MANIFEST:
      return "ErrorInvalidVirtualChannelNamespaceInManifest";
    case ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_TOO_MANY_VIRTUAL_CHANNELS: return "ErrorTooManyVirtualChannels";
    case ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_UNKNOWN_METRIC: return "ErrorUnknownMetric";
    default: return "Unknown";
  }
}

}  // namespace zul::features::extensions
