// ZulCollaboration on a real main channel (the test server's main half over
// a WebSocket/TLS pair on loopback): the collaborator lists in sequence with
// their events, notices and rows, the disconnect requests at main-channel
// protocol 1.4 and 1.5, display-safe user names, and the client's switch to
// on-focus clipboard sync once collaborators appear.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/features/client_wiring.hpp>
#include <zul/features/agentic.hpp>
#include <zul/features/collaboration.hpp>
#include <zul/features/url_redir_channel.hpp>
#include <zul/features/notification.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/main_channel.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/zul-client.h>

#include "support/log_capture.hpp"
#include "support/loopback.h"

namespace {

namespace mc = zul::session::main_channel;
namespace srv = zul::testing;
namespace co = zul::features::collaboration;
namespace cr = zul::features::collaborator;
namespace ns = zul::features::notification_store;
namespace nt = zul::features::notification;

// Checks collaboration at two levels. The Collab fixture runs a server and a client channel on one
// main loop: lists go out through deliver, the client turns them into rows, events and notices,
// and disconnect requests come back into disconnects_. Because everything is asynchronous, sync
// must run before a test concludes that something was not sent. The CollabRows tests and the plain
// tests call update_collaborators directly and can check the result at once. Small value structs
// with equality let whole sequences be compared in one expectation.
struct CollabEvent {
  std::string username;
  bool disconnected;
  bool operator==(const CollabEvent &) const = default;
};

// A flat copy of what a row shows, so a test can compare the whole model, order included, with a
// literal.
struct CollabRow {
  std::string username;
  std::uint32_t num_clients;
  std::string text;
  std::string action;  // "name target" or empty
  bool operator==(const CollabRow &) const = default;
};

struct CollabNotice {
  std::string heading;
  std::string text;
  bool operator==(const CollabNotice &) const = default;
};

class Collab : public ::testing::Test {
 protected:
  // Opens the main channel at protocol 1.`minor` (local connection 1).
  void open(std::uint32_t minor) {
    // The streams must exist before the server and the channel, which are each built on one end of
    // the pair.
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_));
    srv::MainChannelServer::Handlers handlers;
    // The server's confirmation fixes the protocol minor and gives the client connection id 1. The
    // tests rely on that id: list entries with connection 1 are the local user.
    handlers.on_request = [minor](const Zul__Setup__ConnectionRequest *) {
      srv::Confirm c;
      c.minor = minor;
      c.connection_id = 1;
      return srv::SetupReply::confirm_with(c);
    };
    // Records what the client sends: the connection id of each disconnect request, and the
    // timestamp of the latest pong, which sync waits for.
    handlers.on_client_message = [this](const Zul__Main__ClientMessage *m) {
      if (m == nullptr) return;
      if (m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_DISCONNECT_COLLABORATOR)
        disconnects_.push_back(m->disconnect_collaborator->connection_id);
      if (m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_PONG && m->pong != nullptr) last_pong_ = m->pong->ping_timestamp;
    };
    peer_ = std::make_unique<srv::MainChannelServer>(WUK_STREAM(server_), handlers);
    mc::CreateParams params;
    params.stream = WUK_STREAM(client_);
    params.id = 11;
    params.session_id = "session-1";
    params.authentication_token = "token-1";
    channel_ = mc::create(params);
    bool done = false;
    // The handshake needs both ends to run, so initialization is asynchronous and the loop is
    // iterated until the callback sets done. That flag lives on this stack frame, so the wait must
    // end before open goes on.
    g_async_initable_init_async(G_ASYNC_INITABLE(channel_), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  EXPECT_TRUE(g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr));
                                  *static_cast<bool *>(data) = true;
                                },
                                &done);
    ASSERT_TRUE(zul::testing::iterate_until([&] { return done; }));
    collab_ = co::collaboration_new();
    store_ = ns::store_new();
    co::set_notification_store(collab_, store_);
    // Counts notifications by property name, so a test can tell a property notified once from one
    // notified again without a change of value.
    g_signal_connect(collab_, "notify", G_CALLBACK(+[](GObject *, GParamSpec *p, gpointer d) {
                       (*static_cast<std::map<std::string, int> *>(d))[g_param_spec_get_name(p)]++;
                     }),
                     &notified_);
    g_signal_connect(collab_, "event", G_CALLBACK(+[](ZulCollaboration *, ZulCollaborationEvent *e, gpointer d) {
                       static_cast<std::vector<CollabEvent> *>(d)->push_back(
                           {zul_collaboration_event_get_username(e), zul_collaboration_event_get_disconnected(e) != FALSE});
                     }),
                     &events_);
    // Attached after the handlers are connected, then the counts are cleared, so notified_ holds
    // only what the lists of the test cause.
    co::set_main_channel(collab_, channel_);
    notified_.clear();
  }

  // The handlers hold pointers to fixture members, so they are disconnected before the final
  // detach, which notifies again. The null check covers an open that stopped before collab_ was
  // made.
  void TearDown() override {
    if (collab_ != nullptr) {
      g_signal_handlers_disconnect_by_data(collab_, &notified_);
      g_signal_handlers_disconnect_by_data(collab_, &events_);
      co::set_main_channel(collab_, nullptr);
      g_clear_object(&collab_);
    }
    g_clear_object(&store_);
    peer_.reset();
    g_clear_object(&channel_);
    // Gives sources that are already due a turn while the streams still exist; the streams are
    // released last.
    zul::testing::iterate_for(std::chrono::milliseconds(0));
    g_clear_object(&client_);
    g_clear_object(&server_);
  }

  // Delivers a list and waits until the client handled it and its sends
  // arrived (two ping round trips behind it), and past the time a list may
  // wait for the next (the client takes a few a second).
  void deliver(const std::vector<srv::Collaborator> &list) {
    peer_->send(srv::collaborator_list(list));
    sync();
    zul::testing::iterate_for(std::chrono::milliseconds(300));
  }
  // A pong answers a ping sent after everything before it, so once it is back the client has read
  // the earlier messages. The second round lets requests sent in reaction to the first arrive too.
  void sync() {
    for (int round = 0; round < 2; ++round) {
      // Markers are negative and never repeat: the first sync uses -1 and -2, the next -3 and -4.
      // None equals the initial last_pong_ of 0 or a pong of an earlier sync, so a stale value
      // can't end the wait.
      const std::int64_t marker = -(++markers_);
      peer_->send(srv::ping(marker));
      ASSERT_TRUE(zul::testing::iterate_until([&] { return last_pong_ == marker; }));
    }
  }

  // Reads the model front to back. The action becomes "name target label", for example
  // "collaborators.disconnect 'bob' Disconnect", and stays empty for a row without an action.
  std::vector<CollabRow> rows() {
    std::vector<CollabRow> out;
    GListModel *model = co::model(collab_);
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      auto *row = ZUL_COLLABORATOR(g_list_model_get_item(model, i));
      std::string action;
      if (auto name = cr::primary_action_name(row)) {
        GVariant *target = cr::primary_action_target(row);
        // Printed without type annotation, which gives 'bob' for a string. The empty copy for a
        // missing target keeps the concatenation free of null and lets g_free handle both cases.
        gchar *printed = target != nullptr ? g_variant_print(target, FALSE) : g_strdup("");
        action = *name + " " + printed + " " + cr::primary_action_label(row).value_or("");
        g_free(printed);
        if (target != nullptr) g_variant_unref(target);
      }
      out.push_back({cr::username(row).value_or(""), cr::num_clients(row), cr::text(row).value_or(""), action});
      // g_list_model_get_item returns a reference of its own, so each row is released after it has
      // been copied.
      g_object_unref(row);
    }
    g_object_unref(model);
    return out;
  }

  // The notices added since the last call.
  std::vector<CollabNotice> take_notices() {
    std::vector<CollabNotice> out;
    GListModel *model = ns::model(store_);
    const guint n = g_list_model_get_n_items(model);
    // Starts where the last call stopped. This holds as long as notices are appended and none is
    // removed in between; a test that ignores earlier notices calls this once and drops the
    // result.
    for (guint i = seen_notices_; i < n; ++i) {
      auto *note = ZUL_NOTIFICATION(g_list_model_get_item(model, i));
      out.push_back({nt::heading_text(note).value_or(""), nt::text(note).value_or("")});
      // Every notice read here, whatever the test, must be informational and carry a Dismiss
      // action that targets its own id as a uint64.
      EXPECT_EQ(nt::level(note), ZUL_NOTIFICATION_LEVEL_INFO);
      EXPECT_EQ(nt::primary_action_label(note), std::optional<std::string>("Dismiss"));
      EXPECT_EQ(nt::primary_action_name(note), std::optional<std::string>("notification.dismiss"));
      GVariant *target = nt::primary_action_target(note);
      EXPECT_NE(target, nullptr);
      // EXPECT_NE does not stop the test, so the null check is still needed before the target is
      // read.
      if (target != nullptr) {
        EXPECT_TRUE(g_variant_is_of_type(target, G_VARIANT_TYPE_UINT64));
        EXPECT_EQ(g_variant_get_uint64(target), nt::id(note));
        g_variant_unref(target);
      }
      g_object_unref(note);
    }
    seen_notices_ = n;
    g_object_unref(model);
    return out;
  }

  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_ = nullptr;
  std::unique_ptr<srv::MainChannelServer> peer_;
  ZulMainChannel *channel_ = nullptr;
  ZulCollaboration *collab_ = nullptr;
  ZulNotificationStore *store_ = nullptr;
  std::map<std::string, int> notified_;
  std::vector<CollabEvent> events_;
  // Connection ids in the order in which the server received the disconnect requests.
  std::vector<std::uint32_t> disconnects_;
  // Index of the first notice that take_notices has not returned yet.
  guint seen_notices_ = 0;
  std::int64_t last_pong_ = 0;
  std::int64_t markers_ = 0;
};

