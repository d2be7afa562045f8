#include "ivo/reader.hpp"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/core.h>

#include "ivo/label.h"
#include "ivo/log.hpp"
#include "wuk/runtime/runtime.h"

namespace ivo {

int FileDescriptor::close() {
  int fd = fd_.exchange(-1);
  if (fd < 0) return 0;
  return ::close(fd);
}

int Pipe::open() {
  if (isOpen()) return EALREADY;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_.store(fds[0]);
  write_.store(fds[1]);
  return 0;
}

void Pipe::close(int which) {
  if (which & kRead) {
    int fd = read_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  if (which & kWrite) {
    int fd = write_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

int setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

namespace {
std::atomic<unsigned> g_reader_counter{0};
std::atomic<std::chrono::milliseconds::rep> g_stop_timeout_ms{60'000};
// The shared state of the reader whose body runs on this thread.
thread_local const void *t_reader_current = nullptr;

std::string reader_cut(std::string label) {
  if (label.size() > 63) label.resize(63);
  return label;
}

double reader_now() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}
}  // namespace

// What the body's task shares with the reader: whether it ended.
struct Reader::Run {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// What the job touches besides its run: held by the job too, so that a
// reader destroyed after stop() gave up waiting leaves it in place until the
// job ends (the descriptors close then, not under a running select).
struct Reader::Shared {
  std::mutex mutex;  // guards the stop pipe's write end
  Pipe start;
  Pipe stop;
};

void Reader::resetCounterForTests() { g_reader_counter.store(0); }

void Reader::setStopTimeoutForTests(std::chrono::milliseconds timeout) { g_stop_timeout_ms.store(timeout.count()); }

Reader::Reader() : shared_(std::make_shared<Shared>()) {
  unsigned before = g_reader_counter.load();
  unsigned n = ++g_reader_counter;
  label_ = reader_cut(before == 0 ? fmt::format("{}control-{}", IVOUSBD_QUEUE_PREFIX, n)
                                  : fmt::format("{}reader-{}", IVOUSBD_QUEUE_PREFIX, n));
}

Reader::Reader(char role, unsigned id) : shared_(std::make_shared<Shared>()) {
  std::string name;
  if (g_reader_counter.load() == 0) {
    name = "control";
  } else if (role == 's') {
    name = "srv-net";
  } else if (role == 'c') {
    name = "clt-net";
  } else if (role == 'd') {
    name = "scan";
  } else {
    label_ = reader_cut(fmt::format("{}reader-{}", IVOUSBD_QUEUE_PREFIX, ++g_reader_counter));
    return;
  }
  label_ = reader_cut(id != 0 ? fmt::format("{}{}-{:x}", IVOUSBD_QUEUE_PREFIX, name, id)
                              : fmt::format("{}{}-{}", IVOUSBD_QUEUE_PREFIX, name, ++g_reader_counter));
}

Reader::~Reader() {
  try {
    stop();
  } catch (...) {
  }
  // A job still running holds the pipes; they close when it ends.
  shared_.reset();
}

int Reader::start(std::function<void()> body) {
  stop();
  Shared &sh = *shared_;
  if (sh.start.isOpen()) sh.start.close(Pipe::kBoth);
  if (int e = sh.start.open(); e != 0) {
    log::message(log::kError, "startSignalPip.open(): {}", std::strerror(e));
    return e;
  }
  if (int e = sh.stop.open(); e != 0) {
    log::message(log::kError, "stopSignalPipe.open(): {}", std::strerror(e));
    return e;
  }
  auto run = std::make_shared<Run>();
  run_ = run;
  std::string label = label_;
  wuk::rt::runtime()
      .spawn_blocking([shared = shared_, run, label, body = std::move(body)]() mutable {
        t_reader_current = shared.get();
        log::setCurrentQueueLabel(label);
        char zero = 0;
        if (::write(shared->start.writeEnd(), &zero, 1) < 0) { /* the starter sees end of file */ }
        shared->start.close(Pipe::kWrite);
        bool threw = false;
        try {
          body();
        } catch (const std::exception &e) {
          log::message(log::kError, "Exception caught: {}", e.what());
          threw = true;
        } catch (...) {
          log::message(log::kError, "Unknown exception caught");
          threw = true;
        }
        if (!threw) {
          int wait_fd = -1;
          {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->stop.writeEnd() >= 0) wait_fd = shared->stop.readEnd();
          }
          if (wait_fd >= 0) {
            // Nobody asked the reader to stop: stay busy until someone does.
            for (;;) {
              fd_set set;
              FD_ZERO(&set);
              FD_SET(wait_fd, &set);
              int r = select(wait_fd + 1, &set, nullptr, nullptr, nullptr);
              if (r > 0 || (r < 0 && errno != EINTR)) break;
            }
          }
          shared->stop.close(Pipe::kRead);
        }
        body = nullptr;
        t_reader_current = nullptr;
        log::setCurrentQueueLabel({});
        std::lock_guard<std::mutex> lock(run->mutex);
        run->done = true;
        run->cv.notify_all();
      })
      .detach();
  char byte;
  while (::read(sh.start.readEnd(), &byte, 1) < 0 && errno == EINTR) {
  }
  sh.start.close(Pipe::kRead);
  return 0;
}

void Reader::stop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->stop.writeEnd() < 0) return;
    shared_->stop.close(Pipe::kWrite);
  }
  if (t_reader_current == shared_.get()) return;
  std::shared_ptr<Run> run = run_;
  if (!run) return;
  std::unique_lock<std::mutex> lock(run->mutex);
  if (!run->cv.wait_for(lock, std::chrono::milliseconds(g_stop_timeout_ms.load()), [&] { return run->done; }))
    log::message(log::kWarning, "Reader:Timeout: {}", label_);
}

bool Reader::isRunning() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->stop.writeEnd() >= 0;
}

