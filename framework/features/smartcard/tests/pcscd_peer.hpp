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
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pcsc/pcsc_backend.hpp"
#include "support/peer_skip.hpp"

namespace zul::features::smartcard::testing {

namespace sc = zul::features::smartcard;

constexpr std::uint32_t kPcscdTestEmpty = 0x0010;  // SCARD_STATE_EMPTY

// The virtual reader driver's system configuration (its device
// /dev/null:0x8C7B: slot 0 listens on port 35963, slot 1 on 35964), which a
// pcscd that runs already was started with.
constexpr std::uint16_t kVpcdPort = 35963;
constexpr const char *kVpcdConfig = "/etc/reader.conf.d/vpcd";
constexpr const char *kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
// The driver opens this many slots, one port each from its base port up.
constexpr int kVpcdSlots = 2;
// The lock every user of a test pcscd takes on this machine: these tests,
// the journeys and the demo's check (testing/support/virtual_reader.py).
constexpr const char *kPcscdLock = "/tmp/zul-smartcard-pcscd-test.lock";

// The machine-wide lock, held by this process while any holder lives: two
// peers of one process (or a test that holds it around a peer) share it
// instead of waiting for each other.
inline std::shared_ptr<int> hold_pcscd_lock() {
  static std::mutex mutex;
  static std::weak_ptr<int> held;
  std::lock_guard<std::mutex> guard(mutex);
  if (auto h = held.lock()) return h;
  const int fd = open(kPcscdLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) (void)flock(fd, LOCK_EX);
  auto h = std::shared_ptr<int>(new int(fd), [](int *p) {
    if (*p >= 0) close(*p);
    delete p;
  });
  held = h;
  return h;
}

// Whether `port` can be listened on as the driver does it (any address,
// SO_REUSEADDR).
inline bool vpcd_can_listen(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
  close(fd);
  return free;
}

// A base port whose kVpcdSlots ports can all be listened on now, below the
// range the system hands out to outgoing connections (so that no other
// test's connection takes one before pcscd listens there), tried from the
// top of that gap down (below `below` when given); 0 when none.
inline std::uint16_t vpcd_free_base(std::uint16_t below = 0) {
  unsigned low = 32768;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%u", &low) != 1) low = 32768;
    fclose(f);
  }
  // With no room below the outgoing range, from the top down (the check
  // still applies).
  unsigned top = low >= 1024 + 2 * kVpcdSlots ? low - kVpcdSlots : 65535 - kVpcdSlots;
  if (below != 0 && below <= top) top = below - kVpcdSlots;
  for (unsigned base = top, tries = 0; base >= 1024 && tries < 2000; base -= kVpcdSlots, ++tries) {
    bool all = true;
    for (int s = 0; s < kVpcdSlots && all; ++s) all = vpcd_can_listen(static_cast<std::uint16_t>(base + s));
    if (all) return static_cast<std::uint16_t>(base);
  }
  return 0;
}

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
    lock_ = hold_pcscd_lock();
    api_ = sc::pcsclite_api();
    const bool driver = g_file_test(kVpcdConfig, G_FILE_TEST_EXISTS);
    if (answers()) {
      if (!has_virtual_reader())
        why_ = driver ? PcscdUnavailable{"the pcscd that runs already (not started by this test) lists no Virtual PCD "
                                         "reader: it started before vsmartcard-vpcd was installed, or another "
                                         "socket held port 35963 or 35964 then; restart it"}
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
    // The driver listens on one port per slot when pcscd starts, and pcscd
    // then runs without the reader if one of them is taken. Its system
    // configuration's ports lie in the range the system hands out to
    // outgoing connections, where any other test's connection may hold one
    // for as long as it lives; the pcscd started here gets a configuration
    // of its own with ports that can be listened on, outside that range.
    std::uint16_t below = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::uint16_t base = vpcd_free_base(below);
      if (base == 0) {
        why_ = PcscdUnavailable{"no " + std::to_string(kVpcdSlots) +
                                " neighbouring free ports for the virtual reader below the outgoing range "
                                "(/proc/sys/net/ipv4/ip_local_port_range)"};
        break;
      }
      below = base;
      if (!write_config(base)) {
        why_ = PcscdUnavailable{"could not write a reader configuration for pcscd in " + std::string(g_get_tmp_dir())};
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
        why_ = PcscdUnavailable{"pcscd started without its Virtual PCD reader three times (the driver could not "
                                "listen on the ports it was given, last " + std::to_string(base) + " and " +
                                std::to_string(base + 1) + ": ss -tanp 'sport = " + std::to_string(base) +
                                "' shows whose)"};
      } else {
        slot_port_ = base;
        why_.reset();
        break;
      }
      stop();
    }
    g_free(path);
  }
  ~PcscdPeer() {
    stop();
    remove_config();
  }
  bool started() const { return pid_ != 0; }
  bool answers() {
    auto ctx = sc::Context::establish(api_, sc::kScopeSystem);
    return ctx.is_ok();
  }
  // Nothing when pcscd answers and lists the virtual reader.
  const std::optional<PcscdUnavailable> &unavailable() const { return why_; }
  // Where a card connects to the reader's first slot: the port of the
  // configuration this peer started pcscd with, or the system's.
  std::uint16_t slot_port() const { return slot_port_; }
  std::shared_ptr<sc::PcscApi> api_;
  GPid pid_ = 0;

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
  // The driver's entry in a folder of its own, as the system's names it
  // (the same reader name and library) but with the slots from `base` up.
  bool write_config(std::uint16_t base) {
    remove_config();
    gchar *dir = g_dir_make_tmp("zul-pcscd-XXXXXX", nullptr);
    if (!dir) return false;
    config_dir_ = dir;
    g_free(dir);
    std::string library = kVpcdDriver;
    gchar *system = nullptr;
    if (g_file_get_contents(kVpcdConfig, &system, nullptr, nullptr)) {
      gchar **lines = g_strsplit(system, "\n", -1);
      for (gchar **l = lines; *l; ++l) {
        gchar *line = g_strstrip(*l);
        if (g_str_has_prefix(line, "LIBPATH")) library = g_strstrip(line + 7);
      }
      g_strfreev(lines);
      g_free(system);
    }
    char port[16];
    std::snprintf(port, sizeof port, "0x%X", base);
    const std::string text = std::string("FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME   /dev/null:") + port +
                             "\nLIBPATH      " + library + "\nCHANNELID    " + port + "\n";
    return g_file_set_contents((config_dir_ + "/vpcd").c_str(), text.c_str(), -1, nullptr);
  }
  void remove_config() {
    if (config_dir_.empty()) return;
    (void)unlink((config_dir_ + "/vpcd").c_str());
    (void)rmdir(config_dir_.c_str());
    config_dir_.clear();
  }
  void start(gchar *path, const std::string &debug_log) {
    GError *error = nullptr;
    gchar *config = const_cast<gchar *>(config_dir_.c_str());
    if (debug_log.empty()) {
      gchar *argv[] = {path, const_cast<gchar *>("--foreground"), const_cast<gchar *>("--config"), config, nullptr};
      if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                         nullptr, nullptr, &pid_, &error))
        pid_ = 0;
    } else {
      gchar *argv[] = {path,   const_cast<gchar *>("--foreground"), const_cast<gchar *>("--debug"),
                       const_cast<gchar *>("--config"), config, nullptr};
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
  std::shared_ptr<int> lock_;
  std::string config_dir_;
  std::uint16_t slot_port_ = kVpcdPort;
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

// pcscd, its first reader and a local context on it; without them the test
// skips or fails as PCSCD_PEER_REQUIRE says.
#define PCSCD_PEER_FIRST_READER(peer, local, reader, ...)                              \
  PcscdPeer peer{__VA_ARGS__};                                                         \
  PCSCD_PEER_REQUIRE(peer);                                                            \
  auto local##_made = sc::Context::establish(peer.api_, sc::kScopeSystem);             \
  ASSERT_TRUE(local##_made.is_ok());                                                   \
  const sc::Context &local = local##_made.value();                                     \
  auto reader##_all = local.list_readers();                                            \
  ASSERT_TRUE(reader##_all.is_ok());                                                   \
  ASSERT_FALSE(reader##_all.value().empty());                                          \
  const std::string reader = reader##_all.value().front()

// A card in the virtual reader's first slot, speaking the driver's socket
// protocol (a 2-byte big-endian length, then the bytes; one byte from the
// driver is power off 0, on 1, reset 2 or "send the ATR" 4, anything longer
// an APDU). Its card OS selects one application: SELECT of that AID answers
// `selected` (90 00 or 61 10), any other command 6A 82.
class VirtualCard {
 public:
  // `port`: the slot's (PcscdPeer::slot_port()).
  VirtualCard(std::uint16_t port, sc::ByteVec atr, sc::ByteVec aid, sc::ByteVec selected)
      : atr_(std::move(atr)), aid_(std::move(aid)), selected_(std::move(selected)) {
    for (int i = 0; i < 200 && fd_ < 0; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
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