const char *kCollabDisconnectAction = "collaborators.disconnect";

// Follows one connection through joins and leaves. Each list entry is name, owner flag, connection
// id; Alice on connection 1 is the local user and owner, so her own row has no action and Bob's
// has Disconnect.
TEST_F(Collab, ListSequencesReportJoinsAndLeaves) {
  open(8);
  // The first list of a connection reports nothing.
  deliver({{"alice", true, 1}, {"bob", false, 2}});
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(take_notices().empty());
  EXPECT_EQ(rows(), (std::vector<CollabRow>{{"alice", 1, "alice", ""},
                                            {"bob", 1, "bob", std::string(kCollabDisconnectAction) + " 'bob' Disconnect"}}));
  EXPECT_TRUE(co::has_collaborators(collab_));
  EXPECT_TRUE(co::is_owner(collab_));
  // open cleared the counts, so 1 means that the first list alone changed the flag.
  EXPECT_EQ(notified_["is-owner"], 1);
  EXPECT_EQ(notified_["has-collaborators"], 1);

  deliver({{"alice", true, 1}, {"bob", false, 2}, {"bob", false, 3}});
  // Events are per connection, not per user: Bob's second connection is reported as a join,
  // although his row only changes its count from 1 to 2.
  EXPECT_EQ(events_, (std::vector<CollabEvent>{{"bob", false}}));
  EXPECT_EQ(take_notices(),
            (std::vector<CollabNotice>{{"New client connected.", "Collaborator 'bob' has connected to this session."}}));
  EXPECT_EQ(rows(), (std::vector<CollabRow>{
                        {"alice", 1, "alice", ""},
                        {"bob", 2, "bob (2 clients)", std::string(kCollabDisconnectAction) + " 'bob' Disconnect"}}));
  // Still 1, because there were collaborators before this list too.
  EXPECT_EQ(notified_["has-collaborators"], 1);

  events_.clear();
  deliver({{"alice", true, 1}});
  // Both of Bob's connections went with this list, so his name comes twice, with a notice for
  // each.
  EXPECT_EQ(events_, (std::vector<CollabEvent>{{"bob", true}, {"bob", true}}));
  EXPECT_EQ(take_notices(),
            (std::vector<CollabNotice>{{"Client disconnected.", "Collaborator 'bob' has disconnected to this session."},
                                       {"Client disconnected.", "Collaborator 'bob' has disconnected to this session."}}));
  EXPECT_FALSE(co::has_collaborators(collab_));
  // The second notification is the change back to false, as only the local user is left.
  EXPECT_EQ(notified_["has-collaborators"], 2);
  EXPECT_EQ(rows(), (std::vector<CollabRow>{{"alice", 1, "alice", ""}}));

  // Only bob's owner flag changes: the new entry joins, the old one leaves.
  deliver({{"alice", true, 1}, {"bob", false, 2}});
  // Drops the join that the preceding list caused, so that only the change of the owner flag is
  // checked.
  events_.clear();
  take_notices();
  deliver({{"alice", true, 1}, {"bob", true, 2}});
  // The owner flag is part of what identifies an entry, so connection 2 counts as new and gone at
  // once. Joins come before leaves, and each notice words the role as its own list had it.
  EXPECT_EQ(events_, (std::vector<CollabEvent>{{"bob", false}, {"bob", true}}));
  EXPECT_EQ(take_notices(),
            (std::vector<CollabNotice>{
                {"New client connected.", "Session owner 'bob' has connected to this session."},
                {"Client disconnected.", "Collaborator 'bob' has disconnected to this session."}}));
}

