// The three calls the seed generator makes of a CPU-jitter entropy collector.
// This platform has no such library packaged; the layer in jitterentropy.cc
// keeps the calls and draws from the kernel's random source instead.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <quzlc/base.h>

extern "C" {
struct rand_data;

#define JENT_FORCE_FIPS (1u << 5)

// A collector, or null. The oversampling rate and the flags are accepted for
// the callers' sake; the kernel source needs neither.
struct rand_data *jent_entropy_collector_alloc(unsigned int osr, unsigned int flags);
// Fills data with len bytes; returns len, or a negative value on failure.
ssize_t jent_read_entropy(struct rand_data *collector, char *data, size_t len);
void jent_entropy_collector_free(struct rand_data *collector);
}

namespace quzlc::rand {
// Test hook: the next n reads of every collector fail (0 restores).
void jent_fail_next_reads_for_testing(int n);
}
