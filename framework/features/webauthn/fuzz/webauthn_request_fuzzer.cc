// libFuzzer target: one WebAuthn request text, with the message type in the
// first byte, through the checks the request processing makes before any
// key work (validation, the text reader, the kind against the type).
//
// Properties: every input ends in a request or in an error response that is
// JSON with the three envelope members; a request read from the text is of a
// kind its message type admits; nothing stays allocated afterwards, and the
// peak stays within 64 times the text's size plus 256 KiB.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/webauthn_responses.h"

namespace {

std::atomic<bool> webauthn_fuzz_counting{false};
std::atomic<std::size_t> webauthn_fuzz_live{0};
std::atomic<std::size_t> webauthn_fuzz_peak{0};

// Each block carries its size in front of it, aligned for any type.
constexpr std::size_t kWebauthnFuzzHeader = alignof(std::max_align_t);

void *webauthn_fuzz_alloc(std::size_t n) {
  auto *p = static_cast<unsigned char *>(std::malloc(n + kWebauthnFuzzHeader));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t *>(p) = n;
  if (webauthn_fuzz_counting.load(std::memory_order_relaxed)) {
    std::size_t live = webauthn_fuzz_live.fetch_add(n) + n;
    std::size_t peak = webauthn_fuzz_peak.load();
    while (live > peak && !webauthn_fuzz_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return p + kWebauthnFuzzHeader;
}

void webauthn_fuzz_free(void *q) noexcept {
  if (q == nullptr) return;
  auto *p = static_cast<unsigned char *>(q) - kWebauthnFuzzHeader;
  std::size_t n = *reinterpret_cast<std::size_t *>(p);
  if (webauthn_fuzz_counting.load(std::memory_order_relaxed)) webauthn_fuzz_live.fetch_sub(n);
  std::free(p);
}

}  // namespace

void *operator new(std::size_t n) { return webauthn_fuzz_alloc(n); }
void *operator new[](std::size_t n) { return webauthn_fuzz_alloc(n); }
void operator delete(void *p) noexcept { webauthn_fuzz_free(p); }
void operator delete[](void *p) noexcept { webauthn_fuzz_free(p); }
void operator delete(void *p, std::size_t) noexcept { webauthn_fuzz_free(p); }
void operator delete[](void *p, std::size_t) noexcept { webauthn_fuzz_free(p); }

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
  if (webauthn_fuzz_live != 0) std::abort();
  if (webauthn_fuzz_peak > 64 * size + 256 * 1024) std::abort();
  return 0;
}