// Carol is local on connection 1 and also has connection 4; Dave owns the session. Her two
// connections share one row at the place of the first, and only that row gets an action, since a
// non-owner may not disconnect others.
TEST_F(Collab, NonOwnerMayDisconnectOnlyHisOtherConnections) {
  open(8);
  deliver({{"carol", false, 1}, {"dave", true, 2}, {"carol", false, 4}});
  EXPECT_FALSE(co::is_owner(collab_));
  EXPECT_EQ(rows(), (std::vector<CollabRow>{
                        {"carol", 2, "carol (2 clients)", std::string(kCollabDisconnectAction) + " 'carol' Disconnect"},
                        {"dave", 1, "dave", ""}}));
  co::disconnect_collaborator(collab_, "carol");
  sync();
  // Disconnecting by her own name spares connection 1, on which the request is sent, so only 4 is
  // asked for.
  EXPECT_EQ(disconnects_, (std::vector<std::uint32_t>{4}));
  disconnects_.clear();
  co::disconnect_collaborator(collab_, "nobody");
  // An unknown name must send nothing, and that can be told only after a full round trip.
  sync();
  EXPECT_TRUE(disconnects_.empty());
}

TEST_F(Collab, DisconnectAllSkipsTheLocalConnection) {
  // Minor 5 is the lowest protocol at which disconnect requests are sent; the next test covers 4.
  open(5);
  deliver({{"alice", true, 1}, {"bob", false, 2}, {"carol", false, 3}});
  co::disconnect_all_collaborators(collab_);
  sync();
  EXPECT_EQ(disconnects_, (std::vector<std::uint32_t>{2, 3}));
}

