// ZulClipboardChannel on the client end of a real WebSocket/TLS pair on
// loopback, the test server's clipboard half on the other end: protocol
// iterations and "ready", the switches of the server's lists, updates,
// requests and data both ways, the queue warning and protocol errors.
#include "clipboard_test_fixture.hpp"

namespace {

using namespace clipboard_test;

TEST_F(ClipboardChannelLoopback, IterationsAnswerTheFixedTargetsAndNotifyReady) {
  connect_ready();
  ASSERT_EQ(server_->messages_of(10).size(), 1u);
  EXPECT_EQ(server_->messages_of(10)[0].reading, kClientTargets);
  EXPECT_EQ(server_->messages_of(10)[0].writing, kClientTargets);
  EXPECT_EQ(ready_notes_, (std::vector<bool>{true}));

  // A SupportedTargets while ready changes the switches and notifies
  // "ready" again (the server's policy changed mid-session); one that
  // changes none of them is silent.
  server_->send_supported_targets({"zul/text"}, {"zul/raw-windows"});
  sync();
  EXPECT_TRUE(cc::raw_mode_enabled(channel_));
  EXPECT_EQ(ready_notes_, (std::vector<bool>{true, true}));
  server_->send_supported_targets({"zul/image"}, {"zul/raw-windows"});
  sync();
  EXPECT_EQ(ready_notes_.size(), 2u);

  // Two HandshakeStarts in a row: two identical answers, one TRUE to FALSE.
  server_->options().answer_supported_targets = false;
  server_->start_iteration(2);
  server_->start_iteration(3);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(10).size() == 3; }));
  EXPECT_EQ(server_->messages_of(10)[1].reading, kClientTargets);
  EXPECT_EQ(server_->messages_of(10)[2].writing, kClientTargets);
  EXPECT_EQ(ready_notes_, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(cc::ready(channel_));
  server_->send_supported_targets({"zul/text"}, {"zul/text"});
  ASSERT_TRUE(cb_iterate_until([&] { return cc::ready(channel_); }));
  EXPECT_EQ(ready_notes_, (std::vector<bool>{true, true, false, true}));
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(ClipboardChannelLoopback, WritingListsSwitchPasteAndRawMode) {
  connect_ready();
  struct Case {
    std::vector<std::string> writing;
    bool paste;
    bool raw;
  };
  const Case cases[] = {
      {{"zul/text"}, true, false},
      {{"zul/raw-windows"}, true, true},
      {{"ZUL/RAW-WINDOWS"}, true, false},
      {{"zul/raw-windows "}, true, false},
      {{"zul/text", "zul/raw-windows"}, true, true},
      {{}, false, false},
  };
  for (const Case &c : cases) {
    server_->send_supported_targets({"zul/text"}, c.writing);
    sync();
    const std::string name = c.writing.empty() ? "(empty)" : c.writing.back();
    EXPECT_EQ(cc::paste_enabled(channel_), c.paste) << name;
    EXPECT_EQ(cc::raw_mode_enabled(channel_), c.raw) << name;
  }
}

TEST_F(ClipboardChannelLoopback, UpdatesNeedTheServerToRead) {
  Server::Options o;
  o.answer_supported_targets = false;
  connect(o);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(10).size() == 1; }));
  // Before any server SupportedTargets: skipped.
  server_->send_update({"zul/text"});
  sync();
  EXPECT_TRUE(updates_.empty());
  EXPECT_EQ(log_count("ZUL:clipboard", "Skipping server update event"), 1u);
  // An empty reading list: still skipped.
  server_->send_supported_targets({}, {"zul/text"});
  server_->send_update({"zul/text"});
  sync();
  EXPECT_TRUE(updates_.empty());
  EXPECT_TRUE(cc::ready(channel_));
  // Reading: delivered in the server's order, also an empty list.
  server_->send_supported_targets({"zul/text"}, {"zul/text"});
  server_->send_update({"zul/html", "CF_HTML", "zul/text"});
  server_->send_update({});
  sync();
  ASSERT_EQ(updates_.size(), 2u);
  EXPECT_EQ(updates_[0], (std::vector<std::string>{"zul/html", "CF_HTML", "zul/text"}));
  EXPECT_TRUE(updates_[1].empty());
}

