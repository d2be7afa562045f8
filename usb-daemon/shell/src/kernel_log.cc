#include "ivo/kernel_log.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "ivo/dispatch_source_group.hpp"
#include "ivo/log.hpp"

namespace ivo::log {

namespace {

std::uint32_t klog_u32(std::string_view r, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(r[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(r[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(r[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(r[at + 3])) << 24;
}

// A NUL-terminated text inside its field.
std::string klog_text(std::string_view r, std::size_t at, std::size_t size) {
  std::string_view field = r.substr(at, size);
  auto nul = field.find('\0');
  return std::string(field.substr(0, nul));
}

struct KernelLogReader {
  int fd = -1;
  std::unique_ptr<DispatchSourceGroup> group;
};
std::mutex g_klog_mutex;
KernelLogReader g_klog;

void klog_on_readable(int fd) {
  char record[kKernelRecordSize];
  ssize_t n = ::read(fd, record, sizeof record);
  if (n <= 0) return;
  if (n != static_cast<ssize_t>(kKernelRecordSize)) {
    message(kError, "bad data");
    return;
  }
  KernelRecord r = parseKernelRecord(std::string_view(record, sizeof record));
  if (r.lost != 0) message(kWarning, "lost {} messages", r.lost);
  if (r.text.empty()) return;
  if (r.level < 0 || r.level > 7 || !passes(r.level)) return;
  emit(r.level, kernelTag(r.pid, ::getpid(), r.tid), r.text);
}

}  // namespace

KernelRecord parseKernelRecord(std::string_view record) {
  KernelRecord r;
  if (record.size() != kKernelRecordSize) return r;
  r.level = static_cast<int>(klog_u32(record, 8));
  r.lost = klog_u32(record, 12);
  r.pid = static_cast<std::int32_t>(klog_u32(record, 16));
  r.tid = klog_u32(record, 20);
  std::string cls = klog_text(record, 64, 32);
  std::string fn = klog_text(record, 96, 36);
  std::string text = klog_text(record, 132, 124);
  if (!cls.empty())
    r.text = text.empty() ? fmt::format("[{}::{}]", cls, fn) : fmt::format("[{}::{}]: {}", cls, fn, text);
  else if (!fn.empty())
    r.text = text.empty() ? fmt::format("[{}]", fn) : fmt::format("[{}]: {}", fn, text);
  else
    r.text = text;
  return r;
}

std::string kernelTag(std::int32_t pid, std::int32_t ownPid, std::uint32_t tid) {
  // The explicit tag is bracketed by the sink: these are its contents.
  if (pid != 0 && pid != ownPid) return fmt::format("p#{}:{:x}", pid, tid);
  return fmt::format("{}:{:x}", pid == 0 ? "kernel" : "self", tid);
}

void startKernelLog(const char *device) {
  std::lock_guard<std::mutex> lock(g_klog_mutex);
  if (g_klog.fd >= 0) return;
  int fd = ::open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    message(kError, "unable to open \"{}\"", device);
    return;
  }
  auto group = std::make_unique<DispatchSourceGroup>("klog");
  if (group->addSource(DispatchSourceGroup::SourceType::Read, static_cast<std::uint64_t>(fd),
                       [fd] { klog_on_readable(fd); }) != 0 ||
      group->resumeAll() != 0) {
    message(kError, "unable to create klog dispatch source");
    group.reset();
    ::close(fd);
    return;
  }
  g_klog.fd = fd;
  g_klog.group = std::move(group);
}

void stopKernelLog() {
  std::lock_guard<std::mutex> lock(g_klog_mutex);
  g_klog.group.reset();
  if (g_klog.fd >= 0) ::close(g_klog.fd);
  g_klog.fd = -1;
}

}  // namespace ivo::log