TEST_F(Collab, DisconnectIsNotSentBelowProtocolOneFive) {
  zul::testing::LogCapture logs{zul::log::Level::Warn};
  open(4);
  deliver({{"alice", true, 1}, {"bob", false, 2}});
  co::disconnect_all_collaborators(collab_);
  co::disconnect_collaborator(collab_, "bob");
  sync();
  // sync waited for pongs that were sent behind any request, so an empty list means that none was
  // sent.
  EXPECT_TRUE(disconnects_.empty());
  std::size_t warned = 0;
  for (const auto &r : logs.take())
    if (r.message == "Disconnecting collaborators is not supported") ++warned;
  // One warning per call: one from disconnecting all, one from disconnecting Bob.
  EXPECT_EQ(warned, 2u);
}

// Losing the main channel notifies the flag without changing its value, and the last list stays as
// the base for the next comparison.
TEST_F(Collab, DetachingKeepsTheListAndNotifies) {
  open(8);
  deliver({{"alice", true, 1}, {"bob", false, 2}});
  notified_.clear();
  co::set_main_channel(collab_, nullptr);
  EXPECT_EQ(notified_["has-collaborators"], 1);
  EXPECT_TRUE(co::has_collaborators(collab_));
  EXPECT_EQ(rows().size(), 2u);
  // Without a main channel the disconnect operations do nothing.
  co::disconnect_all_collaborators(collab_);
  sync();
  EXPECT_TRUE(disconnects_.empty());
  // A later list is compared with the kept one.
  co::update_collaborators(collab_, "alice", true, {{"alice", 1, true}});
  // Had the kept list been dropped, this would count as a first list and report nothing. Compared
  // with Alice and Bob, it reports that Bob left.
  EXPECT_EQ(events_, (std::vector<CollabEvent>{{"bob", true}}));
}

