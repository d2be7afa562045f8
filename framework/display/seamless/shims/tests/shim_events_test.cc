// Window menus, hiding and showing an application, and the shims' events,
// on the recording window system with shims that are only processes
// (stand-ins that never reach a broker) and menus caught in the outbound
// queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <support/log_capture.hpp>

#include "seamless_fixture.hpp"
#include "shim_peers.hpp"

namespace {

namespace zs = zul::seamless;
using seamless_test::SentCommand;
using zs::Message;
using ::testing::Contains;

class ShimEventsTest : public seamless_test::SeamlessFixture {
 protected:
  void SetUp() override {
    SeamlessFixture::SetUp();
    layout_one_head();
    // The queue takes the place of the broker link's sender, so menus the handler pushes stay here
    // until last_menu takes them.
    menus = std::make_shared<zs::OutboundQueue>(nullptr);
    handler().broker_slot->sender = menus;
  }
  // A shim record for `key` standing for `ids`, with a process of its own.
  pid_t add_shim(const std::string &key, std::vector<std::uint64_t> ids) {
    // The last argument is the text for the shim's standard input, here a fixed id and the key in
    // place of a handler id and token.
    auto child = zs::ShimChild::spawn(ZUL_TEST_SHIM,
                                      {"ZUL_LOG_DIR=" + home.path(), "XDG_RUNTIME_DIR=" + home.path() + "/none"},
                                      "client\n" + key + "\n");
    EXPECT_TRUE(child.is_ok());
    zs::ShimProcess p;
    p.app_key = key;
    p.window_ids = std::move(ids);
    p.child = child.value();
    handler().shims[key] = p;
    // The token is needed as well as the record: without an entry here the handler sends this
    // application no menu.
    handler().shim_children[key] = "token-" + key;
    return p.child->pid();
  }
  // Adds a window the way an update would: the record is merged first, because the native window
  // is made from the stored record. Each id is shifted by 20, so window 1 starts at x 120 and
  // window 3 at 160.
  void add_window(std::uint64_t id, std::uint32_t z, const std::string &key = "app.exe", std::uint32_t st = 1) {
    auto r = record(id, 100 + 20 * static_cast<std::int32_t>(id), 100, 300, 200, z, st);
    r.process_name = key;
    r.title = "Window " + std::to_string(id);
    handler().window_manager.merge(r, zs::kUpdateFullMask);
    handler().create_native_window(handler().window_manager.windows.at(id));
  }
  // The last menu sent: (items as "id:title:minimised", active).
  std::pair<std::vector<std::string>, std::uint64_t> last_menu() {
    // The queue is emptied and the last message kept, so a later call sees only menus sent since.
    // With nothing queued the result is {"none"} and 0.
    std::optional<Message> m, next;
    while ((next = menus->try_take())) m = next;
    if (!m) return {{"none"}, 0};
    std::vector<std::string> items;
    for (const auto &i : *m->as_dictionary()->at("items").as_array())
      items.push_back(std::to_string(*i.as_dictionary()->at("window_id").as_uint64()) + ":" +
                      *i.as_dictionary()->at("title").as_string() + ":" +
                      (*i.as_dictionary()->at("minimized").as_bool() ? "1" : "0"));
    return {items, *m->as_dictionary()->at("active_window_id").as_uint64()};
  }
  std::shared_ptr<zs::OutboundQueue> menus;
  // Captured from debug level up, so the quieter lines can be checked too.
  zul::testing::LogCapture logs{zul::log::Level::Debug};
};

TEST_F(ShimEventsTest, MenuOrderAndActiveWindow) {
  add_window(1, 5);
  add_window(2, 2);
  add_window(3, 2);
  add_shim("app.exe", {1, 2, 3});
  // Window 1 is left without a promotion, then 2 and 3 are promoted in turn. Window 3 is therefore
  // the latest: it heads the menu and is the active one, and window 1 comes last.
  state->forget_promotion(1);
  state->bump_promotion_seq(2);
  state->bump_promotion_seq(3);
  handler().push_dock_menu_for_app("app.exe");
  EXPECT_EQ(last_menu(), (std::pair<std::vector<std::string>, std::uint64_t>{
                             {"3:Window 3:0", "2:Window 2:0", "1:Window 1:0"}, 3}));
  EXPECT_THAT(logs.take_messages("ZUL:seamless_macos"), Contains("push_dock_menu_for_app: 'app.exe' (3 items, active=Some(3))"));
  // Never promoted, both: the later one in the list is active.
  state->clear_promotions();
  // Both windows have equal z-order and no promotion now, so their place in this list is all that
  // tells them apart.
  handler().shims["app.exe"].window_ids = {2, 3};
  handler().push_dock_menu_for_app("app.exe");
  EXPECT_EQ(last_menu().second, 3u);
  // All minimised: no active window; ids without a record are left out.
  handler().window_manager.windows[2].state = zs::kStateMinimized;
  handler().window_manager.windows[3].state = zs::kStateMinimized;
  // 99 has no window record, so the menu has two items and not three.
  handler().shims["app.exe"].window_ids = {2, 3, 99};
  handler().push_dock_menu_for_app("app.exe");
  // An active id of 0 in the message means no window, which the log writes as None.
  EXPECT_EQ(last_menu(), (std::pair<std::vector<std::string>, std::uint64_t>{{"2:Window 2:1", "3:Window 3:1"}, 0}));
  EXPECT_THAT(logs.take_messages("ZUL:seamless_macos"), Contains("push_dock_menu_for_app: 'app.exe' (2 items, active=None)"));
  // No shim token: nothing is sent.
  handler().shim_children.clear();
  handler().push_dock_menu_for_app("app.exe");
  EXPECT_EQ(last_menu().first, std::vector<std::string>{"none"});
}

TEST_F(ShimEventsTest, HidingTwiceKeepsTheSecondListAndShowAllBringsItBackInSteps) {
  add_window(1, 3);
  add_window(2, 1);
  add_window(3, 2);
  add_window(4, 0, "other.exe");
  const pid_t pid = add_shim("app.exe", {1, 2, 3});
  // Shim activations are ignored until the connection is revealed, so the show below depends on
  // this.
  state->revealed.store(true);
  handler().hide_app_windows("app.exe");
  handler().window_manager.windows[3].z_order = 7;  // the second list has it
  handler().hide_app_windows("app.exe");
  // Window 3 is saved with 7 and not its first value of 2, so the second hide replaced the list
  // although the windows were already hidden.
  EXPECT_EQ(handler().hidden_app_windows["app.exe"],
            (std::vector<zs::StackEntry>{{1, 3}, {2, 1}, {3, 7}}));
  EXPECT_FALSE(window_of(1)->visible);
  // The commands sent by hiding are thrown away, so that the next check sees only those of the
  // show.
  take_commands();
  // Window 2 was left miniaturised locally as well.
  window_of(2)->miniaturize();
  handler().handle_shim_event("activated", static_cast<std::uint64_t>(pid), static_cast<std::uint64_t>(pid));
  // Back to front by the saved z-order: 3 (7), 1 (3), 2 (1): 2 ends on top.
  EXPECT_TRUE(window_of(1)->visible && window_of(2)->visible && window_of(3)->visible);
  EXPECT_FALSE(window_of(2)->miniaturized);
  EXPECT_EQ(platform->key, window_of(2));
  // The restores go out at once, together with the first foreground command. A higher z-order lies
  // further back, so window 3 is handled first.
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowRestore, 3, std::nullopt},
                                                       {zs::kWindowRestore, 1, std::nullopt},
                                                       {zs::kWindowRestore, 2, std::nullopt},
                                                       {zs::kWindowSetForeground, 3, std::nullopt}}));
  // The other foreground commands follow 75 ms apart: nothing after 74 ms, window 1 at 75 and
  // window 2 at 150. The server thus ends with the same window on top as the local stack.
  clock->advance(74);
  EXPECT_TRUE(take_commands().empty());
  clock->advance(1);
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowSetForeground, 1, std::nullopt}}));
  clock->advance(75);
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowSetForeground, 2, std::nullopt}}));
  // The saved list is used up by the show, so a later activation has nothing old to bring back.
  EXPECT_EQ(handler().hidden_app_windows.count("app.exe"), 0u);
  // Server z-order is still held off when the last step has run, while the hold on focus commands
  // has been lifted.
  EXPECT_GE(state->zorder_suppress_until_ms.load(), clock->now);
  EXPECT_FALSE(state->focus_command_suppressed.load());
  auto visible = stacking();
  EXPECT_EQ(visible.back(), 2u);
}