TEST_F(ClipboardChannelLoopback, ServerDataReachesStoreData) {
  connect_ready();
  server_->send_data("zul/text", 5, 0, std::string("hello"));
  server_->send_data("zul/image", 6, 7, std::string("\x89PNG", 4));
  server_->send_data("zul/rtf", 8, 2, std::nullopt);
  ASSERT_TRUE(cb_iterate_until([&] { return stored_.size() == 3; }));
  EXPECT_EQ(stored_[0].id, 5u);
  EXPECT_EQ(stored_[0].target, "zul/text");
  EXPECT_EQ(stored_[0].data, std::optional<std::string>("hello"));
  // Error 7 reads as GENERIC; its payload is still delivered.
  EXPECT_EQ(stored_[1].data, std::optional<std::string>(std::string("\x89PNG", 4)));
  EXPECT_EQ(log_count("ZUL:clipboard", "Invalid ClipboardData::Error, using generic error"), 1u);
  EXPECT_EQ(log_count("ZUL:clipboard", "Received ClipboardData message with error 'GENERIC' (request id 6, target zul/image)"),
            1u);
  // EMPTY_CLIPBOARD without payload: NULL data after the warning.
  EXPECT_EQ(stored_[2].id, 8u);
  EXPECT_FALSE(stored_[2].data.has_value());
  EXPECT_EQ(log_count("ZUL:clipboard",
                      "Received ClipboardData message with error 'EMPTY_CLIPBOARD' (request id 8, target zul/rtf)"),
            1u);
}

TEST_F(ClipboardChannelLoopback, ClientMessagesReachTheServer) {
  Server::Options o;
  o.contents = {{"zul/text", "remote text"}};
  connect_ready(o);
  const std::vector<std::string> targets{"zul/text", "zul/html"};
  const std::vector<std::string> raw{"CF_A", "CF_B", "CF_C"};
  cc::send_update(channel_, targets, raw);  // not raw mode: two
  server_->send_supported_targets({"zul/text"}, {"zul/raw-windows"});
  sync();
  cc::send_update(channel_, targets, raw);  // raw mode: five
  cc::send_update(channel_, {}, {});
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 3; }));
  EXPECT_EQ(server_->messages_of(20)[0].targets, targets);
  EXPECT_EQ(server_->messages_of(20)[1].targets,
            (std::vector<std::string>{"zul/text", "zul/html", "CF_A", "CF_B", "CF_C"}));
  EXPECT_TRUE(server_->messages_of(20)[2].targets.empty());
  EXPECT_EQ(log_count("ZUL:clipboard", "Send update with 2 targets"), 1u);
  EXPECT_EQ(log_count("ZUL:clipboard", "Send update with 5 targets"), 1u);

  // A request is answered from the remote clipboard (by the server half).
  cc::request_data(channel_, 11, "zul/text");
  ASSERT_TRUE(cb_iterate_until([&] { return stored_.size() == 1; }));
  EXPECT_EQ(server_->messages_of(30)[0].id, 11u);
  EXPECT_EQ(stored_[0].data, std::optional<std::string>("remote text"));

  // Data with its error unchanged, also outside the enumeration; the
  // payload travels as the message's payload.
  cc::send_data(channel_, 12, "zul/text", wuk::Bytes::from_static("local"), 0);
  cc::send_data(channel_, 13, "zul/html", std::nullopt, 9);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(40).size() == 2; }));
  const auto sent = server_->messages_of(40);
  EXPECT_EQ(sent[0].id, 12u);
  EXPECT_EQ(sent[0].error, 0);
  EXPECT_EQ(sent[0].payload, std::optional<std::string>("local"));
  EXPECT_EQ(sent[1].target, "zul/html");
  EXPECT_EQ(sent[1].error, 9);
  EXPECT_FALSE(sent[1].payload.has_value());
  for (const auto &m : server_->messages()) EXPECT_TRUE(m.decode_error.empty()) << m.decode_error;
}

TEST_F(ClipboardChannelLoopback, AFullQueueWarnsOnceIn30Seconds) {
  connect_ready();
  // Sent without giving the sending task a turn: the queue only grows.
  for (int i = 0; i < 10003; ++i) cc::request_data(channel_, static_cast<std::uint32_t>(i), "zul/text");
  EXPECT_GE(cc::queue_length(channel_), 10003u);
  std::size_t warnings = 0;
  for (const auto &r : logs_.records())
    if (r.target == "ZUL:message-streamer" && r.message.rfind("outgoing queue slowing down: current len: ", 0) == 0)
      ++warnings;
  EXPECT_EQ(warnings, 1u);
}

TEST_F(ClipboardChannelLoopback, EnvelopeWithoutMemberIsAProtocolError) {
  connect_ready();
  // Only field 50 (unknown): no member after decoding.
  server_->send(std::string("\x92\x03\x00", 3));
  ASSERT_TRUE(cb_iterate_until([&] { return !reasons_.empty(); }));
  EXPECT_EQ(reasons_[0], ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR);
  EXPECT_EQ(reasons_.size(), 1u);
}

}  // namespace
