// Helpers of the proxy tests: a resolver for fixed names, a blocking fake
// proxy on loopback with a script per connection, an echo target, and
// starting real proxy programs in temporary folders.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net_test_util.h"
#include "zul/testing/free_port.hpp"
#include "wuk/net/dns.h"
#include "wuk/net/proxy.h"

namespace wuk::net::testing {

// "proxy.example" and "localhost" are 127.0.0.1; other names have no records.
class FixedResolver final : public DnsResolver {
 public:
  rt::Task<DnsResult> lookup_ip(DomainName<> name) const override { return impl(std::move(name)); }

 private:
  static rt::Task<DnsResult> impl(DomainName<> name) {
    if (name.name() == "proxy.example" || name.name() == "localhost") co_return IpList{IpAddr::v4(127, 0, 0, 1)};
    co_return err(DnsResolveError::no_records_found(name));
  }
};

inline int listen_loopback(std::uint16_t &port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

using zul::testing::free_port;

// Reads one HTTP head (up to and with the blank line).
inline std::string read_head(int fd) {
  std::string h;
  char c;
  while (h.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) h += c;
  return h;
}
inline void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
inline std::string read_n(int fd, std::size_t n) {
  std::string s(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = read(fd, s.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  s.resize(got);
  return s;
}

// A silent proxy: holds the connection without answering until the client
// closes it or `limit` passes. The client's own timeout ends the wait, so
// the test does not sit out the whole limit (the server joins its handlers).
inline void hold_silently(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buf[512];
    if (read(fd, buf, sizeof buf) <= 0) return;  // closed by the client
  }
}

// Serves connections with handler(index, fd) on a thread each; counts them.
class FakeServer {
 public:
  using Handler = std::function<void(int index, int fd)>;
  explicit FakeServer(Handler h) : h_(std::move(h)) {
    fd_ = listen_loopback(port_);
    t_ = std::thread([this] {
      for (int i = 0;; ++i) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (stop_) {
          close(c);
          return;
        }
        ++count_;
        std::lock_guard g(m_);
        workers_.emplace_back([this, i, c] {
          h_(i, c);
          close(c);
        });
      }
    });
  }
  ~FakeServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    t_.join();
    std::lock_guard g(m_);
    for (auto &w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return count_; }

 private:
  Handler h_;
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread t_;
  std::mutex m_;
  std::vector<std::thread> workers_;
};

// Echoes every byte back, per connection.
inline std::unique_ptr<FakeServer> echo_server() {
  return std::make_unique<FakeServer>([](int, int fd) {
    char b[4096];
    for (;;) {
      auto n = read(fd, b, sizeof b);
      if (n <= 0) return;
      send_all(fd, std::string_view(b, static_cast<std::size_t>(n)));
    }
  });
}

inline bool have_program(const std::string &name) {
  for (const char *dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/bin", "/sbin"})
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// A program started in its own process group, stopped on destruction.
class Process {
 public:
  explicit Process(std::vector<std::string> argv, const std::string &dir = "/") {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<char *> a;
      for (auto &s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0) {
      // The group too: what the program started (squid's helpers) goes
      // with it, even when the program itself has already ended.
      kill(-pid_, SIGTERM);
      if (ended_) return;
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  Process(const Process &) = delete;

  // Whether the program is still running (one that ended is reaped here).
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Waits until something listens on the port.
inline bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A proxy's folder (its configuration, log and pid files), removed with its
// contents when the test ends, also by a failed ASSERT.
struct ScratchDir : std::filesystem::path {
  explicit ScratchDir(std::filesystem::path p) : std::filesystem::path(std::move(p)) {
    std::filesystem::create_directories(*this);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(*this, ignored);
  }
};

inline ScratchDir temp_dir(const std::string &tag) {
  return ScratchDir(std::filesystem::temp_directory_path() / ("wuk-proxy-" + tag + "-" + std::to_string(getpid())));
}

inline ProxyConfig config_for(ProxyProtocol p, std::uint16_t port, std::optional<std::pair<std::string, std::string>> creds = {}) {
  std::optional<ProxyCredentials> c;
  if (creds) {
    std::string pw = creds->second;
    c = ProxyCredentials::with_username_and_password(creds->first, tls::secret_string(std::move(pw))).value();
  }
  return ProxyConfig::builder(p, Endpoint(ServerName(IpAddr::v4(127, 0, 0, 1)), port),
                              SocketAddr(IpAddr::v4(127, 0, 0, 1), port))
      .with_proxy_credentials(std::move(c));
}

}  // namespace wuk::net::testing
