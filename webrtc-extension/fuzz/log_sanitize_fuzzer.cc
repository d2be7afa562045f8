// libFuzzer target: any page text through the log sanitiser. The result is
// at most 4096 bytes of printable ASCII, and the work is bounded by the cut
// (the input past 4096 bytes is never read).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log_sanitize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string out = zul::webrtc::sanitize_log_msg(std::string_view(reinterpret_cast<const char *>(data), size));
  if (out.size() > zul::webrtc::kSanitizedMax) std::abort();
  for (char c : out)
    if (c < 0x20 || c > 0x7e) std::abort();
  return 0;
}
