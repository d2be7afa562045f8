// The raw connection configuration the viewer hands over: texts of any
// bytes (invalid UTF-8 included), any custom channel names and metadata,
// every scalar. The checks answer with the first failure's text or a
// ConnectData whose texts are the lossy forms of the inputs.
//
// Input: a flag byte, then NUL-separated texts in this order: session id,
// token, host, channel namespace, channel name, ALPN versions, enabled
// codecs, metadata key, metadata value. Flag bits drop a text (absent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <zul/cocoa/connect.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::vector<std::string> texts;
  std::string current;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      texts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  texts.push_back(current);
  texts.resize(9);
  auto text = [&](int i) -> const char * { return (flags >> (i % 8)) & 1 ? nullptr : texts[i].c_str(); };

  zul::cocoa::RawConnectionConfig raw;
  raw.host = text(2);
  raw.alpn_versions = text(5);
  raw.enabled_codecs = text(6);
  raw.transport_selection = static_cast<std::int32_t>(size);
  // The flag byte in each of the four bytes, negative from 0x80 on: the
  // product in unsigned arithmetic, whose bits the conversion keeps.
  raw.lossless_colorspace = static_cast<std::int32_t>(std::uint32_t{flags} * 0x01010101u);
  zul::cocoa::RawCustomChannel channel;
  channel.namespace_ = text(3);
  channel.name = text(4);
  channel.message_handler = [](wuk::Bytes) {};
  const zul::cocoa::RawCustomChannel *channels[] = {&channel};
  raw.custom_channels = channels;
  raw.custom_channel_count = (flags & 0x80) ? 0 : 1;
  zul::cocoa::MetadataDictionary metadata = {{texts[7], texts[8]}, {texts[7], std::int64_t{1}}};
  auto result = zul::cocoa::ConnectData::from_raw_config(raw, text(0), text(1), nullptr, &metadata);
  if (result.is_err()) {
    if (result.error().empty()) std::abort();
    return 0;
  }
  const auto &d = result.value();
  if (d.lossless_colorspace != (raw.lossless_colorspace & 0xff)) std::abort();
  if (d.alpn_versions.empty() && raw.alpn_versions == nullptr) std::abort();
  if (!d.metadata || d.metadata->size() > 1) std::abort();
  if (d.enabled_codecs)
    for (const auto &codec : zul::cocoa::split_enabled_codecs(*d.enabled_codecs))
      if (codec.empty() || codec.front() == ' ' || codec.back() == ' ') std::abort();
  return 0;
}
