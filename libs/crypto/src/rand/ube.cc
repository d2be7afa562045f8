// Fork and VM-generation detection: one process-wide generation number that
// grows whenever a fork (or, where the platform reports it, a VM clone) has
// been seen since the last query.
//
// Forks are seen through a page marked MADV_WIPEONFORK: the kernel hands the
// child a zero-filled copy, so a zero flag byte means "this process is a fork
// child that has not looked yet". Checking costs one load; a process that
// never forks never sees the flag change and never reseeds because of it.
#include <quzlc/err.h>
#include <quzlc/rand.h>
#include <quzlc/thread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {

// ---- fork generation ----

struct ForkPage {
  std::atomic<uint8_t> present;  // 1 in the process that set it up, 0 after fork
};

CRYPTO_once_t g_fork_once = CRYPTO_ONCE_INIT;
ForkPage *g_fork_page = nullptr;
CRYPTO_STATIC_MUTEX g_fork_lock = CRYPTO_STATIC_MUTEX_INIT;
// Written under g_fork_lock, read without it; 0 = unavailable.
std::atomic<uint64_t> g_fork_generation{0};
std::atomic<bool> g_ignore_wipeonfork{false};

void fork_detect_init() {
  if (g_ignore_wipeonfork.load()) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  void *addr = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (addr == MAP_FAILED) return;
#ifdef MADV_WIPEONFORK
  if (madvise(addr, static_cast<size_t>(page), MADV_WIPEONFORK) != 0) {
    munmap(addr, static_cast<size_t>(page));
    return;
  }
#else
  munmap(addr, static_cast<size_t>(page));
  return;
#endif
  g_fork_page = static_cast<ForkPage *>(addr);
  g_fork_page->present.store(1, std::memory_order_relaxed);
  g_fork_generation.store(1);
}

// ---- the generation number ----

struct UbeGlobalState {
  uint64_t generation_number;
  uint64_t fork_generation;
  uint32_t vm_generation;
};

CRYPTO_STATIC_MUTEX g_ube_lock = CRYPTO_STATIC_MUTEX_INIT;
UbeGlobalState g_ube_state;
std::atomic<bool> g_ube_detection_unavailable{false};
CRYPTO_once_t g_ube_state_initialize_once = CRYPTO_ONCE_INIT;

CRYPTO_STATIC_MUTEX g_ube_testing_lock = CRYPTO_STATIC_MUTEX_INIT;
std::atomic<bool> g_allow_mocked_detection{false};  // written under g_ube_testing_lock
uint64_t g_override_fork_generation = 0;
uint32_t g_override_vm_generation = 0;

bool read_sources(uint64_t *fork_gen, uint32_t *vm_gen) {
  if (g_allow_mocked_detection.load(std::memory_order_acquire)) {
    CRYPTO_STATIC_MUTEX_lock_read(&g_ube_testing_lock);
    const bool mocked = g_allow_mocked_detection.load();
    *fork_gen = g_override_fork_generation;
    *vm_gen = g_override_vm_generation;
    CRYPTO_STATIC_MUTEX_unlock_read(&g_ube_testing_lock);
    if (mocked) return true;
  }
  *fork_gen = CRYPTO_get_fork_ube_generation();
  if (*fork_gen == 0) return false;
  return CRYPTO_get_vm_ube_generation(vm_gen) != 0;
}

void ube_state_initialize() {
  g_ube_state.generation_number = 0;
  if (!read_sources(&g_ube_state.fork_generation, &g_ube_state.vm_generation)) {
    g_ube_detection_unavailable.store(true);
  }
}

bool mocking_enabled() { return g_allow_mocked_detection.load(std::memory_order_acquire); }

}  // namespace

uint64_t CRYPTO_get_fork_ube_generation(void) {
  CRYPTO_once(&g_fork_once, fork_detect_init);
  ForkPage *page = g_fork_page;
  if (page == nullptr) return 0;
  // Fast path: the flag survives, so this process has not forked since the
  // generation was last raised.
  if (page->present.load(std::memory_order_acquire) != 0) {
    return g_fork_generation.load(std::memory_order_acquire);
  }
  CRYPTO_STATIC_MUTEX_lock_write(&g_fork_lock);
  if (page->present.load(std::memory_order_relaxed) == 0) {
    uint64_t next = g_fork_generation.load() + 1;
    if (next == 0) next = 1;  // 0 means unavailable
    g_fork_generation.store(next, std::memory_order_release);
    page->present.store(1, std::memory_order_release);
  }
  const uint64_t gen = g_fork_generation.load();
  CRYPTO_STATIC_MUTEX_unlock_write(&g_fork_lock);
  return gen;
}

