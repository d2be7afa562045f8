// libFuzzer target: the bytes a security key returns as CBOR (attestation
// statement, authenticator data), through the reader, the writer and the
// attestation object.
//
// Properties: an item read and written again reads back to the same
// writing (the writer's shortest form is stable); the attestation object
// of an accepted statement reads back as a map of 2 or 3 entries; nothing
// the input's run allocates stays allocated afterwards, and the peak stays
// within what the run holds at most for items that are there (see
// cbor_fuzz_budget).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void *p);

#include <quzlc/err.h>

#include "protocol/webauthn_cbor.h"
#include "protocol/webauthn_encoding.h"

namespace {

// Only the fuzzing thread's allocations are counted: the hooks run on every
// thread, and another thread's allocations (libFuzzer's own) would neither
// be the code's nor be freed inside the count.
thread_local bool cbor_fuzz_counting = false;
std::atomic<long long> cbor_fuzz_live{0};
std::atomic<long long> cbor_fuzz_peak{0};

void cbor_fuzz_on_malloc(const volatile void *, std::size_t size) {
  if (!cbor_fuzz_counting) return;
  long long live = cbor_fuzz_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = cbor_fuzz_peak.load();
  while (live > peak && !cbor_fuzz_peak.compare_exchange_weak(peak, live)) {
  }
}

void cbor_fuzz_on_free(const volatile void *p) {
  if (!cbor_fuzz_counting || p == nullptr) return;
  cbor_fuzz_live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
}

const bool cbor_fuzz_hooked = __sanitizer_install_malloc_and_free_hooks(cbor_fuzz_on_malloc, cbor_fuzz_on_free) != 0;

// The most a run may hold at once. A read item is at most one Item per
// input byte (its strings' bytes included), and a run holds up to three
// such trees at once: the input's, kept to the end, with the statement's
// and the authenticator data's inside the attestation object (the same
// bytes read twice), or with the object's read-back (up to twice the
// input's items); beside them writings of up to twice the input's size, in
// vectors grown by doubling; and 256 KiB for the rest (error texts, the
// crypto library's). What this bounds is a claim reserved for before it is
// met: every nesting level reserving for the bytes left would hold about
// 16 Items per input byte.
long long cbor_fuzz_budget(std::size_t size) {
  namespace cbor = zul::features::webauthn::cbor;
  const auto n = static_cast<long long>(size);
  return 3 * static_cast<long long>(sizeof(cbor::Item)) * n + 8 * n + 256 * 1024;
}

void cbor_fuzz_run(std::span<const std::uint8_t> in, const char *format) {
  namespace webauthn = zul::features::webauthn;
  namespace cbor = zul::features::webauthn::cbor;
  auto item = cbor::decode(in);
  if (item) {
    std::vector<std::uint8_t> once;
    cbor::encode(item.value(), once);
    auto again = cbor::decode(once);
    if (!again) std::abort();
    std::vector<std::uint8_t> twice;
    cbor::encode(again.value(), twice);
    if (once != twice) std::abort();
  }
  // The same bytes as statement and as authenticator data.
  auto object = webauthn::attestation_object(in, in, format);
  if (object) {
    // The object holds the statement one level down: a statement nested to
    // the reader's limit makes an object one level past it, which the
    // reader refuses for its depth alone.
    auto read = cbor::decode(object.value());
    if (!read && read.error().find("nesting") != std::string::npos) return;
    if (!read || read.value().kind != cbor::Kind::Map) std::abort();
    const std::size_t entries = read.value().items.size() / 2;
    if (entries != 2 && entries != 3) std::abort();
  }
  (void)webauthn::unwrap_auth_data(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  static const char *const formats[] = {"packed", "none", "fido-u2f", "tpm", "apple"};
  const char *format = formats[data[0] % 5];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  // Once uncounted first: what the code keeps for the whole process once
  // it has run (the crypto library's per-thread error queue, which a
  // failed DER write fills) is made then, and the queue is emptied before
  // and inside the count, so that only what this input makes is counted.
  cbor_fuzz_run(in, format);
  ERR_clear_error();
  cbor_fuzz_live = 0;
  cbor_fuzz_peak = 0;
  cbor_fuzz_counting = true;
  cbor_fuzz_run(in, format);
  ERR_clear_error();
  cbor_fuzz_counting = false;
  if (cbor_fuzz_hooked) {
    if (cbor_fuzz_live.load() != 0) std::abort();
    if (cbor_fuzz_peak.load() > cbor_fuzz_budget(size)) std::abort();
  }
  return 0;
}
