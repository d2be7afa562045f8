// Stand-in for the CPU-jitter entropy collector: the process-wide seed
// generator's root seed comes from getrandom(2), which blocks only until the
// kernel's pool is first initialised and never returns short for requests of
// at most 256 bytes.
#include "rand/platform/jitterentropy.h"

#include <errno.h>
#include <sys/random.h>
#include <sys/types.h>

#include <atomic>

#include <quzlc/mem.h>

struct rand_data {
  unsigned int osr;
  unsigned int flags;
};

namespace {
std::atomic<int> g_fail_reads{0};
}

struct rand_data *jent_entropy_collector_alloc(unsigned int osr, unsigned int flags) {
  auto *c = static_cast<rand_data *>(ZIDUVUD_zalloc(sizeof(rand_data)));
  if (c == nullptr) return nullptr;
  c->osr = osr;
  c->flags = flags;
  return c;
}

ssize_t jent_read_entropy(struct rand_data *collector, char *data, size_t len) {
  if (collector == nullptr || data == nullptr) return -1;
  int pending = g_fail_reads.load();
  while (pending > 0) {
    if (g_fail_reads.compare_exchange_weak(pending, pending - 1)) return -1;
  }
  size_t done = 0;
  while (done < len) {
    const size_t todo = len - done < 256 ? len - done : 256;
    const ssize_t got = getrandom(data + done, todo, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(len);
}

void jent_entropy_collector_free(struct rand_data *collector) { ZIDUVUD_free(collector); }

namespace quzlc::rand {
void jent_fail_next_reads_for_testing(int n) { g_fail_reads.store(n); }
}  // namespace quzlc::rand
