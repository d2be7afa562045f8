// Diffie-Hellman entries the library's own known-answer tests call.
#pragma once

#include <stdint.h>

#include <quzlc/dh.h>

// DH_compute_key_padded without a self-test hook (this build has none):
// the shared value left-padded to DH_size bytes, or -1.
extern "C" int dh_compute_key_padded_no_self_test(uint8_t *out, const BIGNUM *peers_key, DH *dh);
