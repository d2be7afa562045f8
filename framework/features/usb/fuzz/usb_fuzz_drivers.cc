#include "usb_fuzz_drivers.hpp"

#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/usb_allowlist.hpp"
#include "protocol/usb_client_urb.hpp"
#include "protocol/usb_daemon_wire.hpp"
#include "protocol/usb_protocol.h"

namespace zul::features::usb::fuzz {
namespace {

namespace dw = zul::features::usb::daemon;

void usb_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

// Piece sizes from the first 4 bytes (1 to 64 each, cycling), then the rest
// of the input fed in those pieces; `poll` runs after every piece.
template <typename Poll>
void usb_fuzz_in_pieces(std::span<const std::uint8_t> input, dw::FrameBuffer &buffer, Poll poll) {
  const std::size_t nsizes = std::min<std::size_t>(4, input.size());
  const auto sizes = input.first(nsizes);
  auto rest = input.subspan(nsizes);
  std::size_t k = 0;
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), nsizes == 0 ? rest.size() : (sizes[k++ % nsizes] % 64) + 1);
    buffer.append(rest.first(n));
    rest = rest.subspan(n);
    if (!poll()) return;
  }
}

bool usb_fuzz_same(const dw::DaemonNotification &a, const dw::DaemonNotification &b) {
  return a.index() == b.index();
}

}  // namespace

void usb_fuzz_notifications(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto body = input.subspan(std::min<std::size_t>(4, size));
  dw::FrameBuffer whole(4096);
  whole.append(body);
  auto at_once = dw::take_notifications(whole, false);
  dw::FrameBuffer pieces(4096);
  std::vector<dw::DaemonNotification> got;
  bool failed = false;
  usb_fuzz_in_pieces(input, pieces, [&] {
    auto r = dw::take_notifications(pieces, false);
    if (!r) {
      failed = true;
      return false;
    }
    for (auto &n : r.value()) got.push_back(std::move(n));
    return true;
  });
  if (at_once) {
    usb_fuzz_check(!failed && got.size() == at_once.value().size());
    for (std::size_t i = 0; i < got.size(); ++i) usb_fuzz_check(usb_fuzz_same(got[i], at_once.value()[i]));
  } else {
    usb_fuzz_check(failed);
  }
  // The whole input as one notification text, and through the spec helpers.
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  (void)dw::parse_notification(text);
  usb_fuzz_check(dw::unescape(dw::escape(text)) == text);
  usb_fuzz_check(!dw::split_escaped(text, 13).empty() && dw::split_escaped(text, 13).size() <= 13);
  (void)dw::port_from_spec(text);
  (void)dw::devname_from_spec(text);
  (void)dw::devicename_from_spec(text);
  (void)dw::device_id_from_spec(text);
  dw::LocalUsbDevice d;
  d.name = std::string(text);
  (void)allowlist::filter_string(d);
}

void usb_fuzz_data_frames(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  dw::FrameBuffer whole(65536);
  whole.append(input.subspan(std::min<std::size_t>(4, size)));
  auto at_once = dw::take_data_messages(whole, false);
  dw::FrameBuffer pieces(65536);
  std::vector<dw::DataMessage> got;
  bool failed = false;
  usb_fuzz_in_pieces(input, pieces, [&] {
    auto r = dw::take_data_messages(pieces, false);
    if (!r) {
      failed = true;
      return false;
    }
    for (auto &m : r.value()) got.push_back(std::move(m));
    return true;
  });
  if (at_once) {
    usb_fuzz_check(!failed && got.size() == at_once.value().size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      usb_fuzz_check(got[i].device_id == at_once.value()[i].device_id);
      usb_fuzz_check(got[i].payload == at_once.value()[i].payload);
      usb_fuzz_check(got[i].payload.size() >= dw::kDataMinBody - 4);
    }
  } else {
    usb_fuzz_check(failed);
  }
  // End of file after the bytes: what is complete still comes out once.
  (void)dw::take_data_messages(whole, true);
}

void usb_fuzz_server_message(const std::uint8_t *data, std::size_t size) {
  auto decoded = protocol::kSchema.decode_server(std::span<const std::uint8_t>(data, size));
  if (!decoded) return;
  const auto *m = reinterpret_cast<const protocol::ServerMessageC *>(decoded.value().get());
  const protocol::ServerMessage value = protocol::server_message_from(*m);
  if (const auto *a = std::get_if<protocol::Allowlist>(&value))
    for (const auto &e : a->entries) (void)allowlist::format_entry(e);
  const auto again_bytes = protocol::encode_server(value);
  auto again = protocol::kSchema.decode_server(again_bytes);
  usb_fuzz_check(again.is_ok());
  const auto *m2 = reinterpret_cast<const protocol::ServerMessageC *>(again.value().get());
  usb_fuzz_check(m2->msg_case == m->msg_case);
  const protocol::ServerMessage value2 = protocol::server_message_from(*m2);
  usb_fuzz_check(value2.index() == value.index());
  if (const auto *a = std::get_if<protocol::Allowlist>(&value))
    usb_fuzz_check(std::get<protocol::Allowlist>(value2).entries == a->entries);
}

void usb_fuzz_control_answer(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return;
  urb::ClientUrbState client;
  client.speed_patch = (data[0] & 1) ? 3 : 0;
  client.no_kext_mode = (data[0] & 2) == 0;
  std::vector<std::uint8_t> answer(data + 1, data + size);
  urb::analyseControlAnswer(client, answer, answer.size(), 32);
  for (const auto &[value, entry] : client.model.configurations) {
    const std::vector<std::uint8_t> select = {32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, value, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> record = select;
    record[0] = static_cast<std::uint8_t>(record.size());
    record[20] = 0;
    record[21] = 0;
    record[22] = 0;
    record[23] = 0x80;
    const auto urb_bytes = urb::buildControlUrb(client, record);
    usb_fuzz_check(urb_bytes.size() >= 40);
    for (const auto &[number, alts] : entry.interfaces)
      for (const auto &[alt, count] : alts) {
        record[32] = 0x01;
        record[33] = 11;
        record[34] = alt;
        record[36] = number;
        usb_fuzz_check(urb::buildControlUrb(client, record).size() >= 56);
      }
  }
  // The same bytes as a transfer request record.
  const std::span<const std::uint8_t> request(data, size);
  (void)urb::buildControlUrb(client, request);
  (void)urb::buildBulkUrb(client, request);
  (void)urb::buildIsochUrb(client, request);
}

}  // namespace zul::features::usb::fuzz