TEST_F(Collab, UserNamesAreMadeDisplaySafe) {
  open(8);
  deliver({{"alice", true, 1}, {"bob", false, 2}});
  deliver({{"alice", true, 1}, {"bob", false, 2}, {" ev\u200Be\n\tx ", false, 3}});
  EXPECT_EQ(events_, (std::vector<CollabEvent>{{"eve x", false}}));
  EXPECT_EQ(take_notices(),
            (std::vector<CollabNotice>{{"New client connected.", "Collaborator 'eve x' has connected to this session."}}));
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].username, "eve x");
  EXPECT_EQ(r[2].text, "eve x");
  // The action names the connection as the server knows it.
  EXPECT_EQ(r[2].action, std::string(kCollabDisconnectAction) + " ' ev\\u200be\\n\\tx ' Disconnect");
}

// A server that sends list after list (every join and leave of thousands
// of connections a list of its own) is read a few lists a second, the
// newest winning: the rows are rebuilt a few times, not once a list, and
// only the last few joins and leaves of a burst are told one by one; the
// rows end as the server's last list has them. Every list was taken: 6,000
// rebuilds of up to 3,000 rows, and an event and notice each.
TEST_F(Collab, ListFloodsAreTakenAFewASecondTheNewestWinning) {
  open(8);
  deliver({{"alice", true, 1}});
  GListModel *model = co::model(collab_);
  int rebuilds = 0;
  g_signal_connect(model, "items-changed", G_CALLBACK(+[](GListModel *, guint, guint, guint, gpointer data) {
                     ++*static_cast<int *>(data);
                   }),
                   &rebuilds);
  // Drops what the setup caused, so the bounds below count the burst alone.
  events_.clear();
  take_notices();
  std::vector<srv::Collaborator> list{{"alice", true, 1}};
  // Sends 200 lists without letting the loop run in between, each with one guest more, so the last
  // one has 201 entries.
  for (std::uint32_t i = 2; i <= 201; ++i) {
    list.push_back({"guest-" + std::to_string(i), false, i});
    peer_->send(srv::collaborator_list(list));
  }
  sync();
  // sync shows that the lists were read, not that the last was applied; it may still wait for its
  // turn. Hence the wait for the final row count.
  ASSERT_TRUE(zul::testing::iterate_until([&] { return g_list_model_get_n_items(model) == 201; }));
  EXPECT_LE(rebuilds, 3);
  // The first list came long after the last one and is taken at once.
  EXPECT_LE(events_.size(), 8u * static_cast<std::size_t>(rebuilds));
  ASSERT_FALSE(events_.empty());
  // Whatever was left out, the newest join must still be told, and told last.
  EXPECT_EQ(events_.back(), (CollabEvent{"guest-201", false}));
  // Notices have a tighter bound than events: 8 for the whole burst, however many rebuilds it
  // took.
  EXPECT_LE(take_notices().size(), 8u);
  g_signal_handlers_disconnect_by_data(model, &rebuilds);
  g_object_unref(model);
}

