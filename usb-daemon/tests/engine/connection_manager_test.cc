/*
 * Checks how a connection manager keeps its table of exported devices and routes frames between
 * them and the client of a Unix socket. The tests play the client with plain socket calls, and a
 * fake transport records what reaches each device. Exporting takes two steps: setPendingClientId()
 * and then exportDevice(). Frames are handled on another thread, so results are awaited through a
 * condition variable, a counter or the log.
 */
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine_log.hpp"
#include "ivo/connection_manager.hpp"
#include "ivousbd_test/support.hpp"

namespace {

using namespace std::chrono_literals;
using ivousbd_engine_test::logHas;

// Records packet sizes only. The list is filled on the socket's queue, so m guards it and cv wakes
// the waiting test.
class CmTransport : public ivo::ExportedTransport {
 public:
  CmTransport(std::uint32_t id, std::string path) : id_(id), path_(std::move(path)) {}
  std::uint32_t deviceId() const override { return id_; }
  std::string portPath() const override { return path_; }
  int deliverLocalPacket(ivo::buffer packet) override {
    std::lock_guard lock(m);
    delivered.push_back(packet.size());
    cv.notify_all();
    return 0;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::size_t> delivered;

 private:
  std::uint32_t id_;
  std::string path_;
};

class ConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the data socket admits root, the console user or a group member; run as root";
    ivousbd_engine_test::logPath();
    path = ivo::paths().dataSocket();
    ASSERT_TRUE(cm.start(path));
    ASSERT_TRUE(cm.isListening());
  }
  int client() {
    // Read before connecting, because connect() can return before the server has accepted. A
    // changed generation shows that the client was admitted; the wait gives up after 1000 rounds
    // of 1 ms.
    std::uint64_t before = cm.dataSocket().clientGeneration();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    for (int i = 0; i < 1000 && cm.dataSocket().clientGeneration() == before; ++i) std::this_thread::sleep_for(1ms);
    return fd;
  }
  static void frame(int fd, std::int32_t id, std::size_t packet) {
    std::vector<std::uint8_t> f(8 + packet, 0);
    // The length counts the 4-byte id but not itself: a 96-byte packet has length 100 and takes
    // 104 bytes on the wire.
    auto length = static_cast<std::uint32_t>(packet + 4);
    std::memcpy(&f[0], &length, 4);
    std::memcpy(&f[4], &id, 4);
    ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  // Waits until the log holds the text (the frames are handled on the
  // socket's queue).
  static bool waitLog(const std::string &text) {
    for (int i = 0; i < 2000; ++i) {
      if (logHas(text)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  ivousbd_test::TempRoot root;
  std::string path;
  // Declared before cm, whose callback raises it, and atomic because that callback can run on
  // another thread.
  std::atomic<int> releaseAll{0};
  ivo::ConnectionManager cm{{[this] { ++releaseAll; }}};
};

TEST_F(ConnectionManagerTest, ExportTable) {
  std::vector<std::shared_ptr<CmTransport>> t;
  // Paths repeat after fifteen, so t[15] shares "1-1" with t[0].
  for (int i = 0; i < 16; ++i) t.push_back(std::make_shared<CmTransport>(0x1000 + i, "1-" + std::to_string(i % 15 + 1)));
  EXPECT_FALSE(cm.exportDevice(t[0]));  // no id: a plain "share"
  EXPECT_TRUE(logHas("DataSocket: refusing to export device 0x1000: no client device id (use share_id, not share)"));
  for (int i = 0; i < 14; ++i) {
    // Negative ids are valid; 0 is what the lookups return for no export.
    cm.setPendingClientId(i == 0 ? -5 : i);
    EXPECT_TRUE(cm.exportDevice(t[i])) << i;
  }
  cm.setPendingClientId(100);
  // The id 100 is free, so only the limit of 14 can refuse this.
  EXPECT_FALSE(cm.exportDevice(t[14]));
  EXPECT_TRUE(logHas("DataSocket: refusing to export device 0x100e: already exporting 14 devices, which is the "
                     "server's effective limit"));
  cm.setPendingClientId(3);
  // A device already in the table may be exported again under its id even when the table is full.
  EXPECT_TRUE(cm.exportDevice(t[3]));  // the same export again
  cm.setPendingClientId(3);
  // Frees a place, so the next refusal comes from the id and not from the limit.
  cm.releaseExport(t[13].get());
  EXPECT_FALSE(cm.exportDevice(t[15]));
  EXPECT_TRUE(logHas("DataSocket: refusing to export device 0x100f as id 3: device 0x1003 already holds that id"));
  EXPECT_EQ(cm.exportedId(t[0].get()), -5);
  EXPECT_EQ(cm.exportedId(t[15].get()), 0);
  EXPECT_EQ(cm.clientIdForDevice("1-3"), 2);
  EXPECT_EQ(cm.clientIdForDevice(""), 0);
  EXPECT_EQ(cm.exportCount(), 13u);
}

TEST_F(ConnectionManagerTest, RoutingAndTheClientsEnd) {
  auto dev = std::make_shared<CmTransport>(0x2000, "2-1");
  auto other = std::make_shared<CmTransport>(0x2001, "2-2");
  cm.setPendingClientId(7);
  ASSERT_TRUE(cm.exportDevice(dev));
  cm.setPendingClientId(8);
  ASSERT_TRUE(cm.exportDevice(other));
  int fd = client();
  frame(fd, 7, 96);
  {
    std::unique_lock lock(dev->m);
    // The predicate is checked before waiting, so a frame delivered earlier is not missed.
    ASSERT_TRUE(dev->cv.wait_for(lock, 10s, [&] { return dev->delivered.size() == 1; }));
  }
  frame(fd, 99, 96);
  // The log tells an id that was never exported from one already released, as with id 8 below.
  EXPECT_TRUE(waitLog("DataSocket: dropping 96-byte frame for device id 99: no device exported under that id, and "
                      "none ever was (2 exported) -- possible misroute"));
  cm.releaseExport(other.get());
  EXPECT_TRUE(logHas("DataSocket: releasing device 0x2001 (id 8)"));
  frame(fd, 8, 100);
  EXPECT_TRUE(waitLog("DataSocket: dropping 100-byte frame for device id 8 -- already released (teardown race, expected)"));

  // What the export sends reaches the client under its id.
  ivo::buffer packet;
  packet.resize(96);
  // The sender is bound to id 7 and puts it in the frame head, after the length.
  EXPECT_EQ(cm.dataSocketSender(7)(packet), 0);
  std::uint8_t head[8];
  ASSERT_EQ(::recv(fd, head, 8, MSG_WAITALL), 8);
  std::int32_t id;
  std::memcpy(&id, head + 4, 4);
  EXPECT_EQ(id, 7);

  // The client ends: every share is to be released, and until that has
  // happened a new client's frames for the old id reach nothing.
  ::close(fd);
  for (int i = 0; i < 2000 && releaseAll == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(releaseAll, 1);
  EXPECT_TRUE(logHas("DataSocket: releasing 1 remaining exported device(s) after client disconnect"));
  int next = client();
  frame(next, 7, 120);
  EXPECT_TRUE(waitLog("DataSocket: dropping 120-byte frame for device id 7 -- already released"));
  // Still only the first client's frame: the new client's frame for id 7 was dropped.
  EXPECT_EQ(dev->delivered.size(), 1u);
  ::close(next);
  EXPECT_FALSE(cm.connect("host:1"));
}

}  // namespace
