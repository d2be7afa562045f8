// libFuzzer target: one WebAuthn request text, with the message type in the
// first byte, through the checks the request processing makes before any
// key work (validation, the text reader, the kind against the type).
//
// Properties: every input ends in a request or in an error response that is
// JSON with the three envelope members; a request read from the text is of a
// kind its message type admits; nothing stays allocated afterwards, and the
// peak stays within 64 times the text's size plus 256 KiB; a text our own
// reader takes nlohmann's SAX parser reads to the same tree.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void *p);

#include <nlohmann/json.hpp>

#include "protocol/webauthn_responses.h"
#include "protocol/webauthn_tree.h"

// The sanitizers' allocation hooks count what the input allocates (the
// target is only built with a sanitizer: the fuzz build or the replay).
namespace {

std::atomic<bool> webauthn_fuzz_counting{false};
std::atomic<long long> webauthn_fuzz_live{0};
std::atomic<long long> webauthn_fuzz_peak{0};

void webauthn_fuzz_on_malloc(const volatile void *, std::size_t size) {
  if (!webauthn_fuzz_counting.load(std::memory_order_relaxed)) return;
  long long live = webauthn_fuzz_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = webauthn_fuzz_peak.load();
  while (live > peak && !webauthn_fuzz_peak.compare_exchange_weak(peak, live)) {
  }
}

void webauthn_fuzz_on_free(const volatile void *p) {
  if (!webauthn_fuzz_counting.load(std::memory_order_relaxed) || p == nullptr) return;
  webauthn_fuzz_live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
}

const bool webauthn_fuzz_hooked =
    __sanitizer_install_malloc_and_free_hooks(webauthn_fuzz_on_malloc, webauthn_fuzz_on_free) != 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace webauthn = zul::features::webauthn;
  if (size == 0) return 0;
  const std::int32_t type = data[0] % 3;  // 2 is refused
  std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  webauthn_fuzz_live = 0;
  webauthn_fuzz_peak = 0;
  webauthn_fuzz_counting = true;
  {
    auto prepared = webauthn::prepare_request(text, type, "fuzz");
    if (prepared) {
      int kind = static_cast<int>(prepared.value().kind());
      if (type == 2) std::abort();
      if (type == 0 && kind != 0 && kind != 2 && kind != 4) std::abort();
      if (type == 1 && kind != 1 && kind != 3 && kind != 4) std::abort();
    } else {
      auto response = nlohmann::json::parse(prepared.error(), nullptr, false);
      if (!response.is_object() || !response.contains("operation") || !response.contains("requestId") ||
          !response["response"].contains("error"))
        std::abort();
    }
  }
  webauthn_fuzz_counting = false;
  if (webauthn_fuzz_hooked) {
    if (webauthn_fuzz_live > 0) std::abort();
    if (webauthn_fuzz_peak > static_cast<long long>(64 * size + 256 * 1024)) std::abort();
  }
  namespace tree = webauthn::messages_impl;
  if (auto ours = tree::webauthn_read_tree(text)) {
    auto sax = tree::webauthn_parse_tree_by_sax(text);
    if (!sax || !tree::webauthn_same_tree(ours->root(), sax.value().root())) std::abort();
  }
  return 0;
}
