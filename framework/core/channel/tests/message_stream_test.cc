// Message streams with a scripted transport and a test channel.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <wuk/runtime/combinators.h>
#include <wuk/runtime/main_context.h>
#include <wuk/runtime/sync.h>
#include <wuk/wuk-errors.h>
#include <zul/channel/message_stream.hpp>
#include <zul/setup.pb-c.h>

#include "support/log_capture.hpp"

// A channel class with the "disconnected" signal of the channel base.
typedef struct {
  GObject parent_instance;
} StreamTestChannel;
typedef struct {
  GObjectClass parent_class;
} StreamTestChannelClass;
G_DEFINE_TYPE(StreamTestChannel, stream_test_channel, G_TYPE_OBJECT)
static void stream_test_channel_init(StreamTestChannel *) {}
static void stream_test_channel_class_init(StreamTestChannelClass *klass) {
  g_signal_new("disconnected", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
               1, G_TYPE_INT);
}

namespace {

using namespace zul::channel;

// Reads come from a queue the test fills; writes are recorded and may fail.
class ScriptedTransport final : public TransportPort {
 public:
  ScriptedTransport() {
    auto [tx, rx] = wuk::rt::unbounded_channel<std::variant<TransportMessage, ErrorPtr>>();
    reads_tx_.emplace(std::move(tx));
    reads_rx_ = std::make_shared<wuk::rt::Receiver<std::variant<TransportMessage, ErrorPtr>>>(std::move(rx));
    auto [gtx, grx] = wuk::rt::unbounded_channel<int>();
    gate_tx_.emplace(std::move(gtx));
    gate_rx_ = std::make_shared<wuk::rt::Receiver<int>>(std::move(grx));
  }
  void deliver(const std::string &body, const std::string &payload = "", int strategy = 0, int status = 0) {
    TransportMessage m;
    m.body = wuk::Bytes::copy_from(body);
    m.payload = wuk::Bytes::copy_from(payload);
    m.strategy = strategy;
    m.status = status;
    (void)reads_tx_->send(std::move(m));
  }
  void fail_read(const char *text) {
    (void)reads_tx_->send(ErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, text)));
  }
  wuk::rt::Task<std::variant<TransportMessage, ErrorPtr>> read_message() override {
    auto rx = reads_rx_;
    auto next = rx->recv();
    auto item = co_await std::move(next);
    if (!item) co_return ErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closed"));
    co_return std::move(*item);
  }
  wuk::rt::Task<ErrorPtr> write_message(TransportMessage message) override {
    written.emplace_back(message.body.view());
    strategies.push_back(message.strategy);
    if (hold_writes) {
      // Each held write ends at one release_write().
      auto gate = gate_rx_;
      auto next = gate->recv();
      (void)co_await std::move(next);
    }
    if (fail_writes) co_return ErrorPtr(g_error_new_literal(fail_domain, fail_code, fail_text));
    co_return ErrorPtr();
  }

  void release_write() { (void)gate_tx_->send(0); }

  std::vector<std::string> written;
  std::vector<int> strategies;
  bool fail_writes = false;
  GQuark fail_domain = G_IO_ERROR;
  int fail_code = G_IO_ERROR_BROKEN_PIPE;
  const char *fail_text = "broken pipe";
  bool hold_writes = false;

 private:
  std::optional<wuk::rt::UnboundedSender<int>> gate_tx_;
  std::shared_ptr<wuk::rt::Receiver<int>> gate_rx_;
  std::optional<wuk::rt::UnboundedSender<std::variant<TransportMessage, ErrorPtr>>> reads_tx_;
  std::shared_ptr<wuk::rt::Receiver<std::variant<TransportMessage, ErrorPtr>>> reads_rx_;
};