// A name of 5,000 bytes is kept, shown and told cut to a bounded length.
TEST_F(Collab, LongNamesAreCutOnce) {
  open(8);
  const std::string mega(5'000, 'm');
  deliver({{"alice", true, 1}});
  deliver({{"alice", true, 1}, {mega, false, 2}});
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  // 127 characters and an ellipsis make 128 in all. The event must carry the same cut name as the
  // row.
  EXPECT_EQ(r[1].username, std::string(127, 'm') + "\u2026");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].username, r[1].username);
  // The row's name disconnects the connection it shows.
  co::disconnect_collaborator(collab_, r[1].username);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return disconnects_.size() == 1; }));
  EXPECT_EQ(disconnects_[0], 2u);
}

TEST(CollaborationComponent, FlagsAreReadOnlyAndNoStoreMeansEventsOnly) {
  ZulCollaboration *collab = co::collaboration_new();
  for (const char *p : {"has-collaborators", "is-owner"})
    EXPECT_EQ(g_object_class_find_property(G_OBJECT_GET_CLASS(collab), p)->flags & G_PARAM_WRITABLE, 0) << p;
  int events = 0;
  g_signal_connect(collab, "event", G_CALLBACK(+[](ZulCollaboration *, ZulCollaborationEvent *, gpointer d) {
                     ++*static_cast<int *>(d);
                   }),
                   &events);
  // The first list is only the base for comparison; the second adds b, which gives the single
  // event expected. Without a store no notice can be made, and this must not stop the event.
  co::update_collaborators(collab, "a", false, {{"a", 1, false}});
  co::update_collaborators(collab, "a", false, {{"a", 1, false}, {"b", 2, false}});
  EXPECT_EQ(events, 1);
  g_object_unref(collab);
}

// The model changes only where the shown rows do: a list that shows
// nothing new changes nothing, and the rows a list shows alike are the same
// rows (their ids kept). Every list made every row anew, thousands a few
// times a second in a server's flood, and the viewer's memory grew with it.
struct CollabChange {
  // The arguments of "items-changed": {1, 1, 1} means that the row at index 1 was replaced, {3, 0,
  // 1} that one was inserted at index 3.
  guint position, removed, added;
  bool operator==(const CollabChange &) const = default;
};

// Works without a channel, so lists are applied directly and each call's changes can be read
// straight after it.
class CollabRows : public ::testing::Test {
 protected:
  void SetUp() override {
    collab_ = co::collaboration_new();
    model_ = co::model(collab_);
    g_signal_connect(model_, "items-changed", G_CALLBACK(+[](GListModel *, guint pos, guint rem, guint add,
                                                                 gpointer d) {
                       static_cast<std::vector<CollabChange> *>(d)->push_back({pos, rem, add});
                     }),
                     &changes_);
  }
  void TearDown() override {
    // changes_ belongs to the fixture, so the handler goes before the references to model and
    // collaboration are given up.
    g_signal_handlers_disconnect_by_data(model_, &changes_);
    g_object_unref(model_);
    g_object_unref(collab_);
  }
  // The rows' ids by their text.
  std::map<std::string, std::uint64_t> ids() {
    std::map<std::string, std::uint64_t> out;
    for (guint i = 0; i < g_list_model_get_n_items(model_); ++i) {
      auto *row = ZUL_COLLABORATOR(g_list_model_get_item(model_, i));
      out[cr::text(row).value_or("")] = cr::id(row);
      g_object_unref(row);
    }
    return out;
  }
  ZulCollaboration *collab_ = nullptr;
  GListModel *model_ = nullptr;
  std::vector<CollabChange> changes_;
};

