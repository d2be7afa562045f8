// Child processes, ports and folders for tests with real peers.
#include "zul/testing/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace zul::testing {

bool have_program(const std::string &name) {
  gchar *found = g_find_program_in_path(name.c_str());
  if (!found) {
    for (const char *dir : {"/usr/sbin/", "/sbin/"}) {
      std::string p = std::string(dir) + name;
      if (g_file_test(p.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return true;
    }
    return false;
  }
  g_free(found);
  return true;
}

namespace {

bool loopback_connects(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool wait_for_port(std::uint16_t port, bool connects, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (loopback_connects(port) == connects) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit) { return wait_for_port(port, true, limit); }

Process::Process(const std::vector<std::string> &argv, const std::filesystem::path &cwd) {
  // The full path is found before forking: the child only execs.
  std::string program = argv.at(0);
  if (gchar *found = g_find_program_in_path(program.c_str())) {
    program = found;
    g_free(found);
  } else {
    for (const char *dir : {"/usr/sbin/", "/sbin/"})
      if (g_file_test((std::string(dir) + program).c_str(), G_FILE_TEST_IS_EXECUTABLE)) program = dir + program;
  }
  std::vector<char *> args;
  args.push_back(program.data());
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char *>(argv[i].c_str()));
  args.push_back(nullptr);
  const std::string out = (cwd / (std::filesystem::path(argv[0]).filename().string() + ".out")).string();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid > 0 ? pid : 0;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::running() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
  pid_ = 0;
  return false;
}

bool Process::terminate(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = 0;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
  return false;
}

Process::~Process() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace zul::testing
