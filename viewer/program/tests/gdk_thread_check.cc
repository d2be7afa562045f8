// Loaded into the real zulviewer with LD_PRELOAD: GDK's GL context calls
// made by the program (its framework's render system among them) are
// checked for the thread they come from, then handed to GTK unchanged.
// GDK has no locks: a call from a thread other than the one running GTK
// races the main thread's own use of the display and corrupts the heap
// now and then, which no single run shows. Checked here, every run shows
// it.
//
// A call is in order on the process's main thread, or on a thread that
// holds GLib's default main context (GTK's loop cannot run meanwhile).
// Each call out of order appends a line to the file ZUL_GDK_THREAD_LOG
// names, "off-main <function> thread <id> (<name>)"; the first call in order
// of each function appends "main <function>", which shows the check was
// loaded and saw the calls.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using gboolean = int;
using ContextIsOwner = gboolean (*)(void *);
using DefaultContext = void *(*)();

// The thread's name from /proc, "?" when unreadable.
void thread_name(char *out, std::size_t size) {
  std::snprintf(out, size, "?");
  const int fd = ::open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = ::read(fd, out, size - 1);
  ::close(fd);
  if (n <= 0) return;
  out[n] = '\0';
  if (char *newline = std::strchr(out, '\n')) *newline = '\0';
}

void note(const char *line) {
  const char *path = std::getenv("ZUL_GDK_THREAD_LOG");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line, std::strlen(line));
  ::close(fd);
}

bool in_order() {
  if (::syscall(SYS_gettid) == ::getpid()) return true;
  static auto *is_owner = reinterpret_cast<ContextIsOwner>(dlsym(RTLD_DEFAULT, "g_main_context_is_owner"));
  static auto *default_context = reinterpret_cast<DefaultContext>(dlsym(RTLD_DEFAULT, "g_main_context_default"));
  return is_owner != nullptr && default_context != nullptr && is_owner(default_context()) != 0;
}

void check(const char *function, std::atomic<bool> &seen) {
  char line[256];
  if (in_order()) {
    if (seen.exchange(true)) return;
    std::snprintf(line, sizeof line, "main %s\n", function);
  } else {
    char name[64];
    thread_name(name, sizeof name);
    std::snprintf(line, sizeof line, "off-main %s thread %ld (%s)\n", function, static_cast<long>(::syscall(SYS_gettid)),
                  name);
  }
  note(line);
}

template <class F>
F next(const char *function) {
  void *found = dlsym(RTLD_NEXT, function);
  if (found == nullptr) {
    std::fprintf(stderr, "gdk_thread_check: %s not found\n", function);
    std::abort();
  }
  return reinterpret_cast<F>(found);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void *gdk_display_create_gl_context(void *display, void **error) {
  static std::atomic<bool> seen{false};
  check(__func__, seen);
  static auto *real = next<void *(*)(void *, void **)>(__func__);
  return real(display, error);
}

__attribute__((visibility("default"))) gboolean gdk_gl_context_realize(void *context, void **error) {
  static std::atomic<bool> seen{false};
  check(__func__, seen);
  static auto *real = next<gboolean (*)(void *, void **)>(__func__);
  return real(context, error);
}

__attribute__((visibility("default"))) void gdk_gl_context_make_current(void *context) {
  static std::atomic<bool> seen{false};
  check(__func__, seen);
  static auto *real = next<void (*)(void *)>(__func__);
  real(context);
}

}  // extern "C"
