// The virtual-channel relay on a real local socket, with a forked process
// as the extension's side and a stand-in custom channel as the server's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "extension_test_support.hpp"
#include "extensions/virtual_channel_private.hpp"
#include "zul/zul-custom-channel.h"
#include "zul/zul-extensions-virtual-channel.h"

namespace ext = zul::features::extensions;

// --- A stand-in custom channel ---

G_DECLARE_FINAL_TYPE(ZulTestCustomChannel, zul_test_custom_channel, ZUL, TEST_CUSTOM_CHANNEL, GObject)
struct _ZulTestCustomChannel {
  GObject parent_instance;
  // A pointer because GObject allocates instances as zeroed memory and runs no C++ constructors.
  // The vector is therefore created in the instance init and deleted in finalize. It holds the
  // size of each message the relay passed on, not the content.
  std::vector<std::size_t> *sent;
  // Starts at zero because the instance memory is zero-filled.
  int closes;
};
// The relay calls the channel through this interface. Lambdas without captures convert to the
// plain function pointers that the interface struct holds, and they record the calls so that tests
// can check them.
static void relay_test_iface_init(ZulExtensionCustomChannelInterface *iface) {
  iface->send_message = [](ZulExtensionCustomChannel *self, GBytes *payload) {
    ZUL_TEST_CUSTOM_CHANNEL(self)->sent->push_back(g_bytes_get_size(payload));
  };
  iface->close = [](ZulExtensionCustomChannel *self) { ZUL_TEST_CUSTOM_CHANNEL(self)->closes++; };
}
// The macro declares the init functions and defines zul_test_custom_channel_parent_class, which
// finalize uses, so it has to come before them.
G_DEFINE_FINAL_TYPE_WITH_CODE(ZulTestCustomChannel, zul_test_custom_channel, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(ZUL_TYPE_EXTENSION_CUSTOM_CHANNEL, relay_test_iface_init))
static void zul_test_custom_channel_finalize(GObject *o) {
  delete ZUL_TEST_CUSTOM_CHANNEL(o)->sent;
  // The parent's finalize has to run last, because it completes the destruction of the object.
  G_OBJECT_CLASS(zul_test_custom_channel_parent_class)->finalize(o);
}
static void zul_test_custom_channel_class_init(ZulTestCustomChannelClass *k) {
  G_OBJECT_CLASS(k)->finalize = zul_test_custom_channel_finalize;
}
static void zul_test_custom_channel_init(ZulTestCustomChannel *self) { self->sent = new std::vector<std::size_t>(); }

