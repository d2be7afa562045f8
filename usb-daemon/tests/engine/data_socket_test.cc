#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_log.hpp"
#include "ivo/data_socket.hpp"
#include "ivo/platform/fakes.hpp"
#include "ivo/log.hpp"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What the socket handed on, waited for with a deadline.
struct DataEvents {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::int32_t, std::size_t>> frames;
  std::vector<int> disconnects;
  template <typename P>
  bool waitFor(P pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return pred(); });
  }
};

class DataSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the data socket admits root, the console user or a group member; run as root";
    path = dir.path() + "/data";
    ASSERT_EQ(sock.start(
                  path, "", "",
                  [this](std::int32_t id, ivo::buffer p) {
                    std::lock_guard lock(ev.m);
                    ev.frames.emplace_back(id, p.size());
                    ev.cv.notify_all();
                  },
                  [this](int e) {
                    std::lock_guard lock(ev.m);
                    ev.disconnects.push_back(e);
                    ev.cv.notify_all();
                  }),
              0);
  }
  int connectClient() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
  }
  // Connected and admitted: the socket knows the client.
  int admittedClient() {
    std::uint64_t before = sock.clientGeneration();
    int fd = connectClient();
    for (int i = 0; i < 1000 && sock.clientGeneration() == before; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(sock.clientGeneration(), before + 1);
    return fd;
  }
  static void writeFrame(int fd, std::uint32_t length, std::int32_t id, std::size_t body) {
    std::vector<std::uint8_t> f(8 + body, 0xAB);
    std::memcpy(&f[0], &length, 4);
    std::memcpy(&f[4], &id, 4);
    std::size_t at = 0;
    while (at < f.size()) {
      ssize_t n = ::write(fd, f.data() + at, f.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
  }
  zul::test::TempDir dir;
  std::string path;
  DataEvents ev;
  ivo::DataSocket sock;
};

TEST_F(DataSocketTest, FrameLengthBounds) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // no data group

  int fd = admittedClient();
  writeFrame(fd, 5, 7, 1);
  writeFrame(fd, 0x400000, -2, 0x400000 - 4);
  ASSERT_TRUE(ev.waitFor([&] { return ev.frames.size() == 2; }));
  EXPECT_EQ(ev.frames[0], (std::pair<std::int32_t, std::size_t>{7, 1}));
  EXPECT_EQ(ev.frames[1], (std::pair<std::int32_t, std::size_t>{-2, 0x400000 - 4}));
  writeFrame(fd, 0x400001, 1, 0);
  ASSERT_TRUE(ev.waitFor([&] { return ev.disconnects.size() == 1; }));
  EXPECT_EQ(ev.disconnects[0], EMSGSIZE);
  ::close(fd);

  // The old framing (length 4, no device id) drops the next client too.
  fd = admittedClient();
  // One write: the socket may drop the client as soon as it has read the
  // length, and a second write would then meet a closed socket.
  std::uint8_t old_frame[8] = {4, 0, 0, 0, 'a', 'b', 'c', 'd'};
  ASSERT_EQ(::send(fd, old_frame, sizeof old_frame, MSG_NOSIGNAL), 8);
  ASSERT_TRUE(ev.waitFor([&] { return ev.disconnects.size() == 2; }));
  EXPECT_EQ(ev.disconnects[1], EMSGSIZE);
  EXPECT_EQ(ev.frames.size(), 2u);
  ::close(fd);
}

TEST_F(DataSocketTest, OneClientAtATimeAndPartialFrames) {
  int first = admittedClient();
  int second = connectClient();
  char byte;
  EXPECT_EQ(::read(second, &byte, 1), 0);  // closed at once, nothing written
  ::close(second);
  writeFrame(first, 100, 3, 96);
  ASSERT_TRUE(ev.waitFor([&] { return ev.frames.size() == 1; }));
  // Half a frame, then the close: nothing delivered, an orderly end.
  std::uint32_t length = 200;
  ASSERT_EQ(::write(first, &length, 4), 4);
  ASSERT_EQ(::write(first, "xyz", 3), 3);
  ::close(first);
  ASSERT_TRUE(ev.waitFor([&] { return ev.disconnects.size() == 1; }));
  EXPECT_EQ(ev.disconnects[0], 0);
  EXPECT_EQ(ev.frames.size(), 1u);
  int next = admittedClient();  // admitted once the first is gone
  EXPECT_TRUE(sock.hasClient());
  ::close(next);
}

TEST_F(DataSocketTest, SendingFramesAndTheirLimits) {
  ivo::buffer packet;
  packet.resize(96);
  EXPECT_EQ(sock.send(1, packet), ENOTCONN);
  EXPECT_EQ(sock.send(1, packet), ENOTCONN);
  int fd = admittedClient();
  EXPECT_EQ(sock.send(9, packet), 0);
  std::uint8_t head[8];
  ASSERT_EQ(::recv(fd, head, 8, MSG_WAITALL), 8);
  std::uint32_t length;
  std::int32_t id;
  std::memcpy(&length, head, 4);
  std::memcpy(&id, head + 4, 4);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(id, 9);
  std::vector<std::uint8_t> rest(96);
  ASSERT_EQ(::recv(fd, rest.data(), 96, MSG_WAITALL), 96);

  ivo::buffer big;
  big.resize(ivo::data_frame::kMaxPacket + 1);
  EXPECT_EQ(sock.send(9, big), EMSGSIZE);
  EXPECT_TRUE(sock.hasClient());  // the client stays
  ::close(fd);
}

TEST_F(DataSocketTest, StalledClientIsDropped) {
  sock.setStallTimeout(100ms);  // 5 s in service
  int fd = admittedClient();
  ivo::buffer packet;
  packet.resize(ivo::data_frame::kMaxPacket);
  int r = 0;
  for (int i = 0; i < 16 && r == 0; ++i) r = sock.send(4, packet);  // the client never reads
  EXPECT_EQ(r, ETIMEDOUT);
  ASSERT_TRUE(ev.waitFor([&] { return ev.disconnects.size() == 1; }));
  EXPECT_EQ(ev.disconnects[0], ETIMEDOUT);
  EXPECT_FALSE(sock.hasClient());
  ::close(fd);
}

TEST_F(DataSocketTest, StopClosesTheClientWithoutTheHandler) {
  int fd = admittedClient();
  sock.stop();
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  EXPECT_TRUE(ev.disconnects.empty());
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);
  ::close(fd);
}

}  // namespace

