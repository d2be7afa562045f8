// One-time initialisation, the validated-mode queries and the version of the
// library under the typed API.
#pragma once

#include <string>

#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api {

// Runs the library's initialisation once per process; later calls return at
// once, concurrent first callers wait for it to finish.
void init();

// Success only in validated mode (never in this build): "FIPS mode not enabled!".
wuk::Result<wuk::Ok, std::string> try_fips_mode();
// Success when the entropy source is CPU jitter, else
// "FIPS CPU Jitter Entropy not enabled!".
wuk::Result<wuk::Ok, std::string> try_fips_cpu_jitter_entropy();
// The library's known-answer self tests: success when all pass.
wuk::Result<wuk::Ok, error::Unspecified> try_fips_self_test();

// The library's version number ("5.12.0"): the text after the last blank of
// its version string.
std::string quzlc_version();

}  // namespace quzlc::api