namespace {

// The log target that logged() and log_count() filter on.
constexpr const char *kRelayTarget = "ZUL:extensions-virtual-channel";

// A forked process that connects to the relay on command. Commands on its
// control pipe: 'C' <len> <bytes> <path NUL>: connect and send the bytes;
// 'W' <4-byte count>: write that many bytes on the last connection; 'X':
// close the last connection; 'Q': exit. It never reads its connections.
class RelayConnector {
 public:
  // The extension's side has to be a separate process because the relay checks the pid of whoever
  // connects. The connector is created before the relay, so that its pid can be given to make().
  RelayConnector() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    // The child gives up its copy of the write end. If it kept it, its own reads would not see the
    // end of the pipe when the parent goes away. relay_connector_child does not return, so the
    // child never runs any test code.
    if (pid_ == 0) {
      ::close(fds[1]);
      relay_connector_child(fds[0]);
    }
    ::close(fds[0]);
    ctl_ = fds[1];
  }
  ~RelayConnector() {
    // The polite exit may go unread if the child is blocked in a large write, so a kill follows.
    // It has to come before waitpid, which would otherwise wait for as long as the child is stuck,
    // and which then reaps the process.
    const char q = 'Q';
    (void)!::write(ctl_, &q, 1);
    ::close(ctl_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  // The length travels in one byte, so at most 255 bytes can be sent; a token takes 32. An empty
  // vector makes a connection that sends no token. The NUL marks the end of the path, which has no
  // length of its own.
  void connect(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    std::vector<std::uint8_t> cmd{'C', std::uint8_t(bytes.size())};
    cmd.insert(cmd.end(), bytes.begin(), bytes.end());
    cmd.insert(cmd.end(), path.begin(), path.end());
    cmd.push_back(0);
    (void)!::write(ctl_, cmd.data(), cmd.size());
  }
  void write_bytes(std::uint32_t n) {
    // The count goes out lowest byte first, and the child puts it together in the same order: 3000
    // is 0x0BB8 and is sent as B8 0B 00 00.
    std::uint8_t cmd[5] = {'W', std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
    (void)!::write(ctl_, cmd, sizeof cmd);
  }
  void close_last() {
    const char x = 'X';
    (void)!::write(ctl_, &x, 1);
  }

 private:
  [[noreturn]] static void relay_connector_child(int ctl) {
    std::vector<int> open;
    // Commands are read a byte at a time, so that no byte of the next command is swallowed when
    // several are waiting in the pipe.
    auto read_byte = [&](std::uint8_t &b) { return ::read(ctl, &b, 1) == 1; };
    for (;;) {
      std::uint8_t c = 0;
      // The end of the control pipe counts as 'Q'. _exit skips the exit handlers and static
      // destructors inherited from the test process, which must run only there.
      if (!read_byte(c) || c == 'Q') ::_exit(0);
      if (c == 'C') {
        std::uint8_t n = 0;
        read_byte(n);
        std::uint8_t token[255];
        for (int i = 0; i < n; ++i) read_byte(token[i]);
        char path[200];
        // The loop keeps one byte for the NUL, so at most 199 characters of the path are stored.
        std::size_t len = 0;
        while (len + 1 < sizeof path && read_byte(reinterpret_cast<std::uint8_t &>(path[len])) && path[len] != 0) ++len;
        path[len] = 0;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path, len + 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) (void)!::write(fd, token, n);
        // The descriptor stays open after the token is sent, because closing it would end the
        // connection. 'W' and 'X' act on the newest entry.
        open.push_back(fd);
      } else if (c == 'W') {
        std::uint8_t b[4];
        for (auto &x : b) read_byte(x);
        // The top byte is widened before the shift: as an int, a value of 0x80 or more moved up by
        // 24 bits would not fit.
        const std::uint32_t n = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
        std::vector<std::uint8_t> data(n, 0x5a);
        // This write blocks while the socket is full, and the child takes no further commands
        // until it finishes.
        if (!open.empty()) (void)!::write(open.back(), data.data(), data.size());
      } else if (c == 'X') {
        if (!open.empty()) {
          ::close(open.back());
          open.pop_back();
        }
      }
    }
  }

  pid_t pid_ = -1;
  int ctl_ = -1;
};

// Returns a copy, so that a test can change or shorten the token without touching the relay's own
// bytes.
std::vector<std::uint8_t> relay_token_of(ZulExtensionsVirtualChannel *relay) {
  gsize n = 0;
  const auto *p = static_cast<const std::uint8_t *>(g_bytes_get_data(zul_extensions_virtual_channel_get_auth_token(relay), &n));
  return std::vector<std::uint8_t>(p, p + n);
}

// Gives each test a temporary runtime directory, where the relay puts its socket. A test usually
// forks a connector, calls make() with its pid, and then follows the relay through its log lines,
// its state and the signals counted here.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable is remembered as an empty string, and TearDown turns that back into unset.
    old_runtime_ = g_getenv("XDG_RUNTIME_DIR") ? g_getenv("XDG_RUNTIME_DIR") : "";
    g_setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), TRUE);
  }
  void TearDown() override {
    if (relay_ != nullptr) g_object_unref(relay_);
    if (custom_ != nullptr) g_object_unref(custom_);
    if (old_runtime_.empty())
      g_unsetenv("XDG_RUNTIME_DIR");
    else
      g_setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), TRUE);
  }

  // pid names the one process the relay will let in. The relay gets extension id 3 and connection
  // id 7, and the signal handlers check that both come back, with the connection id first.
  void make(const char *ns, gint64 pid) {
    ZulChannelName *name = zul_channel_name_new(ns, "chat");
    GError *error = nullptr;
    relay_ = zul_extensions_virtual_channel_new(name, 3, 7, pid, nullptr, &error);
    zul_channel_name_unref(name);
    ASSERT_NE(relay_, nullptr) << (error != nullptr ? error->message : "");
    // Set before anything can connect. The 200 is the time in milliseconds that a connection has
    // to deliver its token, as the line "No token within 200 ms" shows.
    ext::relay_set_timing_for_tests(relay_, 20, 200);
    for (const char *signal : {"request-channel", "channel-connected", "channel-disconnected"}) {
      // One handler serves the three signals. The unary plus turns the lambda into a plain
      // function pointer, which G_CALLBACK can cast, and the fixture travels as the user data.
      g_signal_connect(relay_, signal, G_CALLBACK(+[](GObject *, guint cid, guint eid, ZulChannelName *, gpointer d) {
                         auto *self = static_cast<RelayTest *>(d);
                         EXPECT_EQ(cid, 7u);
                         EXPECT_EQ(eid, 3u);
                         self->signals_.push_back(self->current_);
                       }),
                       this);
    }
  }

  // The signals seen so far, by name.
  std::size_t count(const std::string &signal) {
    // The handlers record current_, which stays "signal" in these tests, so this gives the total
    // over the three signals. The total follows the life of a relay: 1 after request-channel, 2
    // after channel-connected and 3 after channel-disconnected.
    return std::count(signals_.begin(), signals_.end(), signal);
  }

  bool logged(const std::string &text) { return ext::test::ext_has_log(logs_, seen_, kRelayTarget, text); }
  bool wait_log(const std::string &text, int ms = 5000) {
    return zul::testing::iterate_until([&] { return logged(text); }, std::chrono::milliseconds(ms));
  }
  std::size_t log_count(const std::string &text) {
    // Called for its side effect: it moves newly captured records into seen_, which is then
    // counted. The result does not matter.
    logged("");
    return std::count_if(seen_.begin(), seen_.end(), [&](const auto &r) {
      return r.target == kRelayTarget && r.message.find(text) != std::string::npos;
    });
  }

  void attach() {
    // The fixture keeps its own reference, so the recorded sizes and closes can still be read
    // after the relay has closed. The relay may refuse the channel, and that is left for the test
    // to check.
    custom_ = ZUL_TEST_CUSTOM_CHANNEL(g_object_new(zul_test_custom_channel_get_type(), nullptr));
    zul_extensions_virtual_channel_add_custom_channel(relay_, G_OBJECT(custom_));
  }

  zul::test::TempDir dir_;
  std::string old_runtime_;
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  std::vector<zul::testing::CapturedRecord> seen_;
  ZulExtensionsVirtualChannel *relay_ = nullptr;
  ZulTestCustomChannel *custom_ = nullptr;
  std::vector<std::string> signals_;
  std::string current_ = "signal";
};

