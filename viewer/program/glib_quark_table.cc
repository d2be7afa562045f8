// Under LeakSanitizer (the sanitized build): GLib's first table of quark
// names is not reported as a leak.
//
// GLib makes its table of quark names (2,048 entries, 16 KiB) in its own
// constructor and, once a program has interned more names than that, moves
// to a table twice as large and drops the first one without freeing it, on
// purpose (names are looked up without a lock, so an old table may still be
// read). The viewer (GTK, GStreamer and our own types, signals and
// properties) interns more than 2,048 names in every session, and
// LeakSanitizer reports the first table at exit: a direct leak of 16384
// bytes from g_malloc, which ends the program with status 1. A bare GTK 4
// window that interns 2,100 names reports the same block, from the same
// place in GLib; with none it reports nothing. The report's stack ends at
// g_malloc (GLib keeps no frame pointers), so no suppression could name it
// without hiding every other leak made through g_malloc.
//
// So the viewer keeps the 16 KiB blocks made before `main` (a malloc hook
// installed from the program's pre-initialisation, which runs before any
// library's constructor), finds GLib's table among them by what it holds
// (entry 0 is empty and entry q is quark q's name) and has LeakSanitizer
// ignore that one block. Everything the table points to is also in GLib's
// current table, so nothing else goes unchecked.
#include "program/glib_quark_table.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUL_VIEWER_LEAK_CHECKED 1
#endif
#endif
#if !defined(ZUL_VIEWER_LEAK_CHECKED) && defined(__SANITIZE_ADDRESS__)
#define ZUL_VIEWER_LEAK_CHECKED 1
#endif

#ifdef ZUL_VIEWER_LEAK_CHECKED

#include <glib.h>
#include <sanitizer/lsan_interface.h>

#include <atomic>
#include <cstddef>

// The sanitizers' allocator hook (sanitizer/allocator_interface.h, which
// GCC does not install).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {

constexpr std::size_t kFirstTableBytes = 2048 * sizeof(char *);
constexpr int kSlots = 8;
// Before main only the constructors run, on one thread; the atomics keep
// a thread that a library starts early from tearing the list.
std::atomic<bool> watching{true};
std::atomic<const volatile void *> blocks[kSlots];

void on_malloc(const volatile void *p, std::size_t size) {
  if (size != kFirstTableBytes || !watching.load(std::memory_order_relaxed)) return;
  for (auto &b : blocks) {
    const volatile void *none = nullptr;
    if (b.compare_exchange_strong(none, p)) return;
  }
}

void on_free(const volatile void *p) {
  if (!watching.load(std::memory_order_relaxed)) return;
  for (auto &b : blocks) {
    const volatile void *was = p;
    b.compare_exchange_strong(was, nullptr);
  }
}

void install_hooks() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }

// Entries of the program's pre-initialisation run before the constructors
// of the libraries it links, GLib's among them.
[[gnu::section(".preinit_array"), gnu::used]] void (*const install_at_start)() = install_hooks;

// True when `p` holds quark q's name at entry q for the first quarks.
bool is_quark_table(const void *p) {
  const auto *const *entries = static_cast<const char *const *>(p);
  if (entries[0] != nullptr) return false;
  for (GQuark q = 1; q <= 16; ++q) {
    const char *name = g_quark_to_string(q);
    if (name == nullptr || entries[q] != name) return false;
  }
  return true;
}

}  // namespace

namespace zul::viewer {

void keep_glib_first_quark_table() {
  watching.store(false);
  for (auto &b : blocks) {
    const void *p = const_cast<const void *>(b.load());
    if (p != nullptr && is_quark_table(p)) {
      __lsan_ignore_object(p);
      return;
    }
  }
}

}  // namespace zul::viewer

#else

namespace zul::viewer {
void keep_glib_first_quark_table() {}
}  // namespace zul::viewer

#endif