void stream_run_pending() {
  for (int i = 0; i < 50; i++)
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

std::int64_t fake_now = 1'000'000'000;
std::int64_t fake_clock() { return fake_now; }

struct Received {
  guint32 id;
  std::string payload;
  ZulReliabilityFlags reliability;
};

class MessageStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    channel = G_OBJECT(g_object_new(stream_test_channel_get_type(), nullptr));
  }
  void TearDown() override {
    handles.reset();
    stream_run_pending();
    g_object_unref(channel);
  }
  void start(const ProtobufCMessageDescriptor *descriptor = &zul__setup__channel_connection_confirm__descriptor) {
    StreamConfig config;
    config.channel = channel;
    config.server_messages = descriptor;
    config.remote_description = [] { return std::string("192.0.2.1:443 (display)"); };
    config.input_signals = signals;
    config.metric_channel = "display";
    config.now_us = fake_clock;
    MessageStreamCallbacks callbacks;
    callbacks.on_message = [this](const ProtobufCMessage *m, const wuk::Bytes &payload, ZulReliabilityFlags r) {
      Received item{0, "", r};
      if (m != nullptr) item.id = reinterpret_cast<const Zul__Setup__ChannelConnectionConfirm *>(m)->channel_connection_id;
      item.payload.assign(payload.view());
      received.push_back(item);
    };
    callbacks.on_error = [this](const GError *e, const std::string &text) {
      errors.push_back(text);
      error_codes.push_back(e->code);
      error_domains.push_back(e->domain);
    };
    callbacks.on_bytes_read = [this](std::size_t n) { bytes_read.push_back(n); };
    handles = start_stream(transport, std::move(config), std::move(callbacks));
  }
  static std::string confirm(guint32 id) {
    Zul__Setup__ChannelConnectionConfirm c = ZUL__SETUP__CHANNEL_CONNECTION_CONFIRM__INIT;
    c.channel_connection_id = id;
    std::string out(zul__setup__channel_connection_confirm__get_packed_size(&c), '\0');
    zul__setup__channel_connection_confirm__pack(&c, reinterpret_cast<uint8_t *>(out.data()));
    return out;
  }
  GError *enqueue(guint32 id, std::optional<std::int64_t> at = std::nullopt,
                  ZulReliabilityFlags r = ZUL_RELIABILITY_FLAGS_RELIABLE) {
    Zul__Setup__ChannelConnectionConfirm c = ZUL__SETUP__CHANNEL_CONNECTION_CONFIRM__INIT;
    c.channel_connection_id = id;
    return handles->enqueue_inner(r, &c.base, {}, at);
  }
  // A task on the main context waiting for room (at most `max_length`
  // queued) through the handles while they exist, as a producer does: its
  // result once it is woken and finds room (true) or the writer ended, or
  // the handles gone (false).
  std::shared_ptr<std::optional<bool>> wait_for_room(std::size_t max_length) {
    auto out = std::make_shared<std::optional<bool>>();
    auto *owner = &handles;
    wuk::rt::spawn_local(g_main_context_default(), [](std::unique_ptr<MessageStreamHandles> *h, std::size_t max,
                                                      std::shared_ptr<std::optional<bool>> result) -> wuk::rt::Task<void> {
      auto room = wuk::rt::poll_fn([h, max](wuk::rt::Context &cx) -> wuk::rt::Poll<bool> {
        if (!*h) return wuk::rt::Poll<bool>(false);
        return (*h)->poll_room(cx, max);
      });
      *result = co_await std::move(room);
    }(owner, max_length, out));
    return out;
  }
  int count(const std::string &line) {
    int n = 0;
    for (auto &m : logs.take_messages("ZUL:message-streamer")) n += m == line;
    return n;
  }

  zul::testing::LogCapture logs{zul::log::Level::Debug};
  GObject *channel = nullptr;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<InputSignals> signals;
  std::unique_ptr<MessageStreamHandles> handles;
  std::vector<Received> received;
  std::vector<std::string> errors;
  std::vector<int> error_codes;
  std::vector<GQuark> error_domains;
  std::vector<std::size_t> bytes_read;
};

