/*
 * Starts the crypto library once per process and reports on its state. Each query calls init
 * itself, so callers need no set-up order. The FIPS queries turn the library's flag or self-test
 * result into a Result, and quzlc_version extracts the version from its text.
 */
#include "quzlc/api/init.h"

#include <mutex>
#include <string_view>

#include <quzlc/crypto.h>
#include <quzlc/self_test.h>

#include "wuk/runtime/panic.h"

namespace quzlc::api {

namespace {

// The once-guard of the initialisation.
std::once_flag g_init_start;

bool init_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte's high bits; 0 marks a stray continuation or invalid
    // byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the lead byte's payload. For C3 A9, n is 2, C3 & 1f is 3, and adding the low
    // six bits of A9 gives U+00E9.
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

void init() {
  std::call_once(g_init_start, [] { CRYPTO_library_init(); });
}

wuk::Result<wuk::Ok, std::string> try_fips_mode() {
  init();
  if (FIPS_mode() == 1) return wuk::ok;
  return wuk::err(std::string("FIPS mode not enabled!"));
}

wuk::Result<wuk::Ok, std::string> try_fips_cpu_jitter_entropy() {
  init();
  if (FIPS_is_entropy_cpu_jitter() == 1) return wuk::ok;
  return wuk::err(std::string("FIPS CPU Jitter Entropy not enabled!"));
}

wuk::Result<wuk::Ok, error::Unspecified> try_fips_self_test() {
  init();
  if (QUZLC_self_test() == 1) return wuk::ok;
  return wuk::err(error::Unspecified{});
}

std::string quzlc_version() {
  init();
  const char *text = ZiduVUD_version(ZIDUVUD_VERSION);
  // A string_view must not be built from a null pointer.
  const std::string_view s = text != nullptr ? text : "";
  if (!init_valid_utf8(s)) wuk::panic("QUZ-LC version string is not valid UTF-8");
  // Keeps only the last word, so "Name 1.2" gives "1.2"; text without a space is returned whole.
  const size_t blank = s.rfind(' ');
  return std::string(blank == std::string_view::npos ? s : s.substr(blank + 1));
}

}  // namespace quzlc::api