namespace {

// A client of another uid: a child that takes nobody's ids, connects, and
// reports what it read (0 bytes at a close) through its exit status.
int data_foreign_client(const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(90);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(errno == EACCES ? 91 : 92);
    char byte;
    ssize_t n = ::read(fd, &byte, 1);
    _exit(n == 0 ? 0 : 93);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DataSocketPeerTest, ForeignClientsAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the socket to a group and to run a peer as nobody";
  ivousbd_engine_test::logPath();
  ivo::platform::setConsoleUser(std::make_unique<ivo::platform::FakeConsoleUser>(ivo::platform::kNoUid));
  zul::test::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  {
    // Without a data group the file is root's alone: nobody cannot connect.
    ivo::DataSocket sock;
    ASSERT_EQ(sock.start(dir.path() + "/data", "", "", {}, {}), 0);
    EXPECT_EQ(data_foreign_client(dir.path() + "/data"), 91);
  }
  // With the data group the peer reaches the socket, and the admission
  // closes it without a byte: not root, not the console user, no group.
  ivo::DataSocket sock;
  ASSERT_EQ(sock.start(dir.path() + "/data", "nogroup", "", {}, {}), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(data_foreign_client(dir.path() + "/data"), 0);
  EXPECT_FALSE(sock.hasClient());
  EXPECT_TRUE(ivousbd_engine_test::logHas("DataSocket: REFUSED connection from uid 65534"));
}

}  // namespace
