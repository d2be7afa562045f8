/*
 * Runs outside TLS programs for the tests and collects what they and the transport write. A
 * reservation holds a loopback port, and a Peer forks the command and can wait until that very
 * process listens on it. The child's output goes to a temporary file, which stays readable until
 * the Peer is destroyed. LogCapture hangs a callback into the transport's log for its own
 * lifetime, with a mutex around the lines because events may come from other threads.
 */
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
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "pki.h"
#include "support/temp_dir.h"

namespace zul_tls_test {

PortReservation::PortReservation() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
  // The address was bound with port 0, so the kernel chose one; getsockname reads it back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
}
PortReservation::~PortReservation() { ::close(fd_); }

// Returned without a copy or move, so one object owns the socket and closes it once.
PortReservation free_port() { return PortReservation(); }

namespace {
// Whether one of the process's descriptors is a TCP socket listening on
// the port (IPv4 or IPv6).
bool listens_itself(pid_t pid, std::uint16_t port) {
  std::set<std::string> sockets;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  std::error_code ec;
  // With an error code, a process that is already gone gives an empty listing instead of an
  // exception.
  for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(e.path(), link_ec);
    if (!link_ec && sockets.count(target.string())) return true;
  }
  return false;
}
}  // namespace

Peer::Peer(std::vector<std::string> argv, std::uint16_t wait_port) {
  std::string tmpl = zul::test::temp_root() + "/zul-tls-peer-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  out_path_ = tmpl;
  pid_ = ::fork();
  // The child never returns into the test: execvp replaces it, or _exit ends it without running
  // the parent's exit handlers.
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
    while (!listens_itself(pid_, wait_port) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Peer::~Peer() {
  // Skipped once wait has reaped the process, as its number may by then belong to another.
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
    // WNOHANG returns 0 while the process runs. The status is the raw one: exit code 1 comes back
    // as 256.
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
    lines_.push_back(std::string(zul::log::level_name(r.level)) + " " + r.message);
  });
}
LogCapture::~LogCapture() { wuk::transport::set_log_capture({}); }
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard l(m_);
  return lines_;
}
// Takes no lock itself: count does, and std::mutex cannot be locked twice by one thread.
bool LogCapture::has(const std::string &s) const { return count(s) > 0; }
std::size_t LogCapture::count(const std::string &s) const {
  std::lock_guard l(m_);
  std::size_t n = 0;
  // Adds at most one for each line, however often the text occurs in it.
  for (auto &line : lines_) n += line.find(s) != std::string::npos;
  return n;
}
void LogCapture::clear() {
  std::lock_guard l(m_);
  lines_.clear();
}

}  // namespace zul_tls_test