TEST_F(CollabRows, OnlyTheRowsShownOtherwiseChange) {
  // These entries are name, connection id, owner flag, with the last two the other way round from
  // the server lists used by Collab.
  const std::vector<mc::CollaboratorInfo> start{{"alice", 1, false}, {"bob", 2, false}, {"carol", 3, false}};
  struct Case {
    const char *what;
    bool own_owner;
    std::vector<mc::CollaboratorInfo> list;
    std::vector<CollabChange> changes;
    std::vector<std::string> made;  // the rows (by text) made anew
  };
  // Connection ids are not shown, so moving Bob from 2 to 7 changes nothing. When Alice becomes
  // owner, her row at index 0 stays and the two after it are replaced in one change, {1, 2, 2}.
  const std::vector<Case> cases{
      {"the same people on other connections", false, {{"alice", 1, false}, {"bob", 7, false}, {"carol", 8, false}},
       {}, {}},
      {"dave joins", false, {{"alice", 1, false}, {"bob", 2, false}, {"carol", 3, false}, {"dave", 4, false}},
       {{3, 0, 1}}, {"dave"}},
      {"bob leaves", false, {{"alice", 1, false}, {"carol", 3, false}}, {{1, 1, 0}}, {}},
      {"bob on a second connection", false,
       {{"alice", 1, false}, {"bob", 2, false}, {"bob", 5, false}, {"carol", 3, false}}, {{1, 1, 1}},
       {"bob (2 clients)"}},
      {"the local user made owner (the others' rows get Disconnect)", true, start, {{1, 2, 2}}, {"bob", "carol"}},
  };
  for (const auto &c : cases) {
    // Each case starts from the same three rows; clearing changes_ afterwards leaves only the
    // changes of the list under test.
    co::update_collaborators(collab_, "alice", false, start);
    const auto before = ids();
    changes_.clear();
    co::update_collaborators(collab_, "alice", c.own_owner, c.list);
    EXPECT_EQ(changes_, c.changes) << c.what;
    std::vector<std::string> made;
    // A row counts as made anew if its text is new or its id differs from before. The map is
    // ordered by text, so the expected names must be in alphabetical order.
    for (const auto &[text, id] : ids()) {
      auto it = before.find(text);
      if (it == before.end() || it->second != id) made.push_back(text);
    }
    EXPECT_EQ(made, c.made) << c.what;
    co::update_collaborators(collab_, "alice", false, start);
  }
}

// A flood of 400 lists (200 guests joining one at a time, then leaving):
// each row is made once, when its guest first shows, not once a list.
TEST_F(CollabRows, AFloodOfListsMakesEachRowOnce) {
  std::vector<mc::CollaboratorInfo> list{{"alice", 1, false}};
  std::set<std::uint64_t> made;
  // Collects every id ever seen. A row that is remade would bring a new id, so the size of the set
  // is the number of rows made.
  auto take = [&] {
    co::update_collaborators(collab_, "alice", false, list);
    for (const auto &[text, id] : ids()) made.insert(id);
  };
  // Alice's own row is added here and its change cleared, so the 400 counted below are the guests'
  // alone.
  take();
  changes_.clear();
  for (std::uint32_t i = 2; i <= 201; ++i) {
    list.push_back({"guest-" + std::to_string(i), i, false});
    take();
  }
  while (list.size() > 1) {
    list.pop_back();
    take();
  }
  // Alice and 200 guests. One row remade anywhere in the 400 lists would push this above 201.
  EXPECT_EQ(made.size(), 201u);
  EXPECT_EQ(g_list_model_get_n_items(model_), 1u);
  // One change a list, each of the one row that joined or left.
  EXPECT_EQ(changes_.size(), 400u);
  for (const auto &c : changes_) EXPECT_EQ(c.removed + c.added, 1u);
}