int Reader::waitForData(const Watches &watches, KeepRunning keepRunning, Timer timer, double interval) {
  if (watches.size() > 1023) return E2BIG;
  if (watches.empty() && !keepRunning && interval <= 0) return ENOENT;
  if (!keepRunning) keepRunning = [] { return true; };
  double last_tick = reader_now();
  for (;;) {
    if (!keepRunning()) return 0;
    double now = reader_now();
    if (interval > 0 && now > last_tick + interval) {
      double due = last_tick + interval;
      last_tick = now;
      if (!timer) return ETIME;
      timer(now, due);
    }
    fd_set set, wset;
    FD_ZERO(&set);
    FD_ZERO(&wset);
    bool any_write = false;
    int stop_fd = shared_->stop.readEnd();
    int highest = -1;
    if (stop_fd >= 0 && stop_fd < FD_SETSIZE) {
      FD_SET(stop_fd, &set);
      highest = stop_fd;
    }
    for (const Watch &w : watches) {
      if (w.fd < 0) continue;
      if (w.fd < FD_SETSIZE) {
        FD_SET(w.fd, w.write ? &wset : &set);
        any_write = any_write || w.write;
      }
      if (w.fd > highest) highest = w.fd;
    }
    struct timeval tv {};
    struct timeval *timeout = nullptr;
    if (interval > 0) {
      tv.tv_sec = static_cast<time_t>(interval);
      tv.tv_usec = static_cast<suseconds_t>((interval - static_cast<double>(tv.tv_sec)) * 1e6);
      timeout = &tv;
    }
    int r = select(highest + 1, &set, any_write ? &wset : nullptr, nullptr, timeout);
    if (r == 0) continue;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (stop_fd >= 0 && stop_fd < FD_SETSIZE && FD_ISSET(stop_fd, &set)) return ECANCELED;
    if (watches.empty()) return ENODATA;
    bool any = false;
    for (const Watch &w : watches) {
      if (w.fd < 0 || w.fd >= FD_SETSIZE || !FD_ISSET(w.fd, w.write ? &wset : &set)) continue;
      any = true;
      if (w.handler) {
        int result = w.handler();
        if (result != 0) return result;
      }
      break;
    }
    if (!any) return ENODATA;
  }
}

}  // namespace ivo
