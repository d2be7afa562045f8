// The splice through the C interface over real local socket connections:
// which side ended it, cancellation before and during the relay, refused
// arguments, and the end record's texts and copies.
#include <gtest/gtest.h>

#include <wuk/wuk-message.h>
#include <wuk/wuk-splice.h>
#include <wuk/wuk-unix-socket-acceptor.h>
#include <wuk/wuk-unix-socket-connector.h>

#include <cstdlib>
#include <string>

#include "main_loop.h"
#include "support/loopback.h"
#include "capi/splice.hpp"
#include "support/temp_dir.h"

namespace {

using wuk::capi::test::MainLoopFixture;

// A WukStream that is not a transport stream.
struct ForeignStream {
  // GObject requires the parent instance to be the first member, because a pointer to the object
  // is also used as a pointer to its parent.
  GObject parent_instance;
};
struct ForeignStreamClass {
  GObjectClass parent_class;
};
// Installs no stream operations: the type satisfies the WUK_STREAM() cast but brings no
// implementation of its own.
void foreign_stream_iface_init(WukStreamInterface *) {}
G_DEFINE_TYPE_WITH_CODE(ForeignStream, foreign_stream, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(WUK_TYPE_STREAM, foreign_stream_iface_init))
void foreign_stream_init(ForeignStream *) {}
// G_DEFINE_TYPE_WITH_CODE refers to both init functions, so they must exist even when they have
// nothing to do.
void foreign_stream_class_init(ForeignStreamClass *) {}

// Receives the result of one asynchronous call. Its address is passed as the callback's user data,
// so it must stay alive until the callback has run. It owns one reference to the result, which the
// destructor drops.
struct SpliceSlot {
  GAsyncResult *result = nullptr;
  ~SpliceSlot() {
    if (result) g_object_unref(result);
  }
};

void splice_on_ready(GObject *, GAsyncResult *result, gpointer data) {
  // The result is only lent to the callback, so a reference is taken to use it in a finish call
  // later.
  static_cast<SpliceSlot *>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Two listening sockets and a connected pair on each:
// client <-> server (spliced) ... near (spliced) <-> far.
class Splice : public ::testing::Test, public MainLoopFixture {
 protected:
  void SetUp() override {
    dir_ = zul::test::make_temp_dir("wuk-splice", true);
    ASSERT_NE(dir_, "");
    pair(dir_ + "/a.sock", client_, server_, a_);
    // The arguments are swapped compared with the first pair: far_ is the connecting end and near_
    // the accepted one, so that both spliced streams are accepted streams.
    pair(dir_ + "/b.sock", far_, near_, b_);
  }
  void TearDown() override {
    // Pointers can be NULL here, either because SetUp stopped early or because a test moved the
    // streams out and released them itself.
    for (auto *s : {client_, server_, near_, far_})
      if (s) g_object_unref(s);
    for (auto *a : {a_, b_})
      if (a) g_object_unref(a);
    zul::test::remove_tree(dir_);
  }
  // Runs the main loop until the callback has filled the slot. The returned result is borrowed
  // from the slot; if the loop gives up first, the test is marked failed and NULL is returned.
  GAsyncResult *wait(SpliceSlot &slot) {
    EXPECT_TRUE(run_until([&] { return slot.result != nullptr; }));
    return slot.result;
  }
  // Listens on the path and connects one client to it, storing references that the fixture
  // releases in TearDown. A fatal assertion here leaves only this helper, so SetUp itself
  // continues.
  void pair(const std::string &p, WukStream *&client, WukStream *&server, WukUnixSocketAcceptor *&acceptor) {
    SpliceSlot created;
    wuk_unix_socket_acceptor_new_async(wuk_unix_socket_acceptor_config_new(p.c_str()), nullptr, splice_on_ready, &created);
    acceptor = wuk_unix_socket_acceptor_new_finish(wait(created), nullptr);
    ASSERT_NE(acceptor, nullptr);
    // Both operations are started before either is waited for. Waiting for the accept first would
    // not end, because the connection it needs would not have been started yet.
    SpliceSlot accepted, connected;
    wuk_unix_socket_acceptor_accept_async(acceptor, nullptr, splice_on_ready, &accepted);
    WukUnixSocketConnector *c = wuk_unix_socket_connector_new(p.c_str(), 0);
    wuk_unix_socket_connector_connect_async(c, nullptr, splice_on_ready, &connected);
    client = WUK_STREAM(wuk_unix_socket_connector_connect_finish(c, wait(connected), nullptr));
    server = WUK_STREAM(wuk_unix_socket_acceptor_accept_finish(acceptor, wait(accepted), nullptr));
    g_object_unref(c);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
  }
  // Returns once the write has completed, so consecutive writes on one stream do not overlap.
  void write(WukStream *s, const char *text) {
    SpliceSlot slot;
    wuk_stream_write_async(s, wuk_message_new(g_bytes_new(text, strlen(text)), nullptr, WUK_DELIVERY_STRATEGY_RELIABLE),
                           nullptr, splice_on_ready, &slot);
    EXPECT_TRUE(wuk_stream_write_finish(s, wait(slot), nullptr));
  }
  // The next body, or "error: <domain code>".
  std::string read(WukStream *s) {
    SpliceSlot slot;
    wuk_stream_read_async(s, nullptr, splice_on_ready, &slot);
    GError *error = nullptr;
    WukMessage *m = wuk_stream_read_finish(s, wait(slot), &error);
    // Every failure becomes the plain text "error"; the domain and code are dropped with the
    // GError.
    if (!m) {
      std::string out = "error";
      g_clear_error(&error);
      return out;
    }
    GBytes *body = wuk_message_body(m);
    gsize n = 0;
    auto *d = static_cast<const char *>(g_bytes_get_data(body, &n));
    // Copied with its explicit length, since the bytes need not end in NUL, and before the unref
    // that may free them.
    std::string out(d, n);
    g_bytes_unref(body);
    g_object_unref(m);
    return out;
  }
  void close(WukStream *s) {
    SpliceSlot slot;
    wuk_stream_close_async(s, 0, nullptr, splice_on_ready, &slot);
    // The finish call returns the reason the stream ended, which is expected after a close and is
    // not a failure. The caller owns it.
    GError *end = wuk_stream_close_finish(s, wait(slot));
    g_clear_error(&end);
  }
  WukSpliceEnd *finish(SpliceSlot &slot, GError **error) { return wuk_splice_finish(wait(slot), error); }

  std::string dir_;
  WukUnixSocketAcceptor *a_ = nullptr, *b_ = nullptr;
  WukStream *client_ = nullptr, *server_ = nullptr, *near_ = nullptr, *far_ = nullptr;
};

TEST_F(Splice, TheSideIsTheArgumentPosition) {
  wuk_stream_set_name(near_, "near");
  SpliceSlot spliced;
  // From here text written to client_ arrives at server_, is relayed to near_ and comes out at
  // far_, and the other way round.
  wuk_splice_async(server_, near_, nullptr, splice_on_ready, &spliced);
  write(client_, "one");
  EXPECT_EQ(read(far_), "one");
  write(far_, "two");
  EXPECT_EQ(read(client_), "two");
  // The second stream's peer goes.
  close(far_);
  GError *error = nullptr;
  WukSpliceEnd *end = finish(spliced, &error);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(error, nullptr);
  // Closing far_ ends near_, which was the second argument. The name in the record is the one
  // given to near_ before the splice began.
  EXPECT_EQ(wuk_splice_end_side(end), WUK_SPLICE_SIDE_SECOND);
  EXPECT_STREQ(wuk_splice_end_stream_name(end), "near");
  EXPECT_STRNE(wuk_splice_end_message(end), "");
  // The source object is the first stream. The getter returns a new reference, so it is dropped
  // again.
  GObject *source = g_async_result_get_source_object(spliced.result);
  EXPECT_EQ(source, G_OBJECT(server_));
  g_object_unref(source);
  wuk_splice_end_free(end);
  // Both spliced streams were closed by the splice.
  EXPECT_EQ(read(client_), "error");
}

TEST_F(Splice, CancelledBeforeItRunsRelaysNothingAndClosesBoth) {
  GCancellable *cancellable = g_cancellable_new();
  g_cancellable_cancel(cancellable);
  // Written before the splice starts, so there is a message ready to be relayed. far_ must still
  // see an error and not "never".
  write(client_, "never");
  SpliceSlot spliced;
  wuk_splice_async(server_, near_, cancellable, splice_on_ready, &spliced);
  GError *error = nullptr;
  // A cancelled splice has no end record: the result is NULL and the reason is in the error.
  EXPECT_EQ(finish(spliced, &error), nullptr);
  ASSERT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  EXPECT_STREQ(error->message, "the splice was cancelled");
  g_clear_error(&error);
  EXPECT_EQ(read(far_), "error");  // closed without a message
  EXPECT_EQ(read(client_), "error");
  g_object_unref(cancellable);
}

TEST_F(Splice, CancellingAfterTheEndChangesNothing) {
  GCancellable *cancellable = g_cancellable_new();
  SpliceSlot spliced;
  wuk_splice_async(server_, near_, cancellable, splice_on_ready, &spliced);
  close(client_);
  // Waits for the result before cancelling, which fixes the order. The finish call comes after the
  // cancellation and must still deliver the end record.
  ASSERT_TRUE(run_until([&] { return spliced.result != nullptr; }));
  g_cancellable_cancel(cancellable);
  GError *error = nullptr;
  WukSpliceEnd *end = finish(spliced, &error);
  ASSERT_NE(end, nullptr);
  // Closing client_ ends server_, the first argument.
  EXPECT_EQ(wuk_splice_end_side(end), WUK_SPLICE_SIDE_FIRST);
  EXPECT_EQ(wuk_splice_end_stream_name(end), nullptr);  // unnamed
  wuk_splice_end_free(end);
  g_object_unref(cancellable);
}

TEST_F(Splice, OnlyTransportStreamsCanBeSpliced) {
  auto *foreign = WUK_STREAM(g_object_new(foreign_stream_get_type(), nullptr));
  GCancellable *cancelled = g_cancellable_new();
  g_cancellable_cancel(cancelled);
  struct Case {
    WukStream *first, *second;
    GCancellable *cancellable;
    const char *message;
  };
  // The rows also fix the order of the checks. With two foreign streams the first is named, and
  // with a cancelled cancellable the argument error still wins over the cancelled error.
  const Case cases[] = {
      {foreign, foreign, nullptr, "the first stream is not a ZUL-transport stream"},
      {foreign, near_, cancelled, "the first stream is not a ZUL-transport stream"},
      {server_, foreign, nullptr, "the second stream is not a ZUL-transport stream"},
  };
  for (const auto &c : cases) {
    SpliceSlot slot;
    wuk_splice_async(c.first, c.second, c.cancellable, splice_on_ready, &slot);
    // Even an immediate refusal is delivered through the main loop, so a caller can finish setting
    // up its state after the call returns.
    EXPECT_EQ(slot.result, nullptr);  // never from inside the call
    GError *error = nullptr;
    EXPECT_EQ(finish(slot, &error), nullptr);
    ASSERT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
    EXPECT_STREQ(error->message, c.message);
    g_clear_error(&error);
  }
  // Nothing was closed by a refusal.
  write(client_, "still open");
  // Read directly from server_, which was the first argument of the last refused call. A splice
  // that had started would have closed the stream or taken the message.
  EXPECT_EQ(read(server_), "still open");
  g_object_unref(cancelled);
  g_object_unref(foreign);
}

// Every pairing of stream kinds relays both ways, and the side in the result
// is the argument position whatever the kind.
TEST_F(Splice, AllPairingsOfStreamKinds) {
  struct Ends {
    WukStream *outer;    // what the test writes to and reads from
    WukStream *spliced;  // what the splice joins
  };
  // std::exchange moves the references out of the fixture and leaves NULL behind, so that TearDown
  // does not release them a second time.
  auto local_first = [&]() { return Ends{std::exchange(client_, nullptr), std::exchange(server_, nullptr)}; };
  auto local_second = [&]() { return Ends{std::exchange(far_, nullptr), std::exchange(near_, nullptr)}; };
  // A new WebSocket pair on each call; the client end is the outer one and the server end is
  // spliced.
  auto network = []() {
    WukNetworkStream *c = nullptr, *s = nullptr;
    EXPECT_TRUE(wuk_test_websocket_pair(&c, &s));
    return Ends{WUK_STREAM(c), WUK_STREAM(s)};
  };
  struct Pairing {
    const char *name;
    bool first_network, second_network;
  };
  const Pairing pairings[] = {{"local/local", false, false},
                              {"local/network", false, true},
                              {"network/local", true, false},
                              {"network/network", true, true}};
  for (const auto &p : pairings) {
    SCOPED_TRACE(p.name);
    Ends first = p.first_network ? network() : local_first();
    Ends second = p.second_network ? network() : local_second();
    ASSERT_NE(first.outer, nullptr);
    ASSERT_NE(second.outer, nullptr);
    SpliceSlot spliced;
    wuk_splice_async(first.spliced, second.spliced, nullptr, splice_on_ready, &spliced);
    write(first.outer, "forth");
    EXPECT_EQ(read(second.outer), "forth");
    write(second.outer, "back");
    EXPECT_EQ(read(first.outer), "back");
    // The far end of the second stream goes in every pairing, so the expected side is SECOND
    // whatever the two kinds are.
    close(second.outer);
    GError *error = nullptr;
    WukSpliceEnd *end = finish(spliced, &error);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(wuk_splice_end_side(end), WUK_SPLICE_SIDE_SECOND);
    wuk_splice_end_free(end);
    EXPECT_EQ(read(first.outer), "error");  // the splice closed its streams
    // All four references belong to this round, whether they came from the fixture or from a new
    // WebSocket pair.
    for (auto *s : {first.outer, first.spliced, second.outer, second.spliced}) g_object_unref(s);
    // Fresh local pairs for the next round.
    if (!p.first_network || !p.second_network) {
      // A round may have used just one of the local pairs: local/network takes client_ and server_
      // and leaves near_ and far_ connected. The leftovers are released before pair() overwrites
      // the pointers.
      for (WukStream **s : {&client_, &server_, &near_, &far_})
        if (*s) g_object_unref(std::exchange(*s, nullptr));
      if (a_) g_object_unref(std::exchange(a_, nullptr));
      if (b_) g_object_unref(std::exchange(b_, nullptr));
      // A Unix socket cannot be bound to a path that already exists, so leftover socket files are
      // removed before pair() listens there again.
      for (const char *name : {"/a.sock", "/b.sock"}) ::unlink((dir_ + name).c_str());
      pair(dir_ + "/a.sock", client_, server_, a_);
      pair(dir_ + "/b.sock", far_, near_, b_);
    }
  }
}

TEST(SpliceEnd, TextsAreCutAtNulAndCopiesAreIndependent) {
  // The lengths are given explicitly so that the NUL is part of the strings: "na\0me" has 5
  // characters. A C string ends at the first NUL, so C callers see "na", and the message ends in
  // "x" without the "y".
  wuk::local::SpliceEnd core{std::string("na\0me", 5), wuk::transport::StreamError::interrupted(std::string("x\0y", 3)),
                             wuk::local::SpliceSide::Second};
  WukSpliceEnd *end = wuk::capi::splice_end_from(core);
  EXPECT_STREQ(wuk_splice_end_stream_name(end), "na");
  EXPECT_STREQ(wuk_splice_end_message(end), "stream has been interrupted by the peer: x");
  EXPECT_EQ(wuk_splice_end_side(end), WUK_SPLICE_SIDE_SECOND);
  // The original is freed before the copy is read, so a copy that shared its strings would be
  // caught.
  WukSpliceEnd *copy = wuk_splice_end_copy(end);
  wuk_splice_end_free(end);
  EXPECT_STREQ(wuk_splice_end_stream_name(copy), "na");
  wuk_splice_end_free(copy);
  // The side is registered with its nicks.
  GEnumClass *sides = G_ENUM_CLASS(g_type_class_ref(wuk_splice_side_get_type()));
  EXPECT_STREQ(g_enum_get_value(sides, 1)->value_nick, "second");
  g_type_class_unref(sides);
}

TEST(SpliceEndDeathTest, NullArgumentsStop) {
  EXPECT_DEATH(wuk_splice_end_message(nullptr), "assertion failed: !end.is_null\\(\\)");
  EXPECT_DEATH(wuk_splice_end_free(nullptr), "assertion failed: !end.is_null\\(\\)");
  // With every argument NULL the message names first, so that is the argument checked first.
  EXPECT_DEATH(wuk_splice_async(nullptr, nullptr, nullptr, nullptr, nullptr), "assertion failed: !first.is_null\\(\\)");
  EXPECT_DEATH(wuk_splice_finish(nullptr, nullptr), "assertion failed: !result.is_null\\(\\)");
}

}  // namespace