TEST_F(MessageStreamTest, DeliversInOrderWithSizesAndReliability) {
  start();
  transport->deliver(confirm(1));
  transport->deliver(confirm(2), "xyz", 1, 1);
  transport->deliver(confirm(3), "", 0, 2);
  transport->deliver("");  // an empty body decodes as the defaults
  stream_run_pending();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].id, 1u);
  EXPECT_EQ(received[1].id, 2u);
  EXPECT_EQ(received[1].payload, "xyz");
  EXPECT_EQ(received[1].reliability, ZUL_RELIABILITY_FLAGS_UNRELIABLE | ZUL_RELIABILITY_FLAGS_RECEIVED_INCOMPLETE);
  EXPECT_EQ(received[2].reliability, ZUL_RELIABILITY_FLAGS_RECEIVED_LOST);
  EXPECT_EQ(received[3].id, 0u);
  EXPECT_EQ(bytes_read, (std::vector<std::size_t>{2, 5, 2, 0}));  // an empty payload counts nothing
}

// A message that does not decode is logged and skipped; the ones after it
// are read and delivered, and the channel goes on.
TEST_F(MessageStreamTest, UndecodableMessageIsLoggedAndSkipped) {
  start();
  transport->deliver(confirm(1));
  transport->deliver("\xff\xff\xff");
  transport->deliver(confirm(2));
  stream_run_pending();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].id, 1u);
  EXPECT_EQ(received[1].id, 2u);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(bytes_read, (std::vector<std::size_t>{2, 2}));  // the skipped one counts nothing
  const auto lines = logs.take_messages("ZUL:message-streamer");
  const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
    return l.starts_with("Failed to deserialize message from server 192.0.2.1:443 (display): Decode error: ");
  });
  EXPECT_NE(warning, lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("reader_loop: channel closed")), 0);
  EXPECT_FALSE(handles->reader_finished());
}

TEST_F(MessageStreamTest, ReadErrorEndsReaderAndDispatcherButNotTheWriter) {
  start();
  transport->fail_read("peer went away");
  stream_run_pending();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Failed to receive message from server 192.0.2.1:443 (display): peer went away");
  EXPECT_TRUE(handles->reader_finished());
  // The writer still writes; a failed write can no longer be delivered.
  EXPECT_EQ(enqueue(5), nullptr);
  stream_run_pending();
  EXPECT_EQ(transport->written.size(), 1u);
  transport->fail_writes = true;
  EXPECT_EQ(enqueue(6), nullptr);
  stream_run_pending();
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(count("Received a TransportWriteError: 'SendError(..)' but can't propagate it"), 1);
  EXPECT_TRUE(handles->writer_finished());
  GError *error = enqueue(7);  // queuing after the writer ended
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Failed to enqueue message: sending into a closed channel");
  g_error_free(error);
}

