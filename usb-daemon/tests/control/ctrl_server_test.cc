// The control socket with real peers: raw sockets of the test process (root
// when the tests run as root), socat, and the C client run as other uids
// through setpriv. The console user is a fake the test sets.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ivo/config.hpp"
#include "ivo/control_protocol.hpp"
#include "ivo/ctrl_server.hpp"
#include "ivo/log.hpp"
#include "ivo/paths.hpp"
#include "ivo/platform/fakes.hpp"
#include "ivousbd_test/support.hpp"

namespace {

using namespace ivo;

// Debian's fixed system accounts: daemon (1, group daemon), bin (2),
// sys (3), nobody (65534).
constexpr uid_t kCtlDaemonUid = 1, kCtlBinUid = 2, kCtlSysUid = 3, kCtlNobody = 65534;

int ctl_connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  struct timeval tv {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool ctl_read_all(int fd, char *p, std::size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The next frame's body, or "<EOF>".
std::string ctl_read_frame(int fd) {
  char header[4];
  if (!ctl_read_all(fd, header, 4)) return "<EOF>";
  auto length = control::decodeMsgLength(std::string_view(header, 4));
  if (length.is_err()) return "<BAD>";
  std::string body(length.value(), '\0');
  if (!ctl_read_all(fd, body.data(), body.size())) return "<EOF>";
  return body;
}

void ctl_send_raw(int fd, std::string_view bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
void ctl_send(int fd, std::string_view body) { ctl_send_raw(fd, control::frame(body).value()); }


// A peer of another uid that holds its connection until killed; it reports
// on a pipe what it first read ('E' for end of file).
struct HeldPeer {
  pid_t pid = -1;
  int report = -1;
  HeldPeer(const std::string &path, uid_t uid) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      gid_t gid = uid;
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un a {};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(4);
      char c = 'C';
      if (write(p[1], &c, 1) != 1) _exit(5);
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      c = n == 0 ? 'E' : 'D';
      if (write(p[1], &c, 1) != 1) _exit(5);
      pause();
      _exit(0);
    }
    close(p[1]);
    report = p[0];
  }
  char next() {
    struct pollfd pf {report, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0) return '?';
    char c = '?';
    if (read(report, &c, 1) != 1) return '?';
    return c;
  }
  ~HeldPeer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (report >= 0) close(report);
  }
};

class CtrlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<ivousbd_test::TempRoot>(true);  // other uids reach the socket
    log::setup({log::Mode::File, paths().logFile, 7});
    auto fake = std::make_unique<platform::FakeConsoleUser>(platform::kNoUid);
    console_ = fake.get();
    platform::setConsoleUser(std::move(fake));
  }
  void TearDown() override {
    // Stopped first: the handler uses server_ until the reader has ended.
    if (server_) server_->stop();
    server_.reset();
    root_.reset();
  }
  void startServer() {
    server_ = std::make_unique<CtrlServer>();
    ASSERT_EQ(server_->start([this](int conn, ivo::buffer received) {
      std::string body(received.view());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bodies_.push_back(body);
      }
      if (body == "fill")  // an answer larger than a socket holds in a few
        server_->send(std::string(60000, 'f'), conn);
      else if (body.size() > 100)
        server_->send("len " + std::to_string(body.size()), conn);
      else
        server_->send(control::messageBody("echo", body), conn);
    }), 0);
  }
  std::string logText() {
    return ivousbd_test::readFile(paths().logFile);
  }
  static bool root() { return geteuid() == 0; }

  std::unique_ptr<ivousbd_test::TempRoot> root_;
  platform::FakeConsoleUser *console_ = nullptr;
  std::unique_ptr<CtrlServer> server_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

