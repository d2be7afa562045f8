// Notices and the notification store: identifiers, sorted insertion, the
// attention rule on adds, removals, level changes and clear_all, duplicate
// removal, and the parsing of detailed action names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zul/features/notification.hpp>

#include "support/log_capture.hpp"

namespace {

namespace nt = zul::features::notification;
namespace ns = zul::features::notification_store;

// Collects property names in the order their notifications arrive, so a test can compare both
// which properties changed and in what sequence. The recorder's address is handed to the signal as
// plain data, so it has to stay in place for as long as the connected object can still notify.
struct NoteRecorder {
  std::vector<std::string> notified;
  static void on_notify(GObject *, GParamSpec *pspec, gpointer data) {
    static_cast<NoteRecorder *>(data)->notified.emplace_back(g_param_spec_get_name(pspec));
  }
};

// Gives each test an empty store. The recorder is connected after construction, so it sees only
// what the test itself causes; as a member it outlives the store, which TearDown releases first.
class NoteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = ns::store_new();
    g_signal_connect(store_, "notify", G_CALLBACK(NoteRecorder::on_notify), &rec_);
  }
  void TearDown() override { g_clear_object(&store_); }

  // Adds a new notice of `level`; its identifier.
  std::uint64_t add(ZulNotificationLevel level, bool persistent = false, const char *text = nullptr) {
    // The new reference is handed over to the store by the add below, which is why there is no
    // unref here. The identifier is read before that, while the reference is still this function's
    // own.
    ZulNotification *n = nt::notification_new();
    nt::set_level(n, level);
    if (text != nullptr) nt::set_text(n, std::string(text));
    if (persistent) g_object_set(n, "persistent", TRUE, nullptr);
    const std::uint64_t id = nt::id(n);
    ns::add(store_, n);
    return id;
  }

  // Reads the identifiers in model order, which is what the sorting tests compare. Both the model
  // and each item come with a reference of their own, released here so that the walk keeps nothing
  // alive.
  std::vector<std::uint64_t> ids() {
    std::vector<std::uint64_t> out;
    GListModel *m = ns::model(store_);
    for (guint i = 0; i < g_list_model_get_n_items(m); ++i) {
      auto *n = ZUL_NOTIFICATION(g_list_model_get_item(m, i));
      out.push_back(nt::id(n));
      g_object_unref(n);
    }
    g_object_unref(m);
    return out;
  }

  ZulNotificationStore *store_ = nullptr;
  NoteRecorder rec_;
};

// The first identifier is only checked to be at least 1, because other tests in the same process
// may have created notices already. The second must be exactly one higher, as nothing is created
// in between.
TEST(Notification, IdentifiersCountUpAcrossStoresAndDefaultsHold) {
  ZulNotification *a = nt::notification_new();
  ZulNotification *b = nt::notification_new();
  EXPECT_GE(nt::id(a), 1u);
  EXPECT_EQ(nt::id(b), nt::id(a) + 1);
  EXPECT_EQ(nt::level(a), ZUL_NOTIFICATION_LEVEL_INFO);
  EXPECT_EQ(nt::progress(a), -1.0);
  EXPECT_FALSE(nt::persistent(a));
  EXPECT_FALSE(nt::heading_text(a).has_value());
  EXPECT_FALSE(nt::primary_action_name(a).has_value());
  g_object_unref(a);
  g_object_unref(b);
}

// The count is announced before the attention flag. The later info notice raises only the count,
// since attention was already on and stays on; removing the warning leaves just that info notice,
// so attention goes off.
TEST_F(NoteStore, WarningSetsAttentionAfterCountAndRemovalClearsIt) {
  const auto id = add(ZUL_NOTIFICATION_LEVEL_WARNING);
  EXPECT_EQ(ns::num_items(store_), 1u);
  EXPECT_TRUE(ns::needs_attention(store_));
  EXPECT_EQ(rec_.notified, (std::vector<std::string>{"num-items", "needs-attention"}));
  rec_.notified.clear();
  add(ZUL_NOTIFICATION_LEVEL_INFO);
  EXPECT_EQ(rec_.notified, (std::vector<std::string>{"num-items"}));
  ns::remove(store_, id);
  EXPECT_EQ(ns::num_items(store_), 1u);
  EXPECT_FALSE(ns::needs_attention(store_));
  // An identifier not held changes nothing and raises nothing.
  rec_.notified.clear();
  // The second removal of the same identifier finds nothing.
  ns::remove(store_, id);
  EXPECT_TRUE(rec_.notified.empty());
  EXPECT_EQ(ns::lookup(store_, id), nullptr);
}