// No VM-generation device is read on this platform: the generation is always
// 0 and VM snapshot detection is reported as unsupported.
int CRYPTO_get_vm_ube_generation(uint32_t *current_generation) {
  *current_generation = 0;
  return 1;
}
int CRYPTO_get_vm_ube_supported(void) { return 0; }
int CRYPTO_get_vm_ube_active(void) { return 0; }
const char *CRYPTO_get_sysgenid_path(void) { return "/dev/sysgenid"; }

// Makes fork detection unavailable when called before its first use.
void CRYPTO_fork_detect_ignore_wipeonfork_FOR_TESTING(void) { g_ignore_wipeonfork.store(true); }
void CRYPTO_fork_detect_ignore_inheritzero_FOR_TESTING(void) {}

int CRYPTO_get_ube_generation_number(uint64_t *current_generation_number) {
  if (current_generation_number == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  CRYPTO_once(&g_ube_state_initialize_once, ube_state_initialize);
  if (g_ube_detection_unavailable.load(std::memory_order_relaxed) && !mocking_enabled()) return 0;
  uint64_t fork_gen = 0;
  uint32_t vm_gen = 0;
  if (!read_sources(&fork_gen, &vm_gen)) {
    g_ube_detection_unavailable.store(true);
    return 0;
  }
  CRYPTO_STATIC_MUTEX_lock_read(&g_ube_lock);
  if (fork_gen == g_ube_state.fork_generation && vm_gen == g_ube_state.vm_generation) {
    *current_generation_number = g_ube_state.generation_number;
    CRYPTO_STATIC_MUTEX_unlock_read(&g_ube_lock);
    return 1;
  }
  CRYPTO_STATIC_MUTEX_unlock_read(&g_ube_lock);

  CRYPTO_STATIC_MUTEX_lock_write(&g_ube_lock);
  // Read again under the write lock so that one event raises the number once.
  if (!read_sources(&fork_gen, &vm_gen)) {
    g_ube_detection_unavailable.store(true);
    CRYPTO_STATIC_MUTEX_unlock_write(&g_ube_lock);
    return 0;
  }
  if (fork_gen != g_ube_state.fork_generation || vm_gen != g_ube_state.vm_generation) {
    g_ube_state.generation_number++;
    g_ube_state.fork_generation = fork_gen;
    g_ube_state.vm_generation = vm_gen;
  }
  *current_generation_number = g_ube_state.generation_number;
  CRYPTO_STATIC_MUTEX_unlock_write(&g_ube_lock);
  return 1;
}

void allow_mocked_ube_detection_FOR_TESTING(void) {
  CRYPTO_STATIC_MUTEX_lock_write(&g_ube_testing_lock);
  g_allow_mocked_detection = true;
  CRYPTO_STATIC_MUTEX_unlock_write(&g_ube_testing_lock);
}

void disable_mocked_ube_detection_FOR_TESTING(void) {
  CRYPTO_STATIC_MUTEX_lock_write(&g_ube_testing_lock);
  g_allow_mocked_detection = false;
  g_override_fork_generation = 0;
  g_override_vm_generation = 0;
  CRYPTO_STATIC_MUTEX_unlock_write(&g_ube_testing_lock);
}

void set_fork_ube_generation_number_FOR_TESTING(uint64_t fork_gn) {
  CRYPTO_STATIC_MUTEX_lock_write(&g_ube_testing_lock);
  g_override_fork_generation = fork_gn;
  CRYPTO_STATIC_MUTEX_unlock_write(&g_ube_testing_lock);
}

void set_vm_ube_generation_number_FOR_TESTING(uint32_t vm_gn) {
  CRYPTO_STATIC_MUTEX_lock_write(&g_ube_testing_lock);
  g_override_vm_generation = vm_gn;
  CRYPTO_STATIC_MUTEX_unlock_write(&g_ube_testing_lock);
}
