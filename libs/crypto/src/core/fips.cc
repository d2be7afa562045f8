// Validated-mode queries, the service indicator and the self-test failure
// report. This build is never in validated mode, and the answers are fixed.
#include <stdio.h>

#include <atomic>

#include <quzlc/crypto.h>

#include "core/fips_seam.h"

namespace {

std::atomic<quzlc::EntropyKindProvider> g_entropy_kind_provider{nullptr};

}  // namespace

namespace quzlc {

void set_entropy_kind_provider(EntropyKindProvider provider) {
  g_entropy_kind_provider.store(provider);
}

}  // namespace quzlc

extern "C" {

int FIPS_mode(void) { return 0; }
int is_fips_build(void) { return 0; }
int FIPS_mode_set(int on) { return on == 0; }
uint32_t FIPS_version(void) { return 0; }
const char *FIPS_module_name(void) { return "QUZ-LC"; }

int FIPS_is_entropy_cpu_jitter(void) {
  const quzlc::EntropyKindProvider provider = g_entropy_kind_provider.load();
  const int kind = provider != nullptr ? provider() : quzlc::kEntropySourceJitter;
  return kind != quzlc::kEntropySourceWithoutJitter;
}

uint64_t FIPS_service_indicator_before_call(void) { return 0; }
uint64_t FIPS_service_indicator_after_call(void) { return 1; }

void QUZ_LC_FIPS_failure(const char *message) {
  fprintf(stderr, "QUZ-LC FIPS failure caused by:\n%s\n", message);
  fflush(stderr);
}

}  // extern "C"