TEST_F(MessageStreamTest, WritesInQueueOrderAndWriteErrorEndsTheChannel) {
  start();
  for (guint32 id = 1; id <= 3; id++) EXPECT_EQ(enqueue(id, std::nullopt, id == 2 ? ZUL_RELIABILITY_FLAGS_UNRELIABLE
                                                                                 : ZUL_RELIABILITY_FLAGS_RELIABLE),
                                                nullptr);
  stream_run_pending();
  ASSERT_EQ(transport->written.size(), 3u);
  for (guint32 id = 1; id <= 3; id++) EXPECT_EQ(transport->written[id - 1], confirm(id));
  EXPECT_EQ(transport->strategies, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(handles->queue_length(), 0u);

  transport->fail_writes = true;
  EXPECT_EQ(enqueue(4), nullptr);
  stream_run_pending();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Failed to send message to server 192.0.2.1:443 (display): TransportWriteError: broken pipe");
  EXPECT_EQ(error_codes, std::vector<int>{G_IO_ERROR_FAILED});
  transport->deliver(confirm(9));  // the dispatcher has ended
  stream_run_pending();
  EXPECT_TRUE(received.empty());
}

// A write that failed because the stream had ended (closed by the
// protocol, interrupted by the peer) says so in the stream's own terms,
// which the channel weighs as it does a read's (the loss of a connection
// it already reports); one into a stream this side closed is
// G_IO_ERROR_CLOSED; any other write failure is a failure.
TEST_F(MessageStreamTest, WriteErrorKeepsHowTheStreamEnded) {
  struct Case {
    GQuark domain;
    int code;
    GQuark want_domain;
    int want_code;
  };
  const Case cases[] = {
      {G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, G_IO_ERROR, G_IO_ERROR_FAILED},
      {WUK_STREAM_ERROR, 2, WUK_STREAM_ERROR, 2},
      {WUK_STREAM_ERROR, 1, WUK_STREAM_ERROR, 1},
      {WUK_STREAM_ERROR, 0, G_IO_ERROR, G_IO_ERROR_CLOSED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(g_quark_to_string(c.domain)) + " " + std::to_string(c.code));
    handles.reset();
    stream_run_pending();
    transport = std::make_shared<ScriptedTransport>();
    errors.clear();
    error_codes.clear();
    error_domains.clear();
    start();
    transport->fail_writes = true;
    transport->fail_domain = c.domain;
    transport->fail_code = c.code;
    transport->fail_text = "ended";
    EXPECT_EQ(enqueue(1), nullptr);
    stream_run_pending();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Failed to send message to server 192.0.2.1:443 (display): TransportWriteError: ended");
    EXPECT_EQ(error_domains, std::vector<GQuark>{c.want_domain});
    EXPECT_EQ(error_codes, std::vector<int>{c.want_code});
  }
}

TEST_F(MessageStreamTest, MessagesAfterDisconnectionAreDropped) {
  start();
  transport->deliver(confirm(1));
  stream_run_pending();
  g_signal_emit_by_name(channel, "disconnected", 1);
  transport->deliver(confirm(2));
  stream_run_pending();
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(bytes_read.size(), 1u);
  EXPECT_EQ(count("reader_loop: dropping message received after disconnection"), 1);
}

TEST_F(MessageStreamTest, InputDelayIsRecorded) {
  signals = std::make_shared<InputSignals>();
  start();
  EXPECT_EQ(enqueue(1, fake_now), nullptr);        // taken in the same microsecond: 0
  stream_run_pending();
  EXPECT_EQ(signals->delay_us(), 0u);
  EXPECT_EQ(signals->last_input_us(), fake_now);
  EXPECT_EQ(enqueue(2, fake_now - 1500), nullptr);
  stream_run_pending();
  EXPECT_EQ(signals->delay_us(), 1500u);
  EXPECT_EQ(enqueue(3, fake_now + 10), nullptr);  // from the future: nothing recorded
  stream_run_pending();
  EXPECT_EQ(signals->delay_us(), 1500u);
}

TEST_F(MessageStreamTest, LongQueueWarnsAtMostEvery30Seconds) {
  start();
  fake_now += 1;  // some time passes after the start
  const std::string line = "outgoing queue slowing down: current len: 10001";
  for (guint32 i = 0; i < 10001; i++) EXPECT_EQ(enqueue(i), nullptr);  // nothing runs meanwhile
  EXPECT_EQ(handles->queue_length(), 10001u);
  EXPECT_TRUE(logs.take_messages("ZUL:message-streamer").empty());  // exactly 10000 were queued before the last
  EXPECT_EQ(enqueue(10001), nullptr);
  EXPECT_EQ(count(line), 1);
  fake_now += 30'000'000;  // exactly 30 s later: not yet
  EXPECT_EQ(enqueue(10002), nullptr);
  EXPECT_TRUE(logs.take_messages("ZUL:message-streamer").empty());
  fake_now += 1;
  EXPECT_EQ(enqueue(10003), nullptr);
  EXPECT_EQ(count("outgoing queue slowing down: current len: 10003"), 1);
  stream_run_pending();
  EXPECT_EQ(transport->written.size(), 10004u);
}

TEST_F(MessageStreamTest, RawChannelAcceptsEmptyAndWellFormedBodies) {
  start(nullptr);
  transport->deliver("", "p1");
  transport->deliver("\x08\x01", "p2");
  EXPECT_EQ(handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, nullptr, wuk::Bytes::copy_from("data")), nullptr);
  stream_run_pending();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].payload, "p2");
  EXPECT_EQ(transport->written, std::vector<std::string>{""});
  transport->deliver("\x0a\x05", "p3");  // a length beyond the body: skipped
  transport->deliver("", "p4");
  stream_run_pending();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].payload, "p4");
  EXPECT_TRUE(errors.empty());
}

