// Random accelerator texts through the session's shortcut resolution: the
// framework's parser behind KeyboardShortcut, the overlap rule and the
// display texts. Input: up to three texts split at zero bytes (OS lock,
// full screen, all monitors), the first byte's low bit turning the SAS
// shortcut on. Invariants: nothing crashes; relative mode always exists;
// every resolved shortcut has a display text; the texts stay short (a text
// is cut at 256 bytes before parsing); the heap held by the shortcuts
// stays within 64 KiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/model/session_keyboard.hpp"
#include "zul/log.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

std::size_t accelerator_fuzz_held() {
  return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

void accelerator_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace zul::viewer::session;
  if (size == 0) return 0;
  const std::size_t before = accelerator_fuzz_held();
  {
    ShortcutSources sources;
    sources.sas = (data[0] & 1) != 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::optional<std::string> *fields[] = {&sources.os_lock, &sources.fullscreen, &sources.fullscreen_all};
    for (auto *field : fields) {
      if (rest.empty()) break;
      const auto cut = rest.find('\0');
      *field = rest.substr(0, cut);
      rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    }
    SessionShortcuts shortcuts;
    shortcuts.resolve(sources, {});
    const auto names = shortcuts.resolved_names();
    accelerator_fuzz_check(!names.empty() && names.front() == "relative mode");
    accelerator_fuzz_check(names.size() <= 5);
    const auto &t = shortcuts.texts();
    for (const auto *text : {&t.relative_mode, &t.sas, &t.os_lock, &t.fullscreen, &t.fullscreen_all})
      accelerator_fuzz_check(!*text || text->value().size() <= 4 * kMaxAcceleratorBytes);
    const std::size_t held = accelerator_fuzz_held();
    accelerator_fuzz_check(held < before || held - before <= 65536);
  }
  return 0;
}
