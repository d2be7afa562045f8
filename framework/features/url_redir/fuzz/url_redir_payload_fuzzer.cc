// libFuzzer target: the URL-redirection channel's handling of the server's
// bytes without its opener: payloads joined into frames, each frame read
// into a decision, every target through the rules and the log form.
//
// Input layout: one byte N, then the bytes, delivered as payloads of N + 1
// bytes each (the last one shorter).
//
// Properties: the buffer never holds more than its limit; a frame handed
// out is at most the frame limit; a reply is a well-formed frame; the log
// form of any target is at most 50 characters plus "...", and holds no
// query or fragment; the buffer (the memory the server can make the
// channel hold) never passes its limit.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/url_redir_rules.h"

namespace {

std::size_t url_fuzz_chars(const std::string &s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void url_fuzz_check_log_form(std::string_view target) {
  namespace ur = zul::features::url_redir;
  const std::string shown = ur::truncate_url(target);
  if (url_fuzz_chars(shown) > 53) std::abort();
  if (shown.find('?') != std::string::npos || shown.find('#') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace ur = zul::features::url_redir;
  if (size == 0) return 0;
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  ur::FrameAssembler assembler;
  while (!in.empty()) {
    const auto part = in.first(std::min(chunk, in.size()));
    in = in.subspan(part.size());
    if (assembler.append(part)) return 0;
    if (assembler.buffered() > ur::kMaxBufferBytes) std::abort();
    while (true) {
      auto next = assembler.next();
      if (next.error) return 0;
      if (!next.frame) break;
      if (next.frame->size() > ur::kMaxFrameBytes) std::abort();
      const std::string_view text(reinterpret_cast<const char *>(next.frame->data()), next.frame->size());
      url_fuzz_check_log_form(text);
      ur::validate_target(ur::TargetKind::Web, text);
      ur::validate_target(ur::TargetKind::Mail, text);
      ur::Decision d = ur::decide(*next.frame);
      if (auto *reply = std::get_if<ur::Reply>(&d)) {
        if (reply->frame.size() < 4) std::abort();
        const std::size_t n = reply->frame[0] | (reply->frame[1] << 8) | (reply->frame[2] << 16) |
                              (static_cast<std::size_t>(reply->frame[3]) << 24);
        if (n + 4 != reply->frame.size()) std::abort();
      } else if (auto *open = std::get_if<ur::Open>(&d)) {
        if (ur::validate_target(open->kind, open->target)) std::abort();
        url_fuzz_check_log_form(open->target);
      }
    }
  }
  return 0;
}