// Lower levels come first. When the second info notice arrives the list is i1, w, e; it goes
// behind i1, its equal, and ahead of w, giving i1, i2, w, e.
TEST_F(NoteStore, SortedByLevelWithArrivalOrderWithinALevel) {
  const auto i1 = add(ZUL_NOTIFICATION_LEVEL_INFO);
  const auto e = add(ZUL_NOTIFICATION_LEVEL_ERROR);
  const auto w = add(ZUL_NOTIFICATION_LEVEL_WARNING);
  const auto i2 = add(ZUL_NOTIFICATION_LEVEL_INFO);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{i1, i2, w, e}));
  ZulNotification *found = ns::lookup(store_, w);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(nt::level(found), ZUL_NOTIFICATION_LEVEL_WARNING);
  // A successful lookup returns a reference that the caller has to release.
  g_object_unref(found);
}

// The level decides the position only on insertion. Notice a becomes an error, yet stays ahead of
// the info notice b, while the attention flag follows the change in both directions.
TEST_F(NoteStore, LevelChangeOfAHeldNoticeAppliesTheAttentionRuleWithoutMoving) {
  const auto a = add(ZUL_NOTIFICATION_LEVEL_INFO);
  const auto b = add(ZUL_NOTIFICATION_LEVEL_INFO);
  // This reference keeps the notice alive after the store has dropped it, so its level can still
  // be changed further down.
  ZulNotification *n = ns::lookup(store_, a);
  nt::set_level(n, ZUL_NOTIFICATION_LEVEL_ERROR);
  EXPECT_TRUE(ns::needs_attention(store_));
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{a, b}));
  nt::set_level(n, ZUL_NOTIFICATION_LEVEL_INFO);
  EXPECT_FALSE(ns::needs_attention(store_));
  // Once removed, its level no longer reaches the store.
  ns::remove(store_, a);
  nt::set_level(n, ZUL_NOTIFICATION_LEVEL_ERROR);
  EXPECT_FALSE(ns::needs_attention(store_));
  g_object_unref(n);
}

// Three rounds: a mix where only the plain info and warning notices go, a set that is emptied
// completely, and a set of errors where nothing can go.
TEST_F(NoteStore, ClearAllKeepsErrorsAndPersistentNotices) {
  add(ZUL_NOTIFICATION_LEVEL_INFO);
  add(ZUL_NOTIFICATION_LEVEL_WARNING);
  const auto e = add(ZUL_NOTIFICATION_LEVEL_ERROR);
  const auto p = add(ZUL_NOTIFICATION_LEVEL_WARNING, true);
  ns::clear_all(store_);
  // The persistent warning was added after the error but sorts ahead of it, so the survivors read
  // p, e.
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{p, e}));
  EXPECT_EQ(ns::num_items(store_), 2u);
  EXPECT_TRUE(ns::needs_attention(store_));

  // Removal by identifier also takes out the persistent notice and the error, which clear_all
  // leaves in place.
  ns::remove(store_, p);
  ns::remove(store_, e);
  add(ZUL_NOTIFICATION_LEVEL_INFO);
  add(ZUL_NOTIFICATION_LEVEL_WARNING);
  ns::clear_all(store_);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(ns::num_items(store_), 0u);
  EXPECT_FALSE(ns::needs_attention(store_));

  add(ZUL_NOTIFICATION_LEVEL_ERROR);
  add(ZUL_NOTIFICATION_LEVEL_ERROR);
  // Forgets the notifications of the two adds, so that anything recorded afterwards comes from
  // clear_all. With nothing to remove it has to stay silent.
  rec_.notified.clear();
  ns::clear_all(store_);
  EXPECT_TRUE(rec_.notified.empty());
  EXPECT_EQ(ns::num_items(store_), 2u);
}

// Adding does not look for duplicates: one notice held twice counts as two entries with the same
// identifier, and a removal takes out one of them.
TEST_F(NoteStore, TheSameNoticeAddedTwiceIsRemovedOnceAtATime) {
  ZulNotification *n = nt::notification_new();
  const auto id = nt::id(n);
  // Each add consumes one reference, so two extra ones are taken and the test keeps its own until
  // the end.
  ns::add(store_, ZUL_NOTIFICATION(g_object_ref(n)));
  ns::add(store_, ZUL_NOTIFICATION(g_object_ref(n)));
  EXPECT_EQ(ns::num_items(store_), 2u);
  ns::remove(store_, id);
  EXPECT_EQ(ns::num_items(store_), 1u);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{id}));
  g_object_unref(n);
}

TEST_F(NoteStore, StorePropertiesAreReadOnly) {
  for (const char *name : {"num-items", "needs-attention"}) {
    // The property description belongs to the class, so it is not released here.
    GParamSpec *p = g_object_class_find_property(G_OBJECT_GET_CLASS(store_), name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->flags & G_PARAM_WRITABLE, 0) << name;
  }
}