TEST_F(CtrlServerTest, SocketModeAndEchoOverARealPeer) {
  startServer();
  struct stat st {};
  ASSERT_EQ(stat(paths().controlSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // no control group: the peer check alone
  int fd = ctl_connect(paths().controlSocket());
  ASSERT_GE(fd, 0);
  // A body with trailing NULs reaches the handler whole; "0000" carries
  // nothing and the next header is read.
  ctl_send_raw(fd, "0000");
  ctl_send(fd, "version");
  // As another user nobody admits the test process: it reads the refusal.
  EXPECT_EQ(ctl_read_frame(fd), root() ? "echo version" : "error not_authorized no_policy");
  close(fd);
}

TEST_F(CtrlServerTest, BadHeaderEndsTheConnection) {
  if (!root()) GTEST_SKIP() << "the test process is admitted as root only";
  startServer();
  int fd = ctl_connect(paths().controlSocket());
  ctl_send_raw(fd, "00G1");
  EXPECT_EQ(ctl_read_frame(fd), "<EOF>");
  close(fd);
  EXPECT_NE(logText().find("decodeMsgLength(0x31473030): Invalid argument"), std::string::npos) << logText();
}

TEST_F(CtrlServerTest, LargestBodiesBothWays) {
  if (!root()) GTEST_SKIP() << "the test process is admitted as root only";
  startServer();
  int fd = ctl_connect(paths().controlSocket());
  std::string big(0xFFFF, 'b');
  ctl_send(fd, big);
  EXPECT_EQ(ctl_read_frame(fd), "len 65535");
  while (server_->connectionCount() == 0) std::this_thread::yield();
  server_->send(std::string(0x10000, 'x'), -1);
  server_->send(big, -1);
  EXPECT_EQ(ctl_read_frame(fd), big);  // the 65536-byte body was never sent
  close(fd);
  EXPECT_NE(logText().find("CtrlServer::send(length 65536, ctl #-1) - message is too long"), std::string::npos);
}

TEST_F(CtrlServerTest, SocatAsRootAndAsADeniedUid) {
  if (!root()) GTEST_SKIP() << "setpriv needs root";
  console_->set(kCtlBinUid, false);
  startServer();
  const std::string sock = paths().controlSocket();
  std::string out = ivousbd_test::runCommand("printf '0007version' | timeout 5 socat -t 2 - UNIX-CONNECT:" + sock);
  EXPECT_EQ(out, "000Cecho version");
  // The refused peer only reads: it gets the refusal, then end of file
  // (socat ends; a time-out would leave the output empty).
  out = ivousbd_test::runCommand("timeout 5 setpriv --reuid 65534 --regid 65534 --clear-groups socat -u UNIX-CONNECT:" + sock + " -");
  EXPECT_EQ(out, "001Berror not_authorized denied");
}

TEST_F(CtrlServerTest, AdmissionOfEveryKindOfPeer) {
  if (!root()) GTEST_SKIP() << "setpriv needs root";
  config::set("auth_group", config::Value(std::string("daemon")));
  console_->set(kCtlBinUid, false);
  startServer();
  const std::string client = std::string(IVOUSBD_CTL_CLIENT) + " " + paths().controlSocket() + " --frames 1 version";
  // A refused peer gets one frame, then end of file.
  const std::string refused = std::string(IVOUSBD_CTL_CLIENT) + " " + paths().controlSocket() + " version";
  auto as = [&](uid_t uid, bool admit = true) {
    return ivousbd_test::runCommand("timeout 10 setpriv --reuid " + std::to_string(uid) + " --regid " + std::to_string(uid) +
                   " --clear-groups " + (admit ? client : refused));
  };
  EXPECT_EQ(ivousbd_test::runCommand("timeout 10 " + client), "12:echo version\nDONE\n");                // root
  EXPECT_EQ(as(kCtlBinUid), "12:echo version\nDONE\n");                                 // console user
  EXPECT_EQ(as(kCtlDaemonUid), "12:echo version\nDONE\n");                              // group member
  EXPECT_EQ(as(kCtlNobody, false), "27:error not_authorized denied\nEOF\n");                      // denied
  config::set("auth_group", config::Value(std::string()));
  console_->set(platform::kNoUid, false);
  EXPECT_EQ(as(kCtlNobody, false), "30:error not_authorized no_policy\nEOF\n");                   // no policy
  std::string log = logText();
  EXPECT_NE(log.find("authorized as console user"), std::string::npos);
  EXPECT_NE(log.find("authorized as group member"), std::string::npos);
  EXPECT_NE(log.find("REFUSED: uid 65534 pid "), std::string::npos);
  EXPECT_NE(log.find("is no_policy. Allowed: root, the console user, or a member of '<unset>'."), std::string::npos);
}

TEST_F(CtrlServerTest, ConnectionLimits) {
  if (!root()) GTEST_SKIP() << "peers of other uids need root";
  startServer();
  const std::string sock = paths().controlSocket();
  std::vector<int> mine;
  for (int i = 0; i < 8; ++i) mine.push_back(ctl_connect(sock));
  while (server_->connectionCount() < 8) std::this_thread::yield();
  // The ninth of one uid is closed without reply.
  int ninth = ctl_connect(sock);
  EXPECT_EQ(ctl_read_frame(ninth), "<EOF>");
  close(ninth);
  std::vector<std::unique_ptr<HeldPeer>> peers;
  for (uid_t uid : {kCtlDaemonUid, kCtlBinUid, kCtlSysUid}) {
    console_->set(uid, false);
    for (int i = 0; i < 8; ++i) {
      peers.push_back(std::make_unique<HeldPeer>(sock, uid));
      ASSERT_EQ(peers.back()->next(), 'C');
    }
    while (server_->connectionCount() < peers.size() + 8) std::this_thread::yield();
  }
  EXPECT_EQ(server_->connectionCount(), 32u);
  console_->set(kCtlNobody, false);
  HeldPeer thirty_third(sock, kCtlNobody);
  EXPECT_EQ(thirty_third.next(), 'C');
  EXPECT_EQ(thirty_third.next(), 'E');
  EXPECT_EQ(server_->connectionCount(), 32u);
  // The 32 keep working.
  ctl_send(mine[0], "still");
  EXPECT_EQ(ctl_read_frame(mine[0]), "echo still");
  for (int fd : mine) close(fd);
  std::string log = logText();
  EXPECT_NE(log.find("Too many control connections are open at the moment."), std::string::npos);
  EXPECT_NE(log.find("Too many control connections of uid 0 are open"), std::string::npos);
}

TEST_F(CtrlServerTest, ConsoleUserChangeShutsThePeerDown) {
  if (!root()) GTEST_SKIP() << "peers of other uids need root";
  console_->set(kCtlBinUid, false);
  startServer();
  const std::string sock = paths().controlSocket();
  int root_fd = ctl_connect(sock);
  HeldPeer console_peer(sock, kCtlBinUid);
  ASSERT_EQ(console_peer.next(), 'C');
  while (server_->connectionCount() < 2) std::this_thread::yield();
  console_->set(kCtlSysUid);  // someone else logs in
  EXPECT_EQ(console_peer.next(), 'E');
  ctl_send(root_fd, "here");
  EXPECT_EQ(ctl_read_frame(root_fd), "echo here");
  close(root_fd);
  EXPECT_NE(logText().find("revoked: the console user changed and uid 2 is now"), std::string::npos);
}

// A peer that stops reading holds nobody up: neither its own answers (sent
// on the reader's thread) nor broadcasts (sent on the caller's) wait for its
// socket. It is dropped, over the output budget or once its socket has taken
// nothing for the stall time, while a root peer gets every message in time.
TEST_F(CtrlServerTest, APeerThatStopsReadingDelaysNobody) {
  if (!root()) GTEST_SKIP() << "the test process is admitted as root only";
  struct Case {
    const char *name;
    bool broadcasts;  // else the stalled peer asks for large answers
    const char *dropLine;
  };
  const Case cases[] = {
      {"its own answers", false, "bytes of messages would wait unread, more than the 1048576 it may hold"},
      {"broadcasts", true, "dropped: it has read none of its"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    startServer();
    server_->setStallTimeout(std::chrono::milliseconds(300));
    const std::string sock = paths().controlSocket();
    int stalled = ctl_connect(sock);
    int root_fd = ctl_connect(sock);
    ASSERT_GE(stalled, 0);
    ASSERT_GE(root_fd, 0);
    struct timeval tv {1, 0};  // an answer later than 1 s counts as none
    setsockopt(root_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (server_->connectionCount() < 2) std::this_thread::yield();
    constexpr int kBroadcasts = 8;  // 480 kB: more than the socket takes, less than the budget
    std::thread broadcaster;
    if (tc.broadcasts) {
      broadcaster = std::thread([this] {
        for (int n = 0; n < kBroadcasts; ++n) server_->send(std::string(60000, 'b'), -1);
      });
    } else {
      for (int n = 0; n < 40; ++n) ctl_send(stalled, "fill");  // 2.4 MB of answers, never read
    }
    const auto start = std::chrono::steady_clock::now();
    ctl_send(root_fd, "version");
    int broadcasts = 0;
    std::string body;
    while ((body = ctl_read_frame(root_fd)).size() == 60000) ++broadcasts;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(body, "echo version");
    EXPECT_LT(took, std::chrono::seconds(1));
    if (tc.broadcasts) {
      while (broadcasts < kBroadcasts && ctl_read_frame(root_fd).size() == 60000) ++broadcasts;
      EXPECT_EQ(broadcasts, kBroadcasts);
    }
    // The stalled peer is dropped (without reading anything meanwhile):
    // what it finally reads ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (server_->connectionCount() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server_->connectionCount(), 1u);
    bool ended = false;
    for (int n = 0; n < 200 && !ended; ++n) ended = ctl_read_frame(stalled) == "<EOF>";
    EXPECT_TRUE(ended);
    close(stalled);  // releases a sender that waited for it
    if (broadcaster.joinable()) broadcaster.join();
    EXPECT_NE(logText().find(tc.dropLine), std::string::npos) << logText();
    ctl_send(root_fd, "after");
    EXPECT_EQ(ctl_read_frame(root_fd), "echo after");
    close(root_fd);
    server_->stop();
    server_.reset();
  }
}

TEST_F(CtrlServerTest, StopRemovesTheSocketAndItsEmptyDirectory) {
  startServer();
  server_->stop();
  struct stat st {};
  EXPECT_NE(stat(paths().controlSocket().c_str(), &st), 0);
  EXPECT_NE(stat(paths().socketDir.c_str(), &st), 0);
  EXPECT_EQ(server_->start({}), 0);
  std::ofstream(paths().socketDir + "/data") << "x";  // the data socket's place
  server_->stop();
  EXPECT_EQ(stat(paths().socketDir.c_str(), &st), 0);
}

}  // namespace
