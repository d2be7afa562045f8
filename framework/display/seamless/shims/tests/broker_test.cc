/*
 * Checks the path between shims and the client: shim dictionaries are decoded to typed messages
 * and events, and outbound dictionaries are built and queued through a shared slot. The fixture
 * then runs an XpcBrokerClient against a test broker and started shim programs, all meeting in one
 * temporary runtime directory. What shims send ends up in the fixture's received list, while what
 * the sender queues is read back from the record a shim writes. Most connection states are seen
 * only through log texts, so those texts are part of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <support/log_capture.hpp>
#include <support/temp_dir.h>
#include <zul/seamless/broker.hpp>
#include <zul/seamless/handle.hpp>

#include "manual_scheduler.hpp"
#include "shim_peers.hpp"

namespace {

namespace zs = zul::seamless;
using zs::Message;
using zs::ShimToClientMessage;
using K = zs::ShimToClientMessage::Kind;
using ::testing::Contains;
using ::testing::HasSubstr;

// Each row holds a message, its decoded form, the sender pid reported beside it, and the event
// name and value derived from both.
TEST(ShimMessageTest, DecodingTable) {
  struct Case {
    Message m;
    std::optional<ShimToClientMessage> decoded;
    std::uint64_t pid;
    const char *event;
    std::uint64_t value;
  };
  auto d = [](std::initializer_list<std::pair<const std::string, Message>> f) { return Message::dictionary(f); };
  // The first row sends pid 0x100000007: the decoded ShimReady keeps only the low 32 bits, 7,
  // while the reported pid and the event value stay whole. Numbers sent as int64 where uint64 is
  // wanted count as 0, as the timestamp in the third row and the pid in the last one show. For
  // menu_item_selected the event value is the window id, not the pid.
  const Case cases[] = {
      {d({{"type", Message::string("shim_ready")}, {"_verified_pid", Message::uint64(0x100000007ull)}}),
       ShimToClientMessage{K::ShimReady, 7}, 0x100000007ull, "shim_ready", 0x100000007ull},
      {d({{"type", Message::string("activated")}, {"_verified_pid", Message::uint64(4)}, {"timestamp", Message::uint64(99)}}),
       ShimToClientMessage{K::Activated, 99}, 4, "activated", 4},
      {d({{"type", Message::string("activated")}, {"_verified_pid", Message::uint64(4)}, {"timestamp", Message::int64(99)}}),
       ShimToClientMessage{K::Activated, 0}, 4, "activated", 4},
      {d({{"type", Message::string("menu_quit")}}), ShimToClientMessage{K::MenuQuit, 0}, 0, "menu_quit", 0},
      {d({{"type", Message::string("menu_show_all")}, {"_verified_pid", Message::uint64(5)}}),
       ShimToClientMessage{K::MenuShowAll, 0}, 5, "menu_show_all", 5},
      {d({{"type", Message::string("menu_item_selected")}, {"_verified_pid", Message::uint64(5)}}),
       ShimToClientMessage{K::MenuItemSelected, 0}, 5, "menu_item_selected", 0},
      {d({{"type", Message::string("menu_item_selected")}, {"window_id", Message::uint64(12)}}),
       ShimToClientMessage{K::MenuItemSelected, 12}, 0, "menu_item_selected", 12},
      {d({{"type", Message::string("hide")}, {"_verified_pid", Message::uint64(6)}, {"timestamp", Message::uint64(3)}}),
       ShimToClientMessage{K::Hide, 3}, 6, "hide", 6},
      {d({{"type", Message::string("hide")}, {"_verified_pid", Message::int64(6)}}), ShimToClientMessage{K::Hide, 0}, 0,
       "hide", 0},
  };
  for (const auto &c : cases) {
    // Starts at a value no row expects, so a decoder that leaves the pid untouched fails even in
    // the rows that want 0.
    std::uint64_t pid = 99;
    const auto got = zs::decode_shim_message(c.m, pid);
    EXPECT_EQ(got, c.decoded) << zs::describe(c.m);
    EXPECT_EQ(pid, c.pid) << zs::describe(c.m);
    if (got) {
      EXPECT_EQ(zs::shim_event_of(*got, pid), std::make_pair(std::string(c.event), c.value));
    }
  }
  EXPECT_EQ(zs::receive_text({K::ShimReady, 7}), "XPC: Received ShimReady(pid=7)");
  EXPECT_EQ(zs::receive_text({K::Activated, 5}), "XPC: Received Activated(timestamp=5)");
  EXPECT_EQ(zs::receive_text({K::MenuQuit, 0}), "XPC: Received MenuQuit");
  EXPECT_EQ(zs::receive_text({K::MenuShowAll, 0}), "XPC: Received MenuShowAll");
  EXPECT_EQ(zs::receive_text({K::MenuItemSelected, 3}), "XPC: Received MenuItemSelected(window_id=3)");
  EXPECT_EQ(zs::receive_text({K::Hide, 8}), "XPC: Received Hide(timestamp=8)");
}

// A join request is only logged. The verified pid goes before the one the shim claims: 8 wins over
// 9, then 9 is used when it stands alone, and 0 when there is neither.
TEST(ShimMessageTest, JoinRequestsAndUnknownTypesAreNotPassedOn) {
  zul::testing::LogCapture logs;
  std::uint64_t pid = 0;
  auto d = [](std::initializer_list<std::pair<const std::string, Message>> f) { return Message::dictionary(f); };
  EXPECT_FALSE(zs::decode_shim_message(d({{"type", Message::string("join_request")}, {"_verified_pid", Message::uint64(8)},
                                          {"pid", Message::uint64(9)}}), pid));
  EXPECT_FALSE(zs::decode_shim_message(d({{"type", Message::string("join_request")}, {"pid", Message::uint64(9)}}), pid));
  EXPECT_FALSE(zs::decode_shim_message(d({{"type", Message::string("join_request")}}), pid));
  // An unknown type is logged without its control character, so this one reads "frobnicate". A
  // missing type and one that is not UTF-8 both leave the name empty.
  EXPECT_FALSE(zs::decode_shim_message(d({{"type", Message::string("frobnicate\x01")}}), pid));
  EXPECT_FALSE(zs::decode_shim_message(d({{"timestamp", Message::uint64(1)}}), pid));
  EXPECT_FALSE(zs::decode_shim_message(d({{"type", Message::string("\xff")}}), pid));
  EXPECT_EQ(logs.take_messages(zs::kXpcClientTarget),
            (std::vector<std::string>{"Shim joined: pid=8", "Shim joined: pid=9", "Shim joined: pid=0",
                                      "Unknown message type from shim: frobnicate", "Unknown message type from shim: ",
                                      "Unknown message type from shim: "}));
}

// The value must have exactly the asked kind: the int64 3 is not read as a uint64. A lone 0xc3
// begins a UTF-8 sequence that never ends, so that string counts as absent.
TEST(ShimMessageTest, AccessorsWantTheirKind) {
  const Message m = Message::dictionary({{"s", Message::string("x")}, {"bad", Message::string("\xc3")},
                                         {"u", Message::uint64(3)}, {"i", Message::int64(3)}});
  EXPECT_EQ(zs::xpc_helpers::get_str(m, "s"), "x");
  EXPECT_EQ(zs::xpc_helpers::get_str(m, "bad"), std::nullopt);
  EXPECT_EQ(zs::xpc_helpers::get_str(m, "u"), std::nullopt);
  // The key has an explicit length of 2 and so includes the NUL; it must not match the entry "s".
  EXPECT_EQ(zs::xpc_helpers::get_str(m, std::string_view("s\0", 2)), std::nullopt);
  EXPECT_EQ(zs::xpc_helpers::get_u64(m, "u"), 3u);
  EXPECT_EQ(zs::xpc_helpers::get_u64(m, "i"), std::nullopt);
  EXPECT_EQ(zs::xpc_helpers::get_u64(m, "missing"), std::nullopt);
  // Asking something other than a dictionary gives nothing, just like a missing key.
  EXPECT_EQ(zs::xpc_helpers::get_u64(Message::array({}), "u"), std::nullopt);
}

TEST(BrokerSenderTest, DictionariesAndDroppedMessages) {
  EXPECT_EQ(zs::BrokerSender::child_message("c", "terminate", {}),
            Message::dictionary({{"type", Message::string("terminate")}, {"child_token", Message::string("c")}}));
  // Fields come after the two keys; a repeated key replaces the earlier value.
  EXPECT_EQ(zs::BrokerSender::child_message("c", "t", {{"a", Message::uint64(1)}, {"a", Message::uint64(2)},
                                                        {"child_token", Message::string("d")}}),
            Message::dictionary({{"type", Message::string("t")}, {"child_token", Message::string("d")},
                                 {"a", Message::uint64(2)}}));
  zul::testing::LogCapture logs;
  auto slot = std::make_shared<zs::OutboundSlot>();
  zs::BrokerSender sender(slot);
  // The slot has no queue yet, so this message is dropped and gives the first of the two log lines
  // expected at the end.
  sender.send_to_child("c", "terminate", {});
  auto queue = std::make_shared<zs::OutboundQueue>(nullptr);
  slot->sender = queue;
  // Without an active window the id is sent as 0, and an empty menu still carries its empty items
  // array.
  sender.send_set_window_menu("c", {}, std::nullopt);
  auto sent = queue->try_take();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, Message::dictionary({{"type", Message::string("set_window_menu")}, {"child_token", Message::string("c")},
                                        {"items", Message::array({})}, {"active_window_id", Message::uint64(0)}}));
  // Control characters in titles become spaces, a run of them just one: "Doc\x01\x01one" arrives
  // as "Doc one". The explicit length 4 keeps the NUL inside the second title, which arrives as "T
  // wo" and is not cut to "T".
  sender.send_set_window_menu("c", {{7, "Doc\x01\x01one", false}, {9, std::string("T\0wo", 4), true}}, 9);
  sent = queue->try_take();
  ASSERT_TRUE(sent);
  const auto &items = *sent->as_dictionary()->at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], Message::dictionary({{"window_id", Message::uint64(7)}, {"title", Message::string("Doc one")},
                                           {"minimized", Message::boolean(false)}}));
  EXPECT_EQ(*items[1].as_dictionary()->at("title").as_string(), "T wo");
  EXPECT_EQ(sent->as_dictionary()->at("active_window_id"), Message::uint64(9));
  // A closed queue still sits in the slot, so the drop is reported with a different text than for
  // an empty slot.
  queue->close();
  sender.send_to_child("c", "terminate", {});
  EXPECT_EQ(logs.take_messages(zs::kXpcClientTarget),
            (std::vector<std::string>{"Outbound XPC channel not initialized; dropped message",
                                      "Outbound XPC channel closed; dropped message"}));
}

// Owns all that a broker test starts. Members are destroyed in reverse order, so the clients go
// first and the runtime directory last, after everything that uses it.
class BrokerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // Asked for only after XDG_RUNTIME_DIR is set; the shims are started with the same directory
    // and have to find the same socket.
    socket = zs::broker_socket_path();
  }
  void TearDown() override {
    // The message callbacks hold a pointer to this fixture, so the clients are stopped and pending
    // work is drained while its members still exist.
    for (auto &c : clients) c->stop();
    shims_test::drain_default();
    // The scheduler is global; without the reset a test's manual clock would stay in place for the
    // next test.
    zs::set_main_scheduler(nullptr);
  }
  // Every client is also kept in the list so that TearDown stops it, even when a failed assertion
  // leaves the test early.
  std::shared_ptr<zs::XpcBrokerClient> spawn(zs::BrokerPeerPolicy policy = {}) {
    auto client = std::make_shared<zs::XpcBrokerClient>("client-token", slot, socket, policy);
    clients.push_back(client);
    zs::XpcBrokerClient::spawn(client, [this](const ShimToClientMessage &m, std::uint64_t pid) {
      received.emplace_back(m, pid);
    });
    return client;
  }
  // Matches whole messages and leaves the records in place, so counts add up over the test: a line
  // logged again after a reconnect counts 2.
  std::size_t count(const std::string &text) {
    std::size_t n = 0;
    for (auto &r : logs.records())
      if (r.message == text) ++n;
    return n;
  }
  // The script has one fixed file name, so it must be written before the program starts. The shim
  // gets its two tokens as lines on standard input, which is then closed, and its environment
  // holds nothing but the two variables set here.
  pid_t start_shim(const std::string &child, const std::string &script) {
    zul::test::write_file(runtime / "zul-test-shim.script", script);
    const std::string env_runtime = "XDG_RUNTIME_DIR=" + runtime.path(), env_log = "ZUL_LOG_DIR=" + runtime.path();
    char *argv[] = {const_cast<char *>(ZUL_TEST_SHIM), nullptr};
    char *envp[] = {const_cast<char *>(env_runtime.c_str()), const_cast<char *>(env_log.c_str()), nullptr};
    GPid pid = 0;
    gint in = -1;
    // Without this flag GLib would reap the child itself, and the destructor's waitpid could not
    // collect it.
    g_spawn_async_with_pipes(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &in, nullptr,
                             nullptr, nullptr);
    const std::string lines = "client-token\n" + child + "\n";
    EXPECT_EQ(::write(in, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(in);
    shims.push_back(pid);
    return pid;
  }
  std::string shim_record(pid_t pid) { return zul::test::read_file(runtime / ("zul-test-shim-" + std::to_string(pid) + ".rec")); }
  // Runs after TearDown but before the members go, so no shim is still writing when the runtime
  // directory is removed.
  ~BrokerClientTest() override {
    for (GPid p : shims) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  zul::test::TempDir runtime;
  std::string socket;
  // Captures from Debug level up, so that the lower-level lines can be counted as well.
  zul::testing::LogCapture logs{zul::log::Level::Debug};
  zs::SharedOutboundSlot slot = std::make_shared<zs::OutboundSlot>();
  std::vector<std::pair<ShimToClientMessage, std::uint64_t>> received;
  std::vector<GPid> shims;
  std::vector<std::shared_ptr<zs::XpcBrokerClient>> clients;
};

TEST_F(BrokerClientTest, RegistersRoutesBothWaysAndReconnectsAfterAMessage) {
  auto broker = std::make_unique<shims_test::TestBroker>(socket, runtime.path());
  ASSERT_TRUE(broker->ready());
  auto client = spawn();
  ASSERT_TRUE(shims_test::run_default_until([&] { return broker->log().find("register client-token") != std::string::npos; }));
  EXPECT_EQ(count("Registered with seamless broker (failures=0)"), 1u);

  // The script claims pid 1 and sends one timestamp as an int64. The expected list below has the
  // real process id everywhere and 0 for that timestamp.
  const pid_t shim = start_shim("child-1",
                                "shim_ready _verified_pid=1\nactivated timestamp=i:5\nmenu_item_selected\n"
                                "hide timestamp=9\nbogus\nmenu_show_all\nmenu_quit\n");
  // Seven lines give six messages, because "bogus" is logged and not passed on.
  ASSERT_TRUE(shims_test::run_default_until([&] { return received.size() == 6; }));
  const auto p = static_cast<std::uint64_t>(shim);
  EXPECT_EQ(received, (std::vector<std::pair<ShimToClientMessage, std::uint64_t>>{
                          {{K::ShimReady, p}, p}, {{K::Activated, 0}, p}, {{K::MenuItemSelected, 0}, p},
                          {{K::Hide, 9}, p}, {{K::MenuShowAll, 0}, p}, {{K::MenuQuit, 0}, p}}));
  EXPECT_EQ(count("Shim joined: pid=" + std::to_string(shim)), 1u);
  EXPECT_EQ(count("Unknown message type from shim: bogus"), 1u);

  zs::BrokerSender sender(slot);
  sender.send_set_window_menu("child-1", {{7, "Doc", false}, {9, "Two", true}}, 9);
  sender.send_set_window_menu("child-1", {}, std::nullopt);
  sender.send_to_child("child-1", "terminate", {});
  // Waiting for the last message sent is enough: the check below needs all three records in the
  // order they were sent.
  ASSERT_TRUE(shims_test::run_default_until([&] { return shim_record(shim).find("recv terminate") != std::string::npos; }));
  EXPECT_THAT(shim_record(shim), HasSubstr("recv set_window_menu active=9 items=7:Doc:0,9:Two:1\n"
                                           "recv set_window_menu active=0 items=\nrecv terminate\n"));

  // The broker goes after messages came: one reconnect 500 ms later, failures back at 0.
  broker->kill();
  ASSERT_TRUE(shims_test::run_default_until([&] { return count("Broker connection lost, reconnecting in 500ms...") == 1; }));
  // The new broker is constructed on the same socket before the assignment destroys the killed
  // one.
  broker = std::make_unique<shims_test::TestBroker>(socket, runtime.path());
  // The count is 2 because the first registration logged the same line; failures=0 shows that the
  // messages received had cleared the failure count.
  ASSERT_TRUE(shims_test::run_default_until([&] { return count("Registered with seamless broker (failures=0)") == 2; }));
  EXPECT_FALSE(client->finished());
  // Stopped (its handler went): the connection goes and nothing is queued any more.
  client->stop();
  EXPECT_TRUE(client->finished());
  shims_test::drain_default();
  // Stopping empties the slot, so the drop is reported as not initialized and not as closed.
  zs::BrokerSender(slot).send_to_child("child-1", "terminate", {});
  EXPECT_EQ(count("Outbound XPC channel not initialized; dropped message"), 1u);
}

// The wait grows by 500 ms with each failure: 1000 ms after the first, 2500 ms after the fourth.
// The fifth failure ends the client without another wait.
TEST_F(BrokerClientTest, AnAbsentBrokerIsRetriedWithALinearBackOffThenGivenUp) {
  auto clock = std::make_shared<seamless_test::ManualScheduler>();
  // Installed before the client is spawned, so that its retry timers run on the manual clock from
  // the start.
  zs::set_main_scheduler(clock);
  auto client = spawn();
  const std::uint64_t delays[] = {1000, 1500, 2000, 2500};
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::string lost = "Broker connection lost, reconnecting in " + std::to_string(delays[i]) + "ms...";
    ASSERT_TRUE(shims_test::run_default_until([&] { return count(lost) == 1; })) << lost;
    // Registration is logged before the connection proves dead, so the line appears for each
    // attempt even though no broker exists.
    EXPECT_EQ(count("Registered with seamless broker (failures=" + std::to_string(i) + ")"), 1u);
    // Not a moment early.
    clock->advance(delays[i] - 1);
    shims_test::drain_default();
    EXPECT_EQ(count("Registered with seamless broker (failures=" + std::to_string(i + 1) + ")"), 0u);
    // Completes the delay exactly; the next round then waits for the longer one.
    clock->advance(1);
  }
  ASSERT_TRUE(shims_test::run_default_until([&] { return client->finished(); }));
  EXPECT_EQ(count("Broker connection failed after 5 consecutive attempts, giving up"), 1u);
  // While nothing serves, messages to shims are dropped.
  zs::BrokerSender(slot).send_to_child("c", "terminate", {});
  EXPECT_EQ(count("Outbound XPC channel not initialized; dropped message"), 1u);
}

// The refusal is final: the client finishes without a retry, unlike after a lost connection. The
// broker's own log must hold no registration, which shows that the refusal came before anything
// was sent to it.
TEST_F(BrokerClientTest, ABrokerOfAnotherUserIsRefusedForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the broker as another user";
  ::chmod(runtime.path().c_str(), 0777);
  // Runs as user id 65534, which is why the directory was opened to everyone just above.
  shims_test::TestBroker broker(socket, runtime.path(), 65534);
  ASSERT_TRUE(broker.ready());
  auto client = spawn();
  ASSERT_TRUE(shims_test::run_default_until([&] { return client->finished(); }));
  EXPECT_EQ(count("Refusing to register with seamless broker: set_peer_code_signing_requirement rc=1"), 1u);
  EXPECT_EQ(count("Registered with seamless broker (failures=0)"), 0u);
  shims_test::drain_default();
  EXPECT_EQ(broker.log().find("register"), std::string::npos);
}

// Both policies carry the same user id value, so only the program path decides between them.
TEST_F(BrokerClientTest, TheBuildsBrokerPathIsCompared) {
  shims_test::TestBroker broker(socket, runtime.path());
  ASSERT_TRUE(broker.ready());
  // The path is resolved first, so a symbolic link in the build directory cannot make the
  // comparison fail.
  char *real = ::realpath(ZUL_TEST_BROKER, nullptr);
  zs::BrokerPeerPolicy right{static_cast<uid_t>(-1), real};
  std::free(real);
  auto accepted = spawn(right);
  ASSERT_TRUE(shims_test::run_default_until([&] { return broker.log().find("register client-token") != std::string::npos; }));
  EXPECT_FALSE(accepted->finished());
  // The same broker is still serving the first client here, so the refusal comes from this
  // client's policy and not from a missing broker.
  auto refused = spawn(zs::BrokerPeerPolicy{static_cast<uid_t>(-1), "/usr/bin/true"});
  ASSERT_TRUE(shims_test::run_default_until([&] { return refused->finished(); }));
  // Exactly one refusal over the whole test also shows that the accepted client logged none.
  EXPECT_EQ(count("Refusing to register with seamless broker: set_peer_code_signing_requirement rc=1"), 1u);
}

}  // namespace
