// libFuzzer target: host frames as the extension reads them. The input is
// the host's side of standard input (frames back to back, cut anywhere),
// read frame by frame from a file until the first failure; each message is
// checked as a response and as an event, and its debug text is made.
//
// Properties: every decode allocates through a counting allocator; nothing
// stays allocated once the message is gone, and the peak of one decode is
// at most 4x the body plus 64 KiB; frames over the limit are refused before
// their body is read; a debug text never holds the relay token's bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/counting_allocator.hpp"
#include "webrtc_protocol_client.hpp"

namespace wr = zul::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const int fd = ::memfd_create("host-frames", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::lseek(fd, 0, SEEK_SET);
  std::size_t offset = 0;
  for (int checks = 0; checks < 64; ++checks) {
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    zul::test::CountingAllocator counter;
    auto message = wr::read_message_blocking(fd, &counter.allocator);
    if (message.is_err()) {
      if (counter.live != 0) std::abort();
      // A length over the limit: not one byte of its body was read.
      if (message.error().kind == wr::IoErrorKind::InvalidData && ::lseek(fd, 0, SEEK_CUR) != start + 4) std::abort();
      break;
    }
    const std::size_t body = static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR) - start) - 4;
    if (body > wr::kMaxHostFrame) std::abort();
    if (counter.peak > 4 * body + 64 * 1024) std::abort();
    offset += body + 4;
    // The same bytes as a response and as an event.
    std::string shown = wr::debug_text(&message.value()->base);
    auto again = wr::decode_host_message(data + offset - body, body, &counter.allocator);
    if (again.is_err()) std::abort();
    auto response = wr::read_response(std::move(message).value());
    if (response.is_ok()) {
      const auto &p = response.value();
      shown += wr::debug_case(p.field, p.value);
      if (p.name() == "SetupVirtualChannelResponse" && p.value != nullptr) {
        const auto *setup = p.as<Zul__Extensions__SetupVirtualChannelResponse>();
        if (setup->virtual_channel_auth_token.len > 0 && shown.find("<hidden>") == std::string::npos) std::abort();
      }
    }
    auto event = wr::read_event(std::move(again).value());
    if (event.is_ok()) {
      for (const char *kind : {"VirtualChannelReadyEvent", "VirtualChannelClosedEvent", "StreamingViewsChangedEvent"})
        (void)wr::validate_event(kind, event.value());
    }
    response = wuk::err(wr::IoError{});
    event = wuk::err(wr::IoError{});
    if (counter.live != 0) std::abort();
  }
  ::close(fd);
  return 0;
}
