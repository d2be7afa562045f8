// The smart-card tests' real peers: a pcscd (the one running, or one the
// test starts with `pcscd --foreground`, one at a time on the machine) that
// lists the virtual reader, and a virtual card in that driver's first slot.
#pragma once

#include <glib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "pcsc/pcsc_backend.hpp"
#include "support/peer_skip.hpp"

namespace zul::features::smartcard::testing {

namespace sc = zul::features::smartcard;

constexpr std::uint32_t kPcscdTestEmpty = 0x0010;  // SCARD_STATE_EMPTY

// The virtual reader driver's slot port (its /etc/reader.conf.d/vpcd: the
// device /dev/null:0x8C7B), where a card connects.
constexpr std::uint16_t kVpcdPort = 35963;
constexpr const char *kVpcdConfig = "/etc/reader.conf.d/vpcd";

// Why a PcscdPeer cannot serve. `missing_package`: a package is not
// installed (a developer's machine may lack it); anything else is a fault
// of the machine or of the code under test.
struct PcscdUnavailable {
  std::string text;
  bool missing_package = false;
};

class PcscdPeer {
 public:
  // `debug_log`: when this peer starts pcscd itself, it runs it with
  // --debug and its output goes to that file (`started()` says whether it
  // did; a pcscd already running is used as it is).
  explicit PcscdPeer(const std::string &debug_log = {}) {
    // One peer at a time on this machine: tests run in parallel processes,
    // and two of them starting pcscd would fight over its socket.
    lock_fd_ = open("/tmp/zul-smartcard-pcscd-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) (void)flock(lock_fd_, LOCK_EX);
    api_ = sc::pcsclite_api();
    const bool driver = g_file_test(kVpcdConfig, G_FILE_TEST_EXISTS);
    if (answers()) {
      if (!has_virtual_reader())
        why_ = driver ? PcscdUnavailable{"the pcscd that runs already (not started by this test) lists no Virtual PCD "
                                         "reader: it started before vsmartcard-vpcd was installed, or another "
                                         "socket held port 35963 then; restart it"}
                      : PcscdUnavailable{"no virtual reader driver (Debian: vsmartcard-vpcd)", true};
      return;
    }
    gchar *path = g_find_program_in_path("pcscd");
    if (!path) {
      gchar *sbin = g_strdup("/usr/sbin/pcscd");
      if (g_file_test(sbin, G_FILE_TEST_IS_EXECUTABLE)) path = sbin;
      else g_free(sbin);
    }
    if (!path) {
      why_ = PcscdUnavailable{"no pcscd (Debian: pcscd, vsmartcard-vpcd)", true};
      return;
    }
    if (!driver) {
      g_free(path);
      why_ = PcscdUnavailable{"no virtual reader driver (Debian: vsmartcard-vpcd)", true};
      return;
    }
    // The driver listens on its fixed port when pcscd starts, and pcscd then
    // runs without the reader if that fails. The port lies in the range the
    // system hands out to other tests' sockets, so one of them may hold it
    // for a moment: wait for it, and start again when the reader is missing.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!wait_for_vpcd_port()) {
        why_ = PcscdUnavailable{"port 35963, where the virtual reader listens, stayed taken by another socket for "
                                "10 s (ss -tanp 'sport = 35963' shows whose)"};
        break;
      }
      start(path, debug_log);
      if (!pid_) {
        why_ = PcscdUnavailable{std::string("pcscd did not start: ") + path};
        break;
      }
      // pcscd answers once its socket is up: poll for it, bounded.
      for (int i = 0; i < 200 && !answers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (!answers()) {
        why_ = PcscdUnavailable{"pcscd started but did not answer within 5 s"};
      } else if (!has_virtual_reader()) {
        why_ = PcscdUnavailable{"pcscd started without its Virtual PCD reader (the driver could not listen on "
                                "port 35963) three times"};
      } else {
        why_.reset();
        break;
      }
      stop();
    }
    g_free(path);
  }
  ~PcscdPeer() {
    stop();
    if (lock_fd_ >= 0) close(lock_fd_);
  }
  bool started() const { return pid_ != 0; }
  bool answers() {
    auto ctx = sc::Context::establish(api_, sc::kScopeSystem);
    return ctx.is_ok();
  }
  // Nothing when pcscd answers and lists the virtual reader.
  const std::optional<PcscdUnavailable> &unavailable() const { return why_; }
  std::shared_ptr<sc::PcscApi> api_;
  GPid pid_ = 0;
  int lock_fd_ = -1;

