// Descriptor holders that close once (FileDescriptor, Pipe), and Reader: one
// body function run on the runtime's blocking pool, started and stopped
// through two signal pipes, with a select loop over watched descriptors
// (waitForData). The control socket server runs its accept-and-read loop on
// a Reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ivo {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_.load(); }
  void reset(int fd) {
    close();
    fd_.store(fd);
  }
  // Takes the descriptor out (atomically) and closes it: 0 when it was
  // closed already, else close()'s result.
  int close();

 private:
  std::atomic<int> fd_{-1};
};

class Pipe {
 public:
  enum : int { kRead = 1, kWrite = 2, kBoth = 3 };
  Pipe() = default;
  ~Pipe() { close(kBoth); }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  // EALREADY (nothing changed) when either end is open; else 0 or errno.
  int open();
  void close(int which);
  bool isOpen() const { return read_.load() >= 0 || write_.load() >= 0; }
  int readEnd() const { return read_.load(); }
  int writeEnd() const { return write_.load(); }

 private:
  std::atomic<int> read_{-1};
  std::atomic<int> write_{-1};
};

int setNonBlocking(int fd);

class Reader {
 public:
  struct Watch {
    int fd = -1;  // negative: skipped
    std::function<int()> handler;
    // Waits for the descriptor to take output instead of having input.
    bool write = false;
  };
  using Watches = std::vector<Watch>;
  using KeepRunning = std::function<bool()>;
  using Timer = std::function<void(double now, double due)>;

  // The numbered form: "<label>.control-1" for the first reader of the
  // process, "<label>.reader-N" after.
  Reader();
  // The role form: 's' "srv-net", 'c' "clt-net", 'd' "scan", with the id in
  // hexadecimal ("control" while no reader was numbered yet).
  Reader(char role, unsigned id);
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Starts the body and returns once it runs (0), or an errno.
  int start(std::function<void()> body);
  // Asks the body to stop and waits for it (at most 60 s); from inside the
  // body it returns at once. A body still running when the wait ends keeps
  // what the reader's job needs (the pipes, its lock) until it returns, so
  // the reader may be destroyed meanwhile; what the body itself touches is
  // its owner's to keep alive.
  void stop();
  bool isRunning();
  const std::string &label() const { return label_; }

  // The body's loop: 0 (keep-running test false), E2BIG (more than 1023
  // watches), ENOENT (nothing to wait for), ECANCELED (stop requested),
  // ENODATA (no watch ready), ETIME (interval passed without timer
  // callback), a handler's non-zero result, or select's errno.
  int waitForData(const Watches &watches, KeepRunning keepRunning = {}, Timer timer = {},
                  double interval = -1);

  // The process-wide reader counter (tests).
  static void resetCounterForTests();
  // How long stop() waits for the body (tests; 60 s unless set).
  static void setStopTimeoutForTests(std::chrono::milliseconds timeout);

 private:
  struct Run;
  struct Shared;
  std::string label_;
  // The pipes and their lock, shared with the job on the blocking pool.
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Run> run_;
};

}  // namespace ivo
