// What a daemon sends the tool: bytes through takeMessages (in chunks whose
// size the first byte picks, and all at once: both must give the same
// messages), every message through classify and device, and each record's
// label and filter string, which must keep their shape whatever the texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "core/control_protocol.hpp"

namespace cp = zul::usb_devices::ControlProtocol;

namespace {

void reply_fuzzer_check_record(const zul::usb_devices::UsbDevice &d) {
  const std::string label = d.label();
  for (char c : label)
    if (c == ',' || c == '#' || c == '"' || c == '\\' || c == '\n' || c == '\t') std::abort();
  const std::string filter = d.filterString();
  std::size_t commas = 0;
  for (char c : filter) commas += c == ',';
  if (commas != 7 || filter.compare(0, label.size(), label) != 0) std::abort();
}

void reply_fuzzer_message(const std::string &message) {
  const cp::Reply reply = cp::classify(message);
  if (const auto *d = std::get_if<cp::DeviceReply>(&reply)) reply_fuzzer_check_record(d->record);
  if (auto record = cp::device(message)) reply_fuzzer_check_record(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;

  wuk::BytesMut whole;
  whole.extend(data, size);
  const auto at_once = cp::takeMessages(whole);

  wuk::BytesMut buffer;
  std::vector<std::string> in_chunks;
  bool failed = false;
  for (std::size_t pos = 0; pos < size && !failed; pos += chunk) {
    const std::size_t n = size - pos < chunk ? size - pos : chunk;
    buffer.extend(data + pos, n);
    auto got = cp::takeMessages(buffer);
    if (!got) {
      failed = true;
      break;
    }
    for (auto &m : *got) in_chunks.push_back(std::move(m));
  }
  // All at once fails exactly when some chunk met the bad header; before
  // that, the same messages in the same order.
  if (at_once.has_value() == failed) std::abort();
  if (at_once && (*at_once != in_chunks || whole.size() != buffer.size())) std::abort();

  for (const std::string &m : in_chunks) reply_fuzzer_message(m);
  if (at_once)
    for (const std::string &m : *at_once) reply_fuzzer_message(m);
  return 0;
}