// A producer waiting for room resumes when the writer has taken enough
// messages, not one earlier.
TEST_F(MessageStreamTest, RoomWaitResumesWhenTheWriterTakesEnough) {
  transport->hold_writes = true;
  start();
  for (guint32 id = 1; id <= 5; id++) ASSERT_EQ(enqueue(id), nullptr);
  stream_run_pending();
  ASSERT_EQ(transport->written.size(), 1u);  // the first write is held
  EXPECT_EQ(handles->queue_length(), 4u);
  auto room = wait_for_room(2);
  stream_run_pending();
  EXPECT_FALSE(room->has_value());
  transport->release_write();
  stream_run_pending();
  EXPECT_EQ(handles->queue_length(), 3u);
  EXPECT_FALSE(room->has_value()) << "one message taken leaves three";
  transport->release_write();
  stream_run_pending();
  EXPECT_EQ(handles->queue_length(), 2u);
  EXPECT_EQ(*room, std::optional<bool>(true));
  // Room there already: ready at once.
  auto now = wait_for_room(2);
  stream_run_pending();
  EXPECT_EQ(*now, std::optional<bool>(true));
  for (int i = 0; i < 3; i++) transport->release_write();
  stream_run_pending();
}

// A writer that ends, by a write error or because the handles went (its
// queue closed, the task aborted), wakes those waiting for room with false.
TEST_F(MessageStreamTest, RoomWaitEndsWithTheWriter) {
  enum class End { WriteError, HandlesDropped };
  for (End end : {End::WriteError, End::HandlesDropped}) {
    SCOPED_TRACE(end == End::WriteError ? "write error" : "handles dropped");
    transport = std::make_shared<ScriptedTransport>();
    transport->hold_writes = true;
    start();
    for (guint32 id = 1; id <= 3; id++) ASSERT_EQ(enqueue(id), nullptr);
    auto room = wait_for_room(0);
    stream_run_pending();
    EXPECT_FALSE(room->has_value());
    if (end == End::WriteError) {
      transport->fail_writes = true;
      transport->release_write();
    } else {
      handles.reset();
    }
    stream_run_pending();
    EXPECT_EQ(*room, std::optional<bool>(false));
    if (handles) {
      auto later = wait_for_room(10);  // the writer has ended: no room will come
      stream_run_pending();
      EXPECT_EQ(*later, std::optional<bool>(false));
    }
    handles.reset();
    stream_run_pending();
  }
}

TEST_F(MessageStreamTest, DroppingTheHandlesAbortsReaderAndWriter) {
  start();
  stream_run_pending();
  EXPECT_FALSE(handles->reader_finished());
  EXPECT_FALSE(handles->writer_finished());
  logs.take();
  handles.reset();
  EXPECT_EQ(count("Forcibly terminating the outgoing task"), 1);
  stream_run_pending();
  // The aborted tasks released their ends of the event queue: the dispatcher
  // ends by itself and releases the channel.
  auto lines = logs.take_messages("ZUL:message-streamer");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "reader_loop: channel closed"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "closing writer loop"), lines.end());  // dropped, not ended
  EXPECT_EQ(channel->ref_count, 1u);
}

}  // namespace