TEST_F(ShimEventsTest, EventsThatChangeNothing) {
  add_window(1, 0);
  const pid_t pid = add_shim("app.exe", {1});
  take_commands();
  logs.clear();
  // Not revealed yet: an activation does nothing, not even a line.
  handler().handle_shim_event("activated", static_cast<std::uint64_t>(pid), static_cast<std::uint64_t>(pid));
  EXPECT_TRUE(logs.take().empty());
  state->revealed.store(true);
  // 4242424 is the pid of no registered shim. Showing and refreshing the menu each log the failed
  // lookup.
  handler().handle_shim_event("activated", 4242424, 4242424);
  handler().handle_shim_event("menu_show_all", 4242424, 4242424);
  handler().handle_shim_event("shim_ready", 4242424, 4242424);
  // An unknown pid is passed over silently here, as are menu_quit from a real shim and an event
  // name the handler does not know. That leaves three log lines for the six events.
  handler().handle_shim_event("hide", 4242424, 4242424);
  handler().handle_shim_event("menu_quit", static_cast<std::uint64_t>(pid), static_cast<std::uint64_t>(pid));
  handler().handle_shim_event("something_else", 1, static_cast<std::uint64_t>(pid));
  EXPECT_EQ(logs.take_messages("ZUL:seamless_macos"),
            (std::vector<std::string>{"show_windows_for_shim_pid: no shim found for pid=4242424",
                                      "show_windows_for_shim_pid: no shim found for pid=4242424",
                                      "refresh_dock_menu_for_pid: no shim found for pid=4242424"}));
  EXPECT_TRUE(take_commands().empty());
  EXPECT_TRUE(window_of(1)->visible);
}

