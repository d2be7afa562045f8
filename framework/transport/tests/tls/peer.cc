#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "pki.h"

namespace zul_tls_test {

namespace {
bool listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

Peer::Peer(std::vector<std::string> argv, std::uint16_t wait_port) {
  char tmpl[] = "/tmp/zul-tls-peer-XXXXXX";
  int fd = ::mkstemp(tmpl);
  out_path_ = tmpl;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::setpgid(0, 0);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
  if (wait_port) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listening(wait_port) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Peer::~Peer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(out_path_.c_str());
}

int Peer::wait(int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string Peer::output() const { return read_file(out_path_); }

LogCapture::LogCapture() {
  wuk::transport::set_log_capture([this](const wuk::transport::LogRecord &r) {
    std::lock_guard l(m_);
    lines_.push_back(std::string(wuk::log::level_name(r.level)) + " " + r.message);
  });
}
LogCapture::~LogCapture() { wuk::transport::set_log_capture({}); }
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard l(m_);
  return lines_;
}
bool LogCapture::has(const std::string &s) const { return count(s) > 0; }
std::size_t LogCapture::count(const std::string &s) const {
  std::lock_guard l(m_);
  std::size_t n = 0;
  for (auto &line : lines_) n += line.find(s) != std::string::npos;
  return n;
}
void LogCapture::clear() {
  std::lock_guard l(m_);
  lines_.clear();
}

}  // namespace zul_tls_test