TEST_F(RelayTest, SocketIsPrivateAndTheTokenFresh) {
  make("ns.example", 1);
  // Copied because the path is checked again after the relay, which owns the original string, has
  // been destroyed.
  const std::string path = zul_extensions_virtual_channel_get_relay_path(relay_);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Just the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string base = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(base.rfind("zulextensions_", 0), 0u);
  // The prefix has 14 characters, so the whole file name has 22.
  EXPECT_EQ(base.size(), std::string("zulextensions_").size() + 8);
  EXPECT_EQ(relay_token_of(relay_).size(), 32u);
  // A second relay: its own file and token.
  ZulChannelName *name = zul_channel_name_new("ns.example", "other");
  ZulExtensionsVirtualChannel *second = zul_extensions_virtual_channel_new(name, 3, 7, 1, nullptr, nullptr);
  zul_channel_name_unref(name);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(std::string(zul_extensions_virtual_channel_get_relay_path(second)), path);
  // Same ids and same namespace, yet the tokens differ, so the token does not depend on those.
  EXPECT_NE(relay_token_of(second), relay_token_of(relay_));
  g_object_unref(second);
  // The file goes with the relay.
  g_clear_object(&relay_);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// The C entry points over the socket-path and process lookups hand their
// failures to the caller's GError, and a relay that finds no socket folder
// fails with the lookup's error.
TEST_F(RelayTest, LookupFailuresReachTheCCaller) {
  // The path comes back through an out parameter and belongs to the caller, who frees it. On
  // failure the function returns null, leaves the path null and sets the error, which has to be
  // cleared before it is passed in again.
  char *path = nullptr;
  GError *error = nullptr;
  GSocketAddress *address = zul_unix_socket_address_new("probe.sock", &path, &error);
  ASSERT_NE(address, nullptr) << (error != nullptr ? error->message : "");
  EXPECT_EQ(std::string(path), dir_ / "ZUL0VIEWER.zul/probe.sock");
  g_free(path);
  path = nullptr;
  g_object_unref(address);

  // Relative values are ignored: no folder for the application group.
  const std::string home = g_getenv("HOME") ? g_getenv("HOME") : "";
  g_setenv("XDG_RUNTIME_DIR", "relative", TRUE);
  // The runtime directory and the home directory are relative and the data directory is unset, so
  // no fallback can provide an absolute folder.
  g_unsetenv("XDG_DATA_HOME");
  g_setenv("HOME", "relative", TRUE);
  EXPECT_EQ(zul_unix_socket_address_new("probe.sock", &path, &error), nullptr);
  EXPECT_EQ(path, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(error->message, "Unable to get App Group container path");
  g_clear_error(&error);
  ZulChannelName *name = zul_channel_name_new("ns.example", "chat");
  EXPECT_EQ(zul_extensions_virtual_channel_new(name, 3, 7, 1, nullptr, &error), nullptr);
  zul_channel_name_unref(name);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Unable to get App Group container path");
  g_clear_error(&error);
  // Put back here because the fixture restores just XDG_RUNTIME_DIR.
  g_setenv("HOME", home.c_str(), TRUE);

  char *own = zul_get_realpath_from_pid(::getpid(), &error);
  ASSERT_NE(own, nullptr) << (error != nullptr ? error->message : "");
  EXPECT_EQ(own[0], '/');
  g_free(own);
  // Linux pids stay below 2^22 = 4,194,304, so no process can have this one.
  EXPECT_EQ(zul_get_realpath_from_pid(999999999, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  EXPECT_STREQ(error->message, "Unable to get real path for 999999999: No such file or directory (os error 2)");
  g_clear_error(&error);
}

TEST_F(RelayTest, WrongProcessThenWrongTokenAreRefusedAndTheRightOneGetsIn) {
  RelayConnector right;
  make("ns.example", right.pid());
  const std::string path = zul_extensions_virtual_channel_get_relay_path(relay_);
  // This process is not the one named.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // This connection has sent no token, so the refusal shows that the pid is checked first.
  ASSERT_TRUE(wait_log(fmt::format("Unauthorized process (Invalid PID, expected {}, actual {}) connected to the pipe, rejecting it",
                                   right.pid(), ::getpid())));
  ::close(fd);
  std::vector<std::uint8_t> wrong = relay_token_of(relay_);
  // One bit is flipped in the last of the 32 bytes, so a comparison that stopped short of the end
  // would let it through.
  wrong[31] ^= 1;
  right.connect(path, wrong);
  ASSERT_TRUE(wait_log("Unauthorized process (Auth token does not match) connected to the pipe, rejecting it"));
  EXPECT_FALSE(zul_extensions_virtual_channel_is_extension_connected(relay_));
  // The two refusals have not ended listening: the same relay still admits the right process with
  // the right token.
  right.connect(path, relay_token_of(relay_));
  ASSERT_TRUE(wait_log("Accepted connection from authorized process"));
  EXPECT_TRUE(zul_extensions_virtual_channel_is_extension_connected(relay_));
  EXPECT_EQ(count("signal"), 1u);  // request-channel
  // A second connection after the authenticated one is closed at once.
  right.connect(path, relay_token_of(relay_));
  zul::testing::iterate_for(std::chrono::milliseconds(100));
  // The count is still 1, so the extra connection did not ask for the channel again.
  EXPECT_EQ(count("signal"), 1u);
}

// Unlike a wrong token, a short one ends listening. The correct token sent afterwards therefore no
// longer gets in.
TEST_F(RelayTest, AShortTokenEndsListening) {
  RelayConnector right;
  make("ns.example", right.pid());
  const std::string path = zul_extensions_virtual_channel_get_relay_path(relay_);
  std::vector<std::uint8_t> short_token = relay_token_of(relay_);
  short_token.pop_back();
  right.connect(path, short_token);
  // Closing makes the relay see the end of the stream after 31 bytes. With the connection left
  // open it would run into the 200 ms limit instead and log a different failure.
  right.close_last();
  ASSERT_TRUE(wait_log("Accept pipe connection failed (Received less bytes than expected)"));
  right.connect(path, relay_token_of(relay_));
  zul::testing::iterate_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(zul_extensions_virtual_channel_is_extension_connected(relay_));
}

TEST_F(RelayTest, TheTokenMustComeSoonAndFewMayWaitForIt) {
  RelayConnector right;
  make("ns.example", right.pid());
  const std::string path = zul_extensions_virtual_channel_get_relay_path(relay_);
  // Empty vectors make connections that send no token. With five of them at once one is over the
  // limit and turned away, while those still waiting run into the deadline.
  for (int i = 0; i < 5; ++i) right.connect(path, {});
  ASSERT_TRUE(wait_log("Too many unauthenticated connections, rejecting one"));
  ASSERT_TRUE(wait_log("Accept pipe connection failed (No token within 200 ms)"));
  EXPECT_FALSE(zul_extensions_virtual_channel_is_extension_connected(relay_));
}

TEST_F(RelayTest, BytesBothWaysAndTheirCounts) {
  RelayConnector right;
  make("ns.example", right.pid());
  ZulVirtualChannelInfo *info = zul_virtual_channel_info_new("chat");
  zul_extensions_virtual_channel_update_info(relay_, info);
  EXPECT_EQ(zul_virtual_channel_info_get_status(info), ZUL_VIRTUAL_CHANNEL_STATUS_WAITING);
  // Attaching before the extension connected is refused.
  attach();
  // The refused channel stays in custom_ and is offered again once the extension has connected.
  EXPECT_TRUE(logged("because the extension is not connected"));
  EXPECT_FALSE(zul_extensions_virtual_channel_is_connected(relay_));
  right.connect(zul_extensions_virtual_channel_get_relay_path(relay_), relay_token_of(relay_));
  ASSERT_TRUE(wait_log("Extension connected"));
  zul_extensions_virtual_channel_add_custom_channel(relay_, G_OBJECT(custom_));
  EXPECT_TRUE(zul_extensions_virtual_channel_is_connected(relay_));
  EXPECT_EQ(count("signal"), 2u);  // request-channel, channel-connected
  right.write_bytes(3000);
  // The bytes may arrive in pieces of varying size, so the test waits for the sum and not for a
  // number of messages.
  ASSERT_TRUE(zul::testing::iterate_until([&] {
    std::size_t total = 0;
    for (auto n : *custom_->sent) total += n;
    return total == 3000;
  }));
  // With at most 1024 bytes in a message, 3000 bytes need at least three: 1024 + 1024 + 952.
  EXPECT_GE(custom_->sent->size(), 3u);
  for (auto n : *custom_->sent) EXPECT_LE(n, 1024u);
  GBytes *from_server = g_bytes_new("hello", 5);
  // The other direction: a message from the server is written to the extension's socket. The
  // connector does not read, but five bytes fit in the socket's buffer, so the write completes.
  g_signal_emit_by_name(custom_, "message-received", from_server);
  g_bytes_unref(from_server);
  ASSERT_TRUE(wait_log("Written 5 bytes to extension pipe connection"));
  // Fills the same info object again, so the status and both counts are as of this call.
  zul_extensions_virtual_channel_update_info(relay_, info);
  EXPECT_EQ(zul_virtual_channel_info_get_status(info), ZUL_VIRTUAL_CHANNEL_STATUS_CONNECTED);
  EXPECT_EQ(zul_virtual_channel_info_get_read_bytes(info), 3000u);
  EXPECT_EQ(zul_virtual_channel_info_get_written_bytes(info), 5u);
  // A second custom channel is refused; the first stays.
  GObject *other = G_OBJECT(g_object_new(zul_test_custom_channel_get_type(), nullptr));
  zul_extensions_virtual_channel_add_custom_channel(relay_, other);
  EXPECT_TRUE(logged("is already attached"));
  g_object_unref(other);
  // The extension closes: the relay closes and says so.
  right.close_last();
  ASSERT_TRUE(wait_log("Extension disconnected"));
  EXPECT_EQ(count("signal"), 3u);
  // When the extension goes away the relay closes the custom channel too, once. The explicit close
  // that follows finds the relay closed and just logs.
  EXPECT_EQ(custom_->closes, 1);
  zul_extensions_virtual_channel_close(relay_);
  EXPECT_TRUE(logged("Virtual channel already closed"));
  zul_virtual_channel_info_unref(info);
}

TEST_F(RelayTest, AnExtensionThatDoesNotReadIsClosedAfterItsStrikes) {
  struct Case {
    const char *ns;
    // How many times the relay logs that it is waiting more before it gives up. A third-party
    // channel is closed at the first strike; one in the "zul" namespace gets nine more waits and
    // is closed at the tenth.
    std::size_t waiting_more;
  } cases[] = {{"ns.example", 0}, {"zul", 9}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ns);
    seen_.clear();
    signals_.clear();
    // A new process for each case, created before make() because the relay needs its pid.
    RelayConnector right;
    make(c.ns, right.pid());
    right.connect(zul_extensions_virtual_channel_get_relay_path(relay_), relay_token_of(relay_));
    ASSERT_TRUE(wait_log("Extension connected"));
    attach();
    // More than the socket holds: the write cannot finish.
    std::vector<std::uint8_t> big(8 << 20, 1);
    // The payload is 8 << 20 = 8,388,608 bytes, and the connector does not read its connections,
    // so the write stalls once the socket is full.
    GBytes *bytes = g_bytes_new(big.data(), big.size());
    g_signal_emit_by_name(custom_, "message-received", bytes);
    g_bytes_unref(bytes);
    ASSERT_TRUE(wait_log("Extension did not read the data in a reasonable amount of time, closing virtual channel"));
    // Compared exactly, so one wait too many or too few fails. This relies on seen_ having been
    // cleared for the case.
    EXPECT_EQ(log_count("reasonable amount of time, waiting more"), c.waiting_more);
    EXPECT_EQ(count("signal"), 3u);
    // g_clear_object also nulls the pointers, so TearDown does not release them again after the
    // last case.
    g_clear_object(&relay_);
    g_clear_object(&custom_);
  }
}

TEST_F(RelayTest, TheServerSideGoingAwayClosesTheRelay) {
  RelayConnector right;
  make("ns.example", right.pid());
  right.connect(zul_extensions_virtual_channel_get_relay_path(relay_), relay_token_of(relay_));
  ASSERT_TRUE(wait_log("Extension connected"));
  attach();
  // The relay handles this signal while it is being emitted, so the checks below do not run the
  // loop. By then request-channel, channel-connected and channel-disconnected have been emitted,
  // which makes three.
  g_signal_emit_by_name(custom_, "channel-disconnected");
  EXPECT_TRUE(logged("Custom channel disconnected"));
  EXPECT_EQ(count("signal"), 3u);
  EXPECT_FALSE(zul_extensions_virtual_channel_is_connected(relay_));
}

}  // namespace
