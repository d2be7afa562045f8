// The client translator's answer path: a fresh translator with a control,
// two bulk and two isochronous transfers outstanding receives a run of
// redirection packets ([u16 length][packet]); each packet's irp number is
// taken modulo 8, so most of them meet a request. The clock moves a little
// per packet, so overdue isochronous OUT transfers expire on the way; the
// translator is shut down at the end. An input of odd size runs the
// translator with traffic optimisation on: its bulk IN transfers wait on a
// stream (irp 2) that answers with the auto-in flag fill.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ivo/log.hpp"
#include "ivo/usb_client.hpp"
#include "ivo/wunp.hpp"

namespace {

ivo::buffer client_fuzz_record(std::uint64_t context, std::uint32_t pipe, std::uint32_t length,
                               const std::vector<std::uint8_t> &extra) {
  std::vector<std::uint8_t> b(32, 0);
  b.insert(b.end(), extra.begin(), extra.end());
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, static_cast<std::uint32_t>(b.size()));
  put32(8, static_cast<std::uint32_t>(context));
  put32(20, pipe);
  put32(28, length);
  ivo::buffer out;
  out.bytes() = std::move(b);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool quiet = [] {
    ivo::log::setLogLevel(0);
    return true;
  }();
  (void)quiet;
  double now = 0;
  std::size_t completions = 0;
  ivo::Client client(3, [](const ivo::buffer &) { return 0; });
  client.setClock([&] { return now; });
  client.start();
  client.setTrafficOptimisation((size & 1) != 0);
  client.urbState().model.setPipeHandle(0x81, 0x10);
  client.urbState().model.setPipeHandle(0x02, 0x20);
  client.urbState().model.setPipeHandle(0x83, 0x30);
  const auto done = [&](ivo::buffer) { ++completions; };
  client.enqueue(client_fuzz_record(1, 2u << 30 | 0x80, 64, {0x80, 6, 0, 2, 0, 0, 64, 0}), done);
  client.enqueue(client_fuzz_record(2, 3u << 30 | 1u << 15 | 0x80, 512, {}), done);
  client.enqueue(client_fuzz_record(3, 3u << 30 | 2u << 15, 13, std::vector<std::uint8_t>(13, 1)), done);
  std::vector<std::uint8_t> iso(16, 0);
  iso[8] = 2;
  iso.insert(iso.end(), {0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0});
  client.enqueue(client_fuzz_record(4, 0u << 30 | 3u << 15 | 0x80, 16, iso), done);
  std::vector<std::uint8_t> isoOut = iso;
  isoOut.insert(isoOut.end(), 16, 7);
  client.enqueue(client_fuzz_record(5, 0u << 30 | 4u << 15, 16, isoOut), done);
  client.enqueue(client_fuzz_record(6, 3u << 30 | 1u << 15 | 0x80, 64, {}), done);
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t n = std::size_t{data[at]} | std::size_t{data[at + 1]} << 8;
    at += 2;
    if (n > size - at) break;
    auto packet = ivo::parseWunpPacket(std::span<const std::uint8_t>(data + at, n));
    at += n;
    if (!packet) continue;
    packet->irp %= 8;
    now += 0.03;
    client.receive(packet);
  }
  client.onTimer();
  client.shutdown();
  return 0;
}