TEST_F(ShimEventsTest, AShimFocusesOnlyItsOwnWindows) {
  add_window(1, 0);
  add_window(2, 1, "other.exe");
  const pid_t mine = add_shim("app.exe", {1});
  const pid_t theirs = add_shim("other.exe", {2});
  take_commands();
  // The second argument is the window asked for and the third is the pid of the sender. Window 2
  // belongs to other.exe, so the request from app.exe's shim is turned down and no command reaches
  // the server.
  handler().handle_shim_event("menu_item_selected", 2, static_cast<std::uint64_t>(mine));
  EXPECT_THAT(logs.take_messages("ZUL:seamless_macos"),
              Contains("focus_window_by_id: rejecting window_id=2 — sender pid " + std::to_string(mine) +
                       " does not own it (owner pid " + std::to_string(theirs) + ")"));
  EXPECT_TRUE(take_commands().empty());
  // An id that no shim lists gets a message of its own, since there is no owner to name.
  handler().handle_shim_event("menu_item_selected", 77, static_cast<std::uint64_t>(mine));
  EXPECT_THAT(logs.take_messages("ZUL:seamless_macos"), Contains("focus_window_by_id: no shim owns window_id=77"));
}

TEST_F(ShimEventsTest, SelectingAWindowRaisesTheApplicationInPromotionOrder) {
  add_window(1, 0);
  add_window(2, 1);
  add_window(3, 2);
  add_window(4, 3, "other.exe");
  const auto pid = static_cast<std::uint64_t>(add_shim("app.exe", {1, 2, 3}));
  // The promotions run 3, 1, 2, on purpose unlike both the ids and the z-order, so the raising
  // order below can come only from them.
  state->bump_promotion_seq(3);
  state->bump_promotion_seq(1);
  state->bump_promotion_seq(2);  // 2 is the most recent
  // A window of another application is put in front, so that raising has a visible effect.
  window_of(4)->order_front();
  take_commands();
  // The most recent one: only it is raised.
  handler().handle_shim_event("menu_item_selected", 2, pid);
  // Only the start is matched, because the sequence number depends on how many promotions came
  // before.
  EXPECT_THAT(logs.take_messages("ZUL:seamless_macos"),
              Contains(::testing::StartsWith("  wid=2 already frontmost of app (seq=")));
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowSetForeground, 2, std::nullopt}}));
  EXPECT_EQ(stacking().back(), 2u);
  EXPECT_GE(platform->activations, 1);
  // Another one: the others come forward in promotion order (1, then 2), the chosen on top.
  window_of(4)->order_front();
  handler().handle_shim_event("menu_item_selected", 3, pid);
  const auto order = stacking();
  ASSERT_GE(order.size(), 4u);
  // The last three entries are the top of the stack, so window 4 of the other application has sunk
  // below the whole group.
  EXPECT_EQ(std::vector<std::uint64_t>(order.end() - 3, order.end()), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(platform->key, window_of(3));
  // Three windows moved locally, yet the server is told only about the chosen one.
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowSetForeground, 3, std::nullopt}}));
  // A window the server has minimised is restored first, also when the local one is not miniaturised.
  handler().window_manager.windows[1].state = zs::kStateMinimized;
  // Called directly, without a shim event. The restore has to precede the foreground command, as
  // the server still holds the window minimised.
  handler().activate_and_raise_window(1);
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowRestore, 1, std::nullopt},
                                                       {zs::kWindowSetForeground, 1, std::nullopt}}));
}