// Each property's change notification can be raised by itself, and raises
// that property's alone; so can the store's two.
TEST(Notification, EachPropertysNotificationIsRaisedByItself) {
  ZulNotification *n = nt::notification_new();
  NoteRecorder rec;
  g_signal_connect(n, "notify", G_CALLBACK(NoteRecorder::on_notify), &rec);
  // Pairs each raising function with the property name it must announce. No value is changed in
  // the loop, so the notification comes from the call alone.
  const std::vector<std::pair<void (*)(ZulNotification *), const char *>> cases = {
      {nt::notify_heading_text, "heading-text"},
      {nt::notify_text, "text"},
      {nt::notify_level, "level"},
      {nt::notify_progress, "progress"},
      {nt::notify_persistent, "persistent"},
      {nt::notify_primary_action_label, "primary-action-label"},
      {nt::notify_primary_action_target, "primary-action-target"},
      {nt::notify_primary_action_name, "primary-action-name"},
      {nt::notify_secondary_action_label, "secondary-action-label"},
      {nt::notify_secondary_action_target, "secondary-action-target"},
      {nt::notify_secondary_action_name, "secondary-action-name"},
  };
  for (const auto &[raise, name] : cases) {
    rec.notified.clear();
    raise(n);
    // Comparing with a list of exactly one name also fails when a second property is announced
    // along with the expected one.
    EXPECT_EQ(rec.notified, std::vector<std::string>{name}) << name;
  }
  g_object_unref(n);

  ZulNotificationStore *store = ns::store_new();
  NoteRecorder store_rec;
  g_signal_connect(store, "notify", G_CALLBACK(NoteRecorder::on_notify), &store_rec);
  ns::notify_num_items(store);
  ns::notify_needs_attention(store);
  EXPECT_EQ(store_rec.notified, (std::vector<std::string>{"num-items", "needs-attention"}));
  // Raising the notifications leaves the values as they were in the empty store.
  EXPECT_EQ(ns::num_items(store), 0u);
  EXPECT_FALSE(ns::needs_attention(store));
  g_object_unref(store);
}

TEST(Notification, DetailedActionsAreParsedIntoNameAndTarget) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  ZulNotification *n = nt::notification_new();
  NoteRecorder rec;
  g_signal_connect(n, "notify", G_CALLBACK(NoteRecorder::on_notify), &rec);
  // The part before the parenthesis becomes the name and the part inside it a typed value: here
  // "notification.dismiss" and an unsigned 64-bit 7. Label, target and name all start unset, so
  // all three are announced, in that order.
  nt::set_primary_action(n, std::string("Dismiss"), std::string("notification.dismiss(uint64 7)"));
  EXPECT_EQ(nt::primary_action_name(n), "notification.dismiss");
  GVariant *t = nt::primary_action_target(n);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(g_variant_is_of_type(t, G_VARIANT_TYPE_UINT64));
  EXPECT_EQ(g_variant_get_uint64(t), 7u);
  g_variant_unref(t);
  EXPECT_EQ(rec.notified, (std::vector<std::string>{"primary-action-label", "primary-action-target",
                                                    "primary-action-name"}));

  rec.notified.clear();
  // The closing parenthesis is missing, so parsing fails. Name and target are cleared and
  // announced, while the label is kept; it equals the earlier one and is therefore not announced.
  nt::set_primary_action(n, std::string("Dismiss"), std::string("notification.dismiss(uint64 7"));
  EXPECT_EQ(nt::primary_action_label(n), "Dismiss");
  EXPECT_FALSE(nt::primary_action_name(n).has_value());
  EXPECT_EQ(nt::primary_action_target(n), nullptr);
  EXPECT_EQ(rec.notified, (std::vector<std::string>{"primary-action-target", "primary-action-name"}));
  bool warned = false;
  // Only the log target and the start of the message are compared, as the rest is the parser's own
  // wording.
  for (const auto &r : logs.records())
    warned |= r.target == "ZUL:notification" && r.message.starts_with("Could not parse primary detailed action: ");
  EXPECT_TRUE(warned);

  // The form with two colons carries a plain string target: "app.open::file" gives the name
  // "app.open" and the string "file".
  nt::set_secondary_action(n, std::string("Open"), std::string("app.open::file"));
  EXPECT_EQ(nt::secondary_action_name(n), "app.open");
  GVariant *s = nt::secondary_action_target(n);
  ASSERT_NE(s, nullptr);
  // The string belongs to the variant, so it is compared before the variant is released.
  EXPECT_STREQ(g_variant_get_string(s, nullptr), "file");
  g_variant_unref(s);
  nt::set_secondary_action(n, std::nullopt, std::nullopt);
  EXPECT_FALSE(nt::secondary_action_label(n).has_value());
  EXPECT_FALSE(nt::secondary_action_name(n).has_value());
  g_object_unref(n);
}

}  // namespace
