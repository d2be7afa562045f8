// Local socket streams, their connector and acceptor through the C
// interface, over real sockets in a private directory: settings and their
// defaults, names and credentials, failures and their GErrors, consumed
// settings objects.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <wuk/wuk-errors.h>
#include <wuk/wuk-unix-socket-acceptor.h>
#include <wuk/wuk-unix-socket-connector.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "main_loop.h"
#include "capi/unix_socket_stream.hpp"

namespace {

using wuk::capi::test::MainLoopFixture;

// Drives local socket connectors, acceptors and streams through their asynchronous C calls, on
// real socket files. A call gets a Slot as its user data, on_ready stores the result there, wait
// runs the main loop until it arrives, and the matching finish call turns it into an object or a
// GError. The fixture's listen and connect wrap that sequence; a test that must act between start
// and finish keeps a Slot of its own. A Slot has to outlive its call, because the callback writes
// through a raw pointer, and it serves one call only.
struct Slot {
  GAsyncResult *result = nullptr;
  ~Slot() {
    if (result) g_object_unref(result);
  }
};

// The result is borrowed for the length of the callback, so a reference is taken here for the
// later finish call. The Slot's destructor gives it back.
void on_ready(GObject *, GAsyncResult *result, gpointer data) {
  static_cast<Slot *>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Each test works in its own folder, so fixed names such as "file" or "stale.sock" do not collide
// between tests.
class UnixSockets : public ::testing::Test, public MainLoopFixture {
 protected:
  // A death test's child runs the test again from the start and ends by the
  // failed check, before any TearDown: it takes the folder of the test that
  // started it (named in the environment), which that test removes.
  static constexpr const char *kInheritedDir = "WUK_CAPI_TEST_SOCKET_DIR";
  void SetUp() override {
    if (const char *inherited = std::getenv(kInheritedDir)) {
      dir_ = inherited;
      return;
    }
    dir_ = zul::test::make_temp_dir("wuk-capi", true);
    ASSERT_NE(dir_, "");
    // Set only once the folder exists: TearDown runs even after a failed SetUp and must then have
    // nothing to remove.
    owned_ = true;
    ::setenv(kInheritedDir, dir_.c_str(), 1);
  }
  void TearDown() override {
    if (!owned_) return;
    ::unsetenv(kInheritedDir);
    zul::test::remove_tree(dir_);
  }
  std::string path(const std::string &n) const { return dir_ + "/" + n; }

  // The returned pointer is borrowed from the Slot, so finish has to be called while the Slot is
  // alive. If the loop gives up first, the check fails and null is returned.
  GAsyncResult *wait(Slot &slot) {
    EXPECT_TRUE(run_until([&] { return slot.result != nullptr; }));
    return slot.result;
  }
  // Uses up the config: callers pass a fresh one and do not unref it. One who wants to touch it
  // afterwards must take a reference beforehand. The acceptor returned belongs to the caller.
  WukUnixSocketAcceptor *listen(WukUnixSocketAcceptorConfig *config, GError **error) {
    Slot slot;
    wuk_unix_socket_acceptor_new_async(config, nullptr, on_ready, &slot);
    return wuk_unix_socket_acceptor_new_finish(wait(slot), error);
  }
  // Binds with default settings. A failure is recorded but does not stop the test, so null can
  // come back.
  WukUnixSocketAcceptor *listen_at(const std::string &p) {
    GError *error = nullptr;
    auto *a = listen(wuk_unix_socket_acceptor_config_new(p.c_str()), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    return a;
  }
  // Leaves the connector usable, so a test may call this repeatedly on the same one. The Slot dies
  // on return and drops its hold on the finished result.
  WukUnixSocketStream *connect(WukUnixSocketConnector *c, GError **error) {
    Slot slot;
    wuk_unix_socket_connector_connect_async(c, nullptr, on_ready, &slot);
    return wuk_unix_socket_connector_connect_finish(c, wait(slot), error);
  }
  WukUnixSocketStream *accept(WukUnixSocketAcceptor *a) {
    Slot slot;
    wuk_unix_socket_acceptor_accept_async(a, nullptr, on_ready, &slot);
    return wuk_unix_socket_acceptor_accept_finish(a, wait(slot), nullptr);
  }
  static mode_t mode_of(const std::string &p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: a
    // socket's 0140600 becomes 0600.
    return st.st_mode & 07777;
  }
  // lstat does not follow links, so this asks about the entry at the path itself.
  static bool exists(const std::string &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  // Closing a bound socket does not remove its file, so what remains is a name with no listener
  // behind it. The function must return void, since ASSERT_EQ leaves it by a plain return.
  static void make_stale(const std::string &p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::close(fd);
  }
  // Takes ownership of a GLib string and frees it. Null becomes "<null>", so that an unnamed end
  // can be compared like any other name.
  static std::string take(char *s) {
    std::string out = s ? s : "<null>";
    g_free(s);
    return out;
  }
  std::string dir_;
  // True only in the process that made dir_. In a death test's child it stays false, so the child
  // never deletes the folder its parent is using.
  bool owned_ = false;
};

TEST_F(UnixSockets, ConnectAndAcceptGiveStreamsWithNamesAndCredentials) {
  const std::string p = path("a.sock");
  WukUnixSocketAcceptor *a = listen_at(p);
  ASSERT_NE(a, nullptr);
  // No mode was set, so this is the default: access for the owner alone.
  EXPECT_EQ(mode_of(p), 0600u);
  WukUnixSocketConnector *c = wuk_unix_socket_connector_new(p.c_str(), 0);
  EXPECT_EQ(take(wuk_unix_socket_connector_name(c)), p);
  // The accept is started before the connect and needs its own Slot, because both complete in the
  // same loop.
  Slot accepted;
  wuk_unix_socket_acceptor_accept_async(a, nullptr, on_ready, &accepted);
  WukUnixSocketStream *client = connect(c, nullptr);
  ASSERT_NE(client, nullptr);
  WukUnixSocketStream *server = wuk_unix_socket_acceptor_accept_finish(a, wait(accepted), nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(g_async_result_get_source_object(accepted.result), G_OBJECT(a)) << "source object";
  g_object_unref(a);  // unref of the source object reference above

  // The client never bound its socket and so has no name. That is also why the server sees no peer
  // name, while the acceptor's path appears as the server's local name and the client's peer name.
  EXPECT_EQ(take(wuk_unix_socket_stream_local_name(client)), "<null>");
  EXPECT_EQ(take(wuk_unix_socket_stream_peer_name(client)), p);
  EXPECT_EQ(take(wuk_unix_socket_stream_local_name(server)), p);
  EXPECT_EQ(take(wuk_unix_socket_stream_peer_name(server)), "<null>");

  // Both ends live in this process, so the peer's user, group and process ids must be our own.
  WukPeerCredentials *cred = wuk_unix_socket_stream_try_peer_credentials(server);
  ASSERT_NE(cred, nullptr);
  // Group and process id come through out parameters, with the return value telling whether they
  // are known.
  guint32 gid = 0, pid = 0;
  EXPECT_EQ(wuk_peer_credentials_user_id(cred), getuid());
  EXPECT_TRUE(wuk_peer_credentials_group_id(cred, &gid));
  EXPECT_EQ(gid, getgid());
  EXPECT_TRUE(wuk_peer_credentials_process_id(cred, &pid));
  EXPECT_EQ(pid, static_cast<guint32>(getpid()));
  wuk_peer_credentials_free(cred);

  // A second connect is a stream of its own.
  Slot second;
  wuk_unix_socket_acceptor_accept_async(a, nullptr, on_ready, &second);
  WukUnixSocketStream *client2 = connect(c, nullptr);
  ASSERT_NE(client2, nullptr);
  EXPECT_NE(client2, client);
  WukUnixSocketStream *server2 = wuk_unix_socket_acceptor_accept_finish(a, wait(second), nullptr);
  ASSERT_NE(server2, nullptr);

  for (auto *s : {client, server, client2, server2}) g_object_unref(s);
  // The finished tasks hold the acceptor as their source object.
  g_clear_object(&accepted.result);
  g_clear_object(&second.result);
  g_object_unref(c);
  g_object_unref(a);
  // The condition is never true: this just runs the loop for 50 ms, so that cleanup still pending
  // can finish before the path is checked.
  run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(exists(p));  // the acceptor removed its socket file
}

TEST_F(UnixSockets, PeerCredentialsTaskAndCancellation) {
  const std::string p = path("c.sock");
  WukUnixSocketAcceptor *a = listen_at(p);
  WukUnixSocketConnector *c = wuk_unix_socket_connector_new(p.c_str(), 0);
  // No accept is needed here: the kernel completes a connect to a listening local socket before
  // anyone accepts it.
  WukUnixSocketStream *client = connect(c, nullptr);
  ASSERT_NE(client, nullptr);

  Slot slot;
  wuk_unix_socket_stream_peer_credentials_async(client, nullptr, on_ready, &slot);
  EXPECT_EQ(slot.result, nullptr);  // never inline
  GError *error = nullptr;
  WukPeerCredentials *cred = wuk_unix_socket_stream_peer_credentials_finish(client, wait(slot), &error);
  ASSERT_NE(cred, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(wuk_peer_credentials_user_id(cred), getuid());
  wuk_peer_credentials_free(cred);

  // Cancelled before it ran: cancelled, although the answer is at hand.
  GCancellable *cancellable = g_cancellable_new();
  g_cancellable_cancel(cancellable);
  Slot cancelled;
  wuk_unix_socket_stream_peer_credentials_async(client, cancellable, on_ready, &cancelled);
  EXPECT_EQ(wuk_unix_socket_stream_peer_credentials_finish(client, wait(cancelled), &error), nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  // Frees the error and nulls the pointer, which GLib requires before the same location is passed
  // to another call.
  g_clear_error(&error);
  g_object_unref(cancellable);
  g_object_unref(client);
  g_object_unref(c);
  g_object_unref(a);
}

TEST_F(UnixSockets, ConnectFailuresAreConnectorErrorsWithTheIoText) {
  make_stale(path("stale.sock"));
  std::ofstream(path("file")) << "x";
  struct Case {
    std::string name;
    const char *text;
  };
  // A leftover socket and a regular file are refused alike, since neither has a listener. The last
  // name is 201 bytes long, more than sun_path can hold.
  const Case cases[] = {
      {path("missing.sock"), "No such file or directory"},
      {path("stale.sock"), "Connection refused"},
      {"", "cannot make an empty path absolute"},
      {path("file"), "Connection refused"},
      {"/" + std::string(200, 'x'), "path must be shorter than SUN_LEN"},
  };
  for (const auto &c : cases) {
    WukUnixSocketConnector *connector = wuk_unix_socket_connector_new(c.name.c_str(), 0);
    GError *error = nullptr;
    EXPECT_EQ(connect(connector, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, wuk_connector_error_quark());
    // All five causes share one domain and code; only the end of the message tells them apart.
    EXPECT_EQ(error->code, 2);
    EXPECT_TRUE(g_str_has_prefix(error->message, "cannot connect a new stream: cannot open stream: ")) << error->message;
    EXPECT_NE(std::string(error->message).find(c.text), std::string::npos) << error->message;
    g_error_free(error);
    // The connector stays usable: a later connect tries again.
    EXPECT_EQ(connect(connector, nullptr), nullptr);
    g_object_unref(connector);
  }
}

TEST_F(UnixSockets, RelativeNamesResolveAtConnectAndAtCreation) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  WukUnixSocketAcceptor *a = listen_at("rel.sock");
  ASSERT_NE(a, nullptr);
  // The acceptor fixes its absolute name when it is created. The connector keeps the name as given
  // and resolves it at each connect: first to rel.sock in dir_, then, after the move to the root,
  // to /rel.sock, which does not exist.
  EXPECT_EQ(take(wuk_unix_socket_acceptor_local_name(a)), path("rel.sock"));
  WukUnixSocketConnector *c = wuk_unix_socket_connector_new("rel.sock", 1500);
  EXPECT_EQ(take(wuk_unix_socket_connector_name(c)), "rel.sock");
  WukUnixSocketStream *s = connect(c, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(take(wuk_unix_socket_stream_peer_name(s)), path("rel.sock"));
  // From elsewhere the same relative name finds nothing.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(connect(c, nullptr), nullptr);
  g_object_unref(s);
  g_object_unref(c);
  g_object_unref(a);
}

TEST_F(UnixSockets, SocketModes) {
  struct Case {
    int mode;
    std::optional<mode_t> bits;
  };
  // 2541 is decimal for octal 04755; the expected 0755 shows that the setuid bit is dropped, as
  // mode_of would have reported it. Zero is a real mode that denies all access, not a request for
  // the default, and -1 leaves the file's mode alone.
  const Case cases[] = {{2541, 0755u}, {0, 0u}, {0640, 0640u}, {-1, std::nullopt}};
  int i = 0;
  for (const auto &c : cases) {
    const std::string p = path("m" + std::to_string(i++) + ".sock");
    WukUnixSocketAcceptorConfig *config = wuk_unix_socket_acceptor_config_new(p.c_str());
    wuk_unix_socket_acceptor_config_set_socket_mode(config, c.mode);
    GError *error = nullptr;
    WukUnixSocketAcceptor *a = listen(config, &error);
    // The message is evaluated only if the assertion fails, which is when error is set.
    ASSERT_NE(a, nullptr) << error->message;
    if (c.bits) {
      EXPECT_EQ(mode_of(p), *c.bits) << c.mode;
    } else {
      // umask can only be read by setting it, so it is set to 0 and put back at once. With a umask
      // of 022 the expected mode is 0777 & ~022 = 0755.
      const mode_t umask_now = ::umask(0);
      ::umask(umask_now);
      EXPECT_EQ(mode_of(p), 0777u & ~umask_now);  // as the bind made it
    }
    g_object_unref(a);
  }
}

TEST_F(UnixSockets, WhatSitsAtThePathDecidesTheBind) {
  const std::string live = path("live.sock");
  WukUnixSocketAcceptor *first = listen_at(live);
  GError *error = nullptr;
  // A path with a live listener is refused, not taken over. The domain and code are the same as
  // for a stale socket that may not be unlinked, further down.
  EXPECT_EQ(listen(wuk_unix_socket_acceptor_config_new(live.c_str()), &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, wuk_bind_error_quark());
  EXPECT_EQ(error->code, 0);
  g_clear_error(&error);
  // The first one still works.
  WukUnixSocketConnector *c = wuk_unix_socket_connector_new(live.c_str(), 0);
  WukUnixSocketStream *s = connect(c, nullptr);
  EXPECT_NE(s, nullptr);
  if (s) g_object_unref(s);

  // A stale socket: removed with unlink stale on, kept (and refused) off.
  make_stale(path("stale.sock"));
  WukUnixSocketAcceptorConfig *off = wuk_unix_socket_acceptor_config_new(path("stale.sock").c_str());
  wuk_unix_socket_acceptor_config_set_unlink_stale(off, FALSE);
  EXPECT_EQ(listen(off, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, wuk_bind_error_quark());
  EXPECT_EQ(error->code, 0);
  g_clear_error(&error);
  // Same path, but with a fresh config: unlinking stale sockets is on by default, so the leftover
  // is replaced.
  WukUnixSocketAcceptor *reclaimed = listen_at(path("stale.sock"));
  EXPECT_NE(reclaimed, nullptr);

  // A regular file is never removed.
  std::ofstream(path("file")) << "keep";
  // The default unlinking applies here too, yet it covers sockets only.
  EXPECT_EQ(listen(wuk_unix_socket_acceptor_config_new(path("file").c_str()), &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, wuk_bind_error_quark());
  g_clear_error(&error);
  EXPECT_TRUE(exists(path("file")));

  // A missing directory is a plain I/O error.
  EXPECT_EQ(listen(wuk_unix_socket_acceptor_config_new(path("no/such.sock").c_str()), &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error->message;
  g_clear_error(&error);

  if (reclaimed) g_object_unref(reclaimed);
  g_object_unref(c);
  g_object_unref(first);
}

TEST_F(UnixSockets, CancelledCreationAndAccept) {
  GCancellable *cancellable = g_cancellable_new();
  // Cancelled before the call is even made, so creation must end without leaving a socket file.
  g_cancellable_cancel(cancellable);
  Slot slot;
  wuk_unix_socket_acceptor_new_async(wuk_unix_socket_acceptor_config_new(path("x.sock").c_str()), cancellable,
                                     on_ready, &slot);
  GError *error = nullptr;
  EXPECT_EQ(wuk_unix_socket_acceptor_new_finish(wait(slot), &error), nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_clear_error(&error);
  EXPECT_FALSE(exists(path("x.sock")));
  g_object_unref(cancellable);

  WukUnixSocketAcceptor *a = listen_at(path("y.sock"));
  GCancellable *later = g_cancellable_new();
  Slot accepting;
  wuk_unix_socket_acceptor_accept_async(a, later, on_ready, &accepting);
  // Gives the accept 30 ms in the loop, so that the cancellation below meets one that is already
  // waiting, unlike the creation above.
  run_until([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(accepting.result, nullptr);  // nobody connects
  g_cancellable_cancel(later);
  EXPECT_EQ(wuk_unix_socket_acceptor_accept_finish(a, wait(accepting), &error), nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_clear_error(&error);
  g_object_unref(later);
  g_object_unref(a);
}

TEST_F(UnixSockets, NamesThatAreNotUtf8AreRefused) {
  // The byte 0xff cannot occur in UTF-8. These calls have no error parameter, so null is the whole
  // answer.
  EXPECT_EQ(wuk_unix_socket_connector_new("/tmp/\xff.sock", 0), nullptr);
  EXPECT_EQ(wuk_unix_socket_acceptor_config_new("/tmp/\xff.sock"), nullptr);
}

TEST_F(UnixSockets, DeliveryMetadataSettingFreezesAtTheFirstConnect) {
  const std::string p = path("meta.sock");
  WukUnixSocketAcceptorConfig *config = wuk_unix_socket_acceptor_config_new(p.c_str());
  wuk_unix_socket_acceptor_config_set_carry_delivery_metadata(config, TRUE);
  WukUnixSocketAcceptor *a = listen(config, nullptr);
  ASSERT_NE(a, nullptr);
  WukUnixSocketConnector *c = wuk_unix_socket_connector_new(p.c_str(), 0);
  wuk_unix_socket_connector_set_carry_delivery_metadata(c, TRUE);
  Slot slot;
  // This only queues the connect. The settings are read when it runs in the loop, inside wait.
  wuk_unix_socket_connector_connect_async(c, nullptr, on_ready, &slot);
  // Not run yet: a change still applies.
  wuk_unix_socket_connector_set_close_timeout_ms(c, 0);
  WukUnixSocketStream *first = wuk_unix_socket_connector_connect_finish(c, wait(slot), nullptr);
  ASSERT_NE(first, nullptr);
  // The setting itself is not read back; it shows in the capabilities of the stream that was made
  // with it.
  EXPECT_TRUE(wuk::capi::unix_socket_stream_inner(first).capabilities().contains(
      wuk::transport::Capabilities::UNRELIABLE_SUPPORT));
  // After the first connect the settings stay as they were.
  wuk_unix_socket_connector_set_carry_delivery_metadata(c, FALSE);
  // The FALSE set just before comes too late, so the second stream has the same capability as the
  // first.
  WukUnixSocketStream *second = connect(c, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(wuk::capi::unix_socket_stream_inner(second).capabilities().contains(
      wuk::transport::Capabilities::UNRELIABLE_SUPPORT));
  g_object_unref(first);
  g_object_unref(second);
  g_object_unref(c);
  g_object_unref(a);
}

using UnixSocketsDeathTest = UnixSockets;

TEST_F(UnixSocketsDeathTest, ConsumedSettingsStop) {
  // The runtime's threads may be running already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string p = path("once.sock");
  // The extra reference keeps the config object alive once listen has used up its contents. The
  // setter therefore meets an empty config, not freed memory, and stops with the message.
  EXPECT_DEATH(
      {
        WukUnixSocketAcceptorConfig *config = wuk_unix_socket_acceptor_config_new(p.c_str());
        g_object_ref(config);  // keep one of our own
        WukUnixSocketAcceptor *a = listen(config, nullptr);
        (void)a;
        wuk_unix_socket_acceptor_config_set_unlink_stale(config, FALSE);
      },
      "config is always set at construction and consumed at most once");
  // Here the second creation is what stops. The child before this one aborted without cleaning up
  // its socket file, and default stale unlinking lets this child bind the same path.
  EXPECT_DEATH(
      {
        WukUnixSocketAcceptorConfig *config = wuk_unix_socket_acceptor_config_new(p.c_str());
        g_object_ref(config);
        listen(config, nullptr);
        listen(config, nullptr);
      },
      "config is always set at construction and consumed at most once");
}

TEST_F(UnixSocketsDeathTest, NullArgumentsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A null object ends the process instead of returning an error. The expected texts are regular
  // expressions, hence the escaped parentheses.
  EXPECT_DEATH(wuk_unix_socket_connector_new(nullptr, 0), "assertion failed: !name.is_null\\(\\)");
  EXPECT_DEATH(wuk_unix_socket_acceptor_config_new(nullptr), "assertion failed: !name.is_null\\(\\)");
  EXPECT_DEATH(wuk_unix_socket_connector_connect_async(nullptr, nullptr, nullptr, nullptr),
               "assertion failed: !connector.is_null\\(\\)");
  EXPECT_DEATH(wuk_unix_socket_acceptor_config_set_close_timeout_ms(nullptr, 1),
               "assertion failed: !config.is_null\\(\\)");
  EXPECT_DEATH(wuk_unix_socket_acceptor_local_name(nullptr), "assertion failed: !acceptor.is_null\\(\\)");
  EXPECT_DEATH(wuk_unix_socket_stream_peer_name(nullptr), "assertion failed: !stream.is_null\\(\\)");
  EXPECT_DEATH(wuk_unix_socket_acceptor_new_finish(nullptr, nullptr), "assertion failed: !result.is_null\\(\\)");
  // A plain GObject is not an async result. reinterpret_cast skips GLib's checked cast macro, so
  // it is the finish call's own check that has to stop it.
  GObject *foreign = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  EXPECT_DEATH(wuk_unix_socket_acceptor_new_finish(reinterpret_cast<GAsyncResult *>(foreign), nullptr), "valid cast from async call");
  g_object_unref(foreign);
}

}  // namespace