 private:
  bool has_virtual_reader() {
    auto ctx = sc::Context::establish(api_, sc::kScopeSystem);
    if (!ctx.is_ok()) return false;
    auto readers = ctx.value().list_readers();
    if (!readers.is_ok()) return false;
    for (const std::string &r : readers.value())
      if (r.rfind("Virtual PCD", 0) == 0) return true;
    return false;
  }
  // Whether the driver's port can be listened on, as the driver does it
  // (any address, SO_REUSEADDR), within 10 s.
  static bool wait_for_vpcd_port() {
    for (int i = 0; i < 400; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kVpcdPort);
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
      if (fd >= 0) close(fd);
      if (free) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  void start(gchar *path, const std::string &debug_log) {
    GError *error = nullptr;
    if (debug_log.empty()) {
      gchar *argv[] = {path, const_cast<gchar *>("--foreground"), nullptr};
      if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                         nullptr, nullptr, &pid_, &error))
        pid_ = 0;
    } else {
      gchar *argv[] = {path, const_cast<gchar *>("--foreground"), const_cast<gchar *>("--debug"), nullptr};
      const int log = open(debug_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log < 0 || !g_spawn_async_with_fds(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                             &pid_, -1, log, log, &error))
        pid_ = 0;
      if (log >= 0) close(log);
    }
    g_clear_error(&error);
  }
  void stop() {
    if (!pid_) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
    pid_ = 0;
  }
  std::optional<PcscdUnavailable> why_;
};

// In a test body: a missing package skips on a developer's machine and
// fails in CI (ZUL_SKIP_WITHOUT_PEER); a peer that cannot serve otherwise
// fails everywhere.
#define PCSCD_PEER_REQUIRE(peer)                                              \
  do {                                                                        \
    if (const auto &pcscd_why = (peer).unavailable()) {                       \
      if (pcscd_why->missing_package) ZUL_SKIP_WITHOUT_PEER(pcscd_why->text); \
      FAIL() << pcscd_why->text;                                              \
    }                                                                         \
  } while (0)

// A card in the virtual reader's first slot, speaking the driver's socket
// protocol (a 2-byte big-endian length, then the bytes; one byte from the
// driver is power off 0, on 1, reset 2 or "send the ATR" 4, anything longer
// an APDU). Its card OS selects one application: SELECT of that AID answers
// `selected` (90 00 or 61 10), any other command 6A 82.
class VirtualCard {
 public:
  VirtualCard(sc::ByteVec atr, sc::ByteVec aid, sc::ByteVec selected)
      : atr_(std::move(atr)), aid_(std::move(aid)), selected_(std::move(selected)) {
    for (int i = 0; i < 200 && fd_ < 0; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kVpcdPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        const int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        break;
      }
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~VirtualCard() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool inserted() const { return fd_ >= 0; }
  int commands() const { return commands_.load(); }

 private:
  bool read_all(std::uint8_t *p, std::size_t n) {
    while (n) {
      ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      // The driver writes a length and its bytes in two: acknowledging at
      // once lets the second go without waiting for a delayed ACK.
      const int one = 1;
      (void)setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void send_msg(const sc::ByteVec &b) {
    // One write: a length and its bytes in two would wait for the driver's
    // delayed acknowledgement of the first (Nagle), tens of milliseconds.
    sc::ByteVec out = {static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())};
    out.insert(out.end(), b.begin(), b.end());
    (void)send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
  }
  void serve() {
    for (;;) {
      std::uint8_t head[2];
      if (!read_all(head, 2)) return;
      sc::ByteVec msg(std::size_t(head[0]) << 8 | head[1]);
      if (!read_all(msg.data(), msg.size())) return;
      if (msg.size() == 1) {
        if (msg[0] == 4) send_msg(atr_);
        continue;
      }
      ++commands_;
      bool select = msg.size() >= 5 && msg[1] == 0xA4 && msg[2] == 0x04 &&
                    sc::ByteVec(msg.begin() + 5, msg.end()) == aid_;
      send_msg(select ? selected_ : sc::ByteVec{0x6A, 0x82});
    }
  }
  sc::ByteVec atr_, aid_, selected_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<int> commands_{0};
};

// Waits (bounded) until the first slot holds a card or is empty.
inline bool pcscd_test_slot(const sc::Context &ctx, const std::string &reader, bool present) {
  std::vector<sc::ReaderState> states = {{reader, 0, 0, {}}};
  for (int i = 0; i < 100; ++i) {
    (void)ctx.get_status_change(0, states);
    if (bool(states[0].event_state & 0x0020) == present) return true;
    states[0].current_state = states[0].event_state & ~0x0002u;
    (void)ctx.get_status_change(100, states);
  }
  return false;
}

}  // namespace zul::features::smartcard::testing