TEST(CollaborationComponent, RowActionThatDoesNotParseIsCleared) {
  zul::testing::LogCapture logs{zul::log::Level::Warn};
  ZulCollaborator *row = cr::collaborator_new("x");
  const std::uint64_t first = cr::id(row);
  // The parenthesis is never closed, so parsing fails: the label stays, while name and target end
  // up empty.
  cr::set_primary_action(row, std::string("Go"), std::string("not a (valid"));
  EXPECT_EQ(cr::primary_action_label(row), std::optional<std::string>("Go"));
  EXPECT_FALSE(cr::primary_action_name(row));
  EXPECT_EQ(cr::primary_action_target(row), nullptr);
  bool warned = false;
  // Only the fixed prefix is compared, since the rest is GLib's own error text.
  for (const auto &r : logs.take())
    warned |= r.target == "ZUL:collaborator" && r.message.starts_with("Could not parse primary detailed action: ");
  EXPECT_TRUE(warned);
  ZulCollaborator *next = cr::collaborator_new("y");
  // Ids rise by one for each row, so this holds only while nothing else makes a row between the
  // two calls.
  EXPECT_EQ(cr::id(next), first + 1);
  g_object_unref(next);
  g_object_unref(row);
}

TEST(CollaborationClientWiring, CollaboratorsTurnClipboardSyncToOnFocus) {
  namespace ss = zul::session;
  // The registrations are global state, so they are reset before the test and again at its end,
  // which keeps it independent of the order of tests.
  ss::reset_client_features_for_tests();
  zul::features::reset_agentic_features_for_tests();
  zul::features::reset_redirection_features_for_tests();
  zul::features::register_redirection_features();
  zul::features::register_agentic_features();
  zul::features::register_agentic_features();  // once only
  EXPECT_EQ(ss::client_component_type(ss::ClientComponent::Collaboration), ZUL_TYPE_COLLABORATION);
  EXPECT_EQ(ss::client_component_type(ss::ClientComponent::Agentic), ZUL_TYPE_AGENTIC);
  EXPECT_EQ(ss::wired_channel_type(ss::WiredChannel::Agentic), ZUL_TYPE_AGENTIC_CHANNEL);
  EXPECT_EQ(ss::wired_channel_type(ss::WiredChannel::UrlRedir), ZUL_TYPE_URL_REDIR_CHANNEL);
  // The connection finds the agentic class by the name the server announces.
  ZulChannelName *agentic_name = zul_channel_name_new("zul", "agentic");
  EXPECT_EQ(ss::registered_data_channel_class(agentic_name), ZUL_TYPE_AGENTIC_CHANNEL);
  zul_channel_name_unref(agentic_name);
  ss::ClientSettings settings;
  settings.name = "session";
  settings.host = "server.example";
  ZulClient *client = ss::client_new(settings);
  auto *collab = ZUL_COLLABORATION(ss::client::component(client, ss::ClientComponent::Collaboration));
  ASSERT_NE(collab, nullptr);
  // Making the client must also connect its components: the collaboration has to use the very
  // store that the client holds.
  ASSERT_NE(co::notification_store(collab), nullptr);
  EXPECT_EQ(G_OBJECT(co::notification_store(collab)),
            ss::client::component(client, ss::ClientComponent::NotificationStore));
  // Set explicitly, so that the later switch to on-focus can come only from the lists.
  ss::client::set_clipboard_sync_mode(client, ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  // A list with only the local user leaves the mode alone; the switch comes with b in the next
  // list.
  co::update_collaborators(collab, "a", true, {{"a", 1, true}});
  EXPECT_EQ(ss::client::clipboard_sync_mode(client), ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  co::update_collaborators(collab, "a", true, {{"a", 1, true}, {"b", 2, false}});
  EXPECT_EQ(ss::client::clipboard_sync_mode(client), ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS);
  g_object_unref(client);
  ss::reset_client_features_for_tests();
  zul::features::reset_agentic_features_for_tests();
  zul::features::reset_redirection_features_for_tests();
}

}  // namespace