TEST_F(ShimEventsTest, HideAndShimReadyFromTheShim) {
  add_window(1, 0);
  add_window(2, 1);
  const auto pid = static_cast<std::uint64_t>(add_shim("app.exe", {1, 2}));
  take_commands();
  // A shim that reports ready is sent its menu straight away, without waiting for a window to
  // change.
  handler().handle_shim_event("shim_ready", pid, pid);
  EXPECT_EQ(last_menu().first, (std::vector<std::string>{"1:Window 1:0", "2:Window 2:0"}));
  handler().handle_shim_event("hide", pid, pid);
  EXPECT_FALSE(window_of(1)->visible);
  EXPECT_FALSE(window_of(2)->visible);
  // Hiding is local, so the server is asked to minimise each window as well.
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowMinimize, 1, std::nullopt},
                                                       {zs::kWindowMinimize, 2, std::nullopt}}));
}

TEST_F(ShimEventsTest, StoredIconsKeepTheirCap) {
  logs.clear();
  handler().store_icon_data(1, std::vector<std::uint8_t>(16));
  // The cap is inclusive: 1024 * 1024 * 4 = 4194304 bytes are stored.
  handler().store_icon_data(2, std::vector<std::uint8_t>(zs::kIconCap));
  // One byte more is dropped, and the 16-byte icon already stored for window 1 stays instead of
  // being cleared.
  handler().store_icon_data(1, std::vector<std::uint8_t>(zs::kIconCap + 1));
  EXPECT_EQ(handler().window_icons.at(1).size(), 16u);
  EXPECT_EQ(handler().window_icons.at(2).size(), zs::kIconCap);
  EXPECT_EQ(logs.take_messages("ZUL:seamless_macos"),
            (std::vector<std::string>{"[ICON] wid=1 bytes=16 side=2x2", "[ICON] wid=2 bytes=4194304 side=1024x1024",
                                      "[ICON] wid=1 icon buffer 4194305 bytes exceeds cap; dropping"}));
}

}  // namespace
