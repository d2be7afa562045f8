// A ZulClient against our test server over WebSocket/TLS on loopback, the
// server announcing the input channel: the version gates, the motion window,
// cursor images with their payload, capabilities and preferences, the
// processing delay, layout announcements, the key-injection mode, security-key
// requests and the client's wiring of the input components.
#include <map>

#include <gmock/gmock.h>

#include <support/log_capture.hpp>

#include "client_input_fixture.hpp"

using namespace std::chrono_literals;
using zul::input::test::kActive;
using zul::testing::InputChannelServer;

namespace {

// The derived class gives the tests in this file their own suite name; all behaviour comes from
// the fixture.
class ClientInput : public zul::input::test::ClientInputFixture {};

// Walks one connection through each minor version and checks what turns on where: stylus middle
// click from 1.2, a capability message from 1.3 (version 1, then 2 from 1.5) and layout updates
// from 1.4. Only at 1.0 are services active without the server having sent a status.
TEST_F(ClientInput, VersionGatesFromOneZeroToOneEight) {
  struct Gate {
    std::uint32_t minor;
    int capability;  // 0: none sent
    bool statuses_active_at_connection;
    bool middle_click, layout_updates;
  };
  const Gate gates[] = {
      {0, 0, true, false, false}, {1, 0, false, false, false}, {2, 0, false, true, false},
      {3, 1, false, true, false}, {4, 1, false, true, true},   {5, 2, false, true, true},
      {6, 2, false, true, true},  {7, 2, false, true, true},   {8, 2, false, true, true},
  };
  for (const Gate &g : gates) {
    SCOPED_TRACE("1." + std::to_string(g.minor));
    connect(g.minor);
    // A failed ASSERT in connect() returns only from connect(), so the channel is checked again
    // before it is used.
    ASSERT_NE(channel_, nullptr);
    EXPECT_EQ(zul_input_channel_get_mouse_status(channel_) == ZUL_FEATURE_STATUS_ACTIVE,
              g.statuses_active_at_connection);
    EXPECT_EQ(zul_input_channel_get_sas_status(channel_) == ZUL_FEATURE_STATUS_ACTIVE,
              g.statuses_active_at_connection);
    EXPECT_EQ(zul::input::input_channel::supports_stylus_middle_click(channel_), g.middle_click);
    EXPECT_EQ(zul::input::input_channel::supports_keyboard_layout_update(channel_), g.layout_updates);
    // Something after the capability, so its absence is seen once this arrives.
    zul::input::input_channel::send_webauthn_response(channel_, "marker", "{}");
    wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_RESPONSE, 1);
    auto capabilities = input_server_->messages_of(ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_CLIENT_CAPABILITY);
    if (g.capability == 0) {
      EXPECT_TRUE(capabilities.empty());
    } else {
      ASSERT_EQ(capabilities.size(), 1u);
      EXPECT_EQ(capabilities[0]->webauthn_client_capability->version, static_cast<std::uint32_t>(g.capability));
    }
    // Each round needs a fresh server and client, because the version is fixed when the channel
    // opens. After the last round the new SetUp has no client, and GoogleTest's TearDown only
    // removes the server side.
    TearDown();
    SetUp();
  }
}

TEST_F(ClientInput, IdleOnceASecondFromOneEightOnly) {
  connect(7);
  // Longer than the one-second period, so a timer running at 1.7 would have fired by now.
  loop_.run_until([] { return false; }, 1300ms);
  EXPECT_TRUE(input_server_->messages_of(ZUL__INPUT__CLIENT_MESSAGE__MSG_IDLE).empty()) << "no idle timer at 1.7";
  TearDown();
  SetUp();
  connect(8);
  // The limit leaves room for the first period to pass on a slow machine.
  EXPECT_EQ(wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_IDLE, 1, 3s).size(), 1u);
}

// Twelve motions meet a window of ten: ten go out and the last two compete for a single held-back
// place. The acknowledgement releases that place and starts the count again.
TEST_F(ClientInput, MotionWindowOfTen) {
  connect(8);
  activate(1);
  // Every motion has its own position, (1, 101) to (12, 112), so a received message shows which
  // call it came from.
  for (int i = 1; i <= 12; ++i) zul_pointer_send_pointer_motion_event(pointer(), i, 100 + i);
  auto motions = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_MOTION_EVENT, 10);
  ASSERT_EQ(motions.size(), 10u);
  for (std::size_t i = 0; i < motions.size(); ++i) {
    EXPECT_EQ(motions[i]->pointer_motion_event->x, i + 1);
    // An acknowledgement is asked for on the first and the sixth motion of the window, so the
    // server can answer before all ten are used up.
    EXPECT_EQ(motions[i]->pointer_motion_event->request_ack, i == 0 || i == 5) << "motion " << i + 1;
  }
  auto state = zul::input::input_channel::motion_window_state(channel_);
  EXPECT_TRUE(state.motion_pending);
  input_server_->send_motion_ack();
  motions = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_MOTION_EVENT, 11);
  ASSERT_EQ(motions.size(), 11u);
  EXPECT_EQ(motions[10]->pointer_motion_event->x, 12u) << "the 12th replaced the 11th";
  EXPECT_EQ(motions[10]->pointer_motion_event->y, 112u);
  EXPECT_FALSE(motions[10]->pointer_motion_event->request_ack);
  // The released motion leaves the count at 0, matching its missing request for an
  // acknowledgement. The next ordinary motion is the first one counted, giving 1.
  state = zul::input::input_channel::motion_window_state(channel_);
  EXPECT_EQ(state.unacknowledged, 0u);
  EXPECT_FALSE(state.motion_pending);
  zul_pointer_send_pointer_motion_event(pointer(), 13, 113);
  EXPECT_EQ(zul::input::input_channel::motion_window_state(channel_).unacknowledged, 1u);
}

// A server that never acknowledges (the shared desktop once did not): the
// held-back motion goes out once it has waited its time, the window opens
// again, the log says why, and a long run of motions all keeps moving the
// pointer (it stopped for good after the tenth).
TEST_F(ClientInput, MotionWindowReopensWithoutAnAck) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  connect(8);
  activate(1);
  // Taken before the first motion, so the measured time includes the whole wait for the missing
  // acknowledgement. The check below allows 50 ms of slack for timer and clock rounding.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= 12; ++i) zul_pointer_send_pointer_motion_event(pointer(), i, 100 + i);
  // Ten motions go out at once and the eleventh message can only come from the timeout, as this
  // test never sends an acknowledgement.
  auto motions = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_MOTION_EVENT, 11, 5s);
  ASSERT_EQ(motions.size(), 11u) << "the held-back motion never went out";
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(zul::input::input_channel::kMotionAckTimeoutMs - 50));
  EXPECT_EQ(motions[10]->pointer_motion_event->x, 12u) << "the latest position";
  EXPECT_FALSE(motions[10]->pointer_motion_event->request_ack);
  EXPECT_EQ(zul::input::input_channel::motion_window_state(channel_).unacknowledged, 0u);
  EXPECT_THAT(logs.take_messages("ZUL:input"),
              ::testing::Contains(::testing::StartsWith("Pointer motion ack not received within 500 ms after 10 motions")));
  // Ten more go out at once in the reopened window.
  for (int i = 13; i <= 22; ++i) zul_pointer_send_pointer_motion_event(pointer(), i, 100 + i);
  // The limit is below the 500 ms timeout, so motions that had to wait for the timer again would
  // come too late. The total is 11 from before plus 10 new ones, and the last has x 22 because one
  // of the first twelve was replaced.
  motions = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_MOTION_EVENT, 21, 400ms);
  ASSERT_EQ(motions.size(), 21u);
  EXPECT_EQ(motions[20]->pointer_motion_event->x, 22u);
}

// An acknowledgement that comes in time leaves nothing for the timer: the
// held-back motion is sent once, not again when the time would have run out.
TEST_F(ClientInput, MotionAckInTimeSendsTheHeldMotionOnce) {
  connect(8);
  activate(1);
  // One more than the window holds: ten are sent and the eleventh waits.
  for (int i = 1; i <= 11; ++i) zul_pointer_send_pointer_motion_event(pointer(), i, 100 + i);
  wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_MOTION_EVENT, 10);
  input_server_->send_motion_ack();
  wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_MOTION_EVENT, 11);
  // Runs well past the 500 ms timeout, so a timer left armed after the acknowledgement would have
  // sent a twelfth message.
  loop_.run_until([] { return false; }, 800ms);
  EXPECT_EQ(input_server_->messages_of(ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_MOTION_EVENT).size(), 11u);
}

// Follows one connection through the cursor cache: images delivered with an update, an image shown
// later from the cache, a payload that is too short, and a cache that was dropped. The steps build
// on each other and can't be reordered.
TEST_F(ClientInput, CursorImagesWithTheirPayload) {
  connect(8);
  activate(3);
  // Room for a 2x2 image (16 bytes) and a 1x1 image (4 bytes) at four bytes per pixel. Each byte
  // holds its own index, so a pixel value shows the payload offset it was read from.
  std::vector<std::uint8_t> pixels(20);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  int cursor_notifies = 0;
  g_signal_connect(pointer(), "notify::cursor",
                   G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) { ++*static_cast<int *>(n); }),
                   &cursor_notifies);
  // The images share one payload in list order. The entry with id 0 takes no bytes from it: cursor
  // 5 gets bytes 0 to 15 and cursor 6 continues at 16.
  input_server_->send_cursors(5, false, {{5, 2, 2, 1, 1, {}}, {0, 1, 1, 0, 0, {}}, {6, 1, 1, 0, 0, {}}}, pixels);
  ASSERT_TRUE(loop_.run_until([&] { return zul::input::pointer::current_cursor_id(pointer()) == 5; }));
  ZulCursor *cursor = zul_pointer_get_cursor(pointer());
  ASSERT_NE(cursor, nullptr);
  GBytes *argb = zul_cursor_get_argb_pixels(cursor);
  EXPECT_EQ(g_bytes_get_size(argb), 16u);
  // The last byte of the image is 15, so the slice for cursor 5 ends where it should.
  EXPECT_EQ(static_cast<const std::uint8_t *>(g_bytes_get_data(argb, nullptr))[15], 15);
  g_bytes_unref(argb);
  zul_cursor_unref(cursor);
  // Cursor 6 got bytes 16 to 19: shown at once, without a request.
  input_server_->send_cursors(6, false, {});
  ASSERT_TRUE(loop_.run_until([&] { return zul::input::pointer::current_cursor_id(pointer()) == 6; }));
  cursor = zul_pointer_get_cursor(pointer());
  ASSERT_NE(cursor, nullptr);
  argb = zul_cursor_get_argb_pixels(cursor);
  EXPECT_EQ(static_cast<const std::uint8_t *>(g_bytes_get_data(argb, nullptr))[0], 16);
  g_bytes_unref(argb);
  zul_cursor_unref(cursor);
  // One byte short of its only image: nothing cached, the update still runs
  // and the client asks for the image it lacks.
  input_server_->send_cursors(7, false, {{7, 2, 2, 0, 0, {}}}, std::vector<std::uint8_t>(15));
  // A 2x2 image needs 16 bytes and only 15 were sent. Waiting for the request also shows that the
  // update has been handled, so the null cursor below is its result and not an early reading.
  auto requests = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_REQUIRE_CURSOR_IMAGES, 1);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0]->pointer_require_cursor_images->n_ids, 1u);
  EXPECT_EQ(requests[0]->pointer_require_cursor_images->ids[0], 7u);
  EXPECT_EQ(static_cast<int>(requests[0]->pointer_require_cursor_images->required_pixel_format), 1);
  EXPECT_EQ(zul_pointer_get_cursor(pointer()), nullptr);
  // Hidden: no cursor though the cache holds images; the whole cache
  // dropped: a formerly cached id is asked for again.
  input_server_->send_cursors(5, true, {});
  input_server_->send_invalidate_cursor_cache();
  input_server_->send_cursors(5, false, {});
  // The total covers the whole test: the first request was for cursor 7, the second is for cursor
  // 5.
  requests = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_REQUIRE_CURSOR_IMAGES, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]->pointer_require_cursor_images->ids[0], 5u);
  EXPECT_GT(cursor_notifies, 3);
}

// Relative mouse support depends on two things, the server's capability list and an active mouse.
// The test switches it on through the list and off through the status alone.
TEST_F(ClientInput, CapabilitiesBecomePreferencesAndRelativeMouse) {
  connect(8);
  int relative_notifies = 0;
  g_signal_connect(channel_, "notify::supports-relative-mouse",
                   G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) { ++*static_cast<int *>(n); }),
                   &relative_notifies);
  // The mouse must be active before the list arrives, or the support flag would stay off and the
  // first notification would not come.
  activate(1);
  activate(3);
  input_server_->send_capabilities({0, 1, 7});
  auto preferences = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_PREFERENCES, 1);
  ASSERT_EQ(preferences.size(), 1u);
  EXPECT_EQ(static_cast<int>(preferences[0]->preferences->preferred_cursor_image_pixel_format), 1);
  EXPECT_EQ(static_cast<int>(preferences[0]->preferences->preferred_stylus_buttons_mapping), 1);
  EXPECT_FALSE(preferences[0]->preferences->prefer_translation_key_injection_mode);
  EXPECT_TRUE(zul_pointer_get_supports_client_pointer(pointer()));
  EXPECT_TRUE(zul_pointer_get_supports_server_pointer(pointer()));
  EXPECT_TRUE(zul_pointer_get_supports_relative_mouse(pointer()));
  EXPECT_EQ(relative_notifies, 1);
  input_server_->send_status(1, 3);  // mouse busy
  // No new list was sent, so the flag is worked out again when the mouse status changes, and that
  // change gives the second notification.
  ASSERT_TRUE(loop_.run_until([&] { return !zul_input_channel_get_supports_relative_mouse(channel_); }));
  EXPECT_EQ(relative_notifies, 2);
  // A later list without the server pointer clears nothing.
  input_server_->send_capabilities({0});
  // The client answers each list with preferences, so the second answer proves that the shorter
  // list has been handled before the flag is read.
  wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_PREFERENCES, 2);
  EXPECT_TRUE(zul_input_channel_get_supports_server_pointer(channel_));
}

// The same burst of presses runs at 1.7 and 1.8. Only 1.8 may report how long an event waited and
// keep the time of the last input.
TEST_F(ClientInput, ProcessingDelayOnlyFromOneEight) {
  for (std::uint32_t minor : {7u, 8u}) {
    SCOPED_TRACE("1." + std::to_string(minor));
    connect(minor);
    activate(1);
    // Queued back to back on this thread: the writer takes them later, so
    // the last ones have waited.
    for (int i = 0; i < 200; ++i) zul_pointer_send_button_press_event(pointer(), 1);
    auto presses = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_BUTTON_PRESS_EVENT, 200);
    ASSERT_EQ(presses.size(), 200u);
    std::uint32_t max_delay = 0;
    // Only the largest delay is judged, since the first presses may be written at once and report
    // 0.
    for (const auto *p : presses) max_delay = std::max(max_delay, p->pointer_button_press_event->processing_delay);
    auto signals = zul::input::input_channel::input_signals(channel_);
    if (minor == 8) {
      EXPECT_GT(max_delay, 0u);
      EXPECT_GT(signals->last_input_us(), 0);
    } else {
      EXPECT_EQ(max_delay, 0u);
      // A time of 0 means that no input was recorded, although 200 presses were sent.
      EXPECT_EQ(signals->last_input_us(), 0);
    }
    // The client's frame-responsiveness state shares the record.
    EXPECT_EQ(zul::session::client_frame_responsiveness_state(client_)->input_signals, signals);
    TearDown();
    SetUp();
  }
}

// The same German layout is announced at three versions. At 1.3 nothing is sent; at 1.5 the
// platform and the name share the older field as macOS/com.apple.keylayout.German; at 1.6 the bare
// name moves to the macOS field and the older one is empty.
TEST_F(ClientInput, LayoutAnnouncementForms) {
  const zul::input::KeyboardLanguage german{"de", "DE", ""};
  // Null stands for no announcement at all, while an empty string means that the message comes
  // with that field empty.
  struct Form {
    std::uint32_t minor;
    const char *deprecated;
    const char *macos;
  };
  for (const Form &f : {Form{3, nullptr, nullptr}, Form{5, "macOS/com.apple.keylayout.German", ""},
                        Form{6, "", "com.apple.keylayout.German"}}) {
    SCOPED_TRACE("1." + std::to_string(f.minor));
    connect(f.minor);
    zul::input::input_channel::send_keyboard_layout_update(channel_, "com.apple.keylayout.German",
                                                           zul::input::KeyboardType::Iso, german);
    // Sent after the layout on the same channel, so once the marker is there a layout message
    // would be there too; without it, the empty list at 1.3 would prove nothing.
    zul::input::input_channel::send_webauthn_response(channel_, "marker", "{}");
    wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_RESPONSE, 1);
    auto layouts = input_server_->messages_of(ZUL__INPUT__CLIENT_MESSAGE__MSG_KEYBOARD_LAYOUT_UPDATE_EVENT);
    if (f.deprecated == nullptr) {
      EXPECT_TRUE(layouts.empty());
      // An announcement held back by the version must not be remembered as the current layout
      // either.
      EXPECT_FALSE(zul::input::dispatch::current_keyboard_layout().has_value());
    } else {
      ASSERT_EQ(layouts.size(), 1u);
      const auto *l = layouts[0]->keyboard_layout_update_event;
      EXPECT_STREQ(l->deprecated_native_layout_identifier, f.deprecated);
      EXPECT_STREQ(l->native_layout_identifier_macos, f.macos);
      EXPECT_STREQ(l->language_code, "de");
      EXPECT_EQ(static_cast<int>(l->keyboard_type), 2);
      ASSERT_TRUE(zul::input::dispatch::current_keyboard_layout().has_value());
      EXPECT_EQ(zul::input::dispatch::current_keyboard_layout()->country_code, "DE");
    }
    TearDown();
    SetUp();
  }
}

// The last argument names the platform; the previous test leaves it out and gets the macOS form.
// At 1.5 it becomes the prefix in Linux/de(nodeadkeys), at 1.6 it selects the Linux field, and the
// macOS field stays empty both times.
TEST_F(ClientInput, AnXkbLayoutIsAnnouncedAsLinuxOne) {
  const zul::input::KeyboardLanguage german{"de", "DE", ""};
  struct Form {
    std::uint32_t minor;
    const char *deprecated, *linux_field, *macos;
  };
  for (const Form &f : {Form{5, "Linux/de(nodeadkeys)", "", ""}, Form{6, "", "de(nodeadkeys)", ""}}) {
    SCOPED_TRACE("1." + std::to_string(f.minor));
    connect(f.minor);
    zul::input::input_channel::send_keyboard_layout_update(channel_, "de(nodeadkeys)", zul::input::KeyboardType::Iso,
                                                           german, "Linux");
    zul::input::input_channel::send_webauthn_response(channel_, "marker", "{}");
    wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_RESPONSE, 1);
    auto layouts = input_server_->messages_of(ZUL__INPUT__CLIENT_MESSAGE__MSG_KEYBOARD_LAYOUT_UPDATE_EVENT);
    ASSERT_EQ(layouts.size(), 1u);
    const auto *l = layouts[0]->keyboard_layout_update_event;
    EXPECT_STREQ(l->deprecated_native_layout_identifier, f.deprecated);
    EXPECT_STREQ(l->native_layout_identifier_linux, f.linux_field);
    EXPECT_STREQ(l->native_layout_identifier_macos, f.macos);
    EXPECT_STREQ(l->language_code, "de");
    TearDown();
    SetUp();
  }
}

// The server sends the same mode at 1.3 and 1.4. Only from 1.4 may it take effect and add the
// physical key to key events; the character is sent either way.
TEST_F(ClientInput, KeyInjectionModeGatesThePhysicalKey) {
  zul::input::Key key;
  key.text = "a";
  key.mac_virtual_key_code = 0;
  key.physical_key_name = "KeyA";
  for (std::uint32_t minor : {3u, 4u}) {
    SCOPED_TRACE("1." + std::to_string(minor));
    connect(minor);
    input_server_->send_key_injection_mode(1);
    // At 1.3 there is no change to wait for, so the wait applies to 1.4 only.
    if (minor >= 4) {
      ASSERT_TRUE(loop_.run_until([&] { return zul_input_channel_get_raw_key_injection_enabled(channel_); }));
    }
    // Caps lock is on, num lock unknown and scroll lock off. An unknown lock is left out of the
    // message instead of being reported as off, hence two entries, with keys 1 and 3.
    zul::input::input_channel::send_key_press_event(channel_, key, {true, std::nullopt, false});
    auto keys = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_DOWN_EVENT, 1);
    ASSERT_EQ(keys.size(), 1u);
    const auto *k = keys[0]->key_down_event;
    EXPECT_STREQ(k->character, "a");
    ASSERT_EQ(k->n_locks, 2u) << "caps lock and scroll lock; num lock unknown";
    EXPECT_EQ(static_cast<int>(k->locks[0]->key), 1);
    EXPECT_TRUE(k->locks[0]->active);
    EXPECT_EQ(static_cast<int>(k->locks[1]->key), 3);
    EXPECT_FALSE(k->locks[1]->active);
    if (minor >= 4) {
      ASSERT_NE(k->physical_key, nullptr);
      EXPECT_STREQ(k->physical_key->name, "KeyA");
    } else {
      EXPECT_FALSE(zul_input_channel_get_raw_key_injection_enabled(channel_));
      EXPECT_EQ(k->physical_key, nullptr);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(ClientInput, SecurityKeyRequestsAndTheWiringOnDisconnect) {
  connect(8);
  input_server_->send_webauthn_request("early", "{}", 0);  // webauthn not active yet: dropped
  activate(20);
  input_server_->send_webauthn_request("req-1", "{\"challenge\":1}", 1);
  input_server_->send_webauthn_cancel("req-1");
  // The cancellation is sent after both requests, so when it arrives they have been handled as
  // well. Comparing the full list then also shows that the early request was dropped.
  ASSERT_TRUE(loop_.run_until([&] { return security_key_.cancels.size() == 1; }));
  EXPECT_EQ(security_key_.requests, (std::vector<std::string>{"req-1|{\"challenge\":1}|1"}));
  EXPECT_EQ(security_key_.cancels, (std::vector<std::string>{"req-1"}));

  // The pointer needs an active status first, as the loss of the channel is detected below by its
  // change to not available.
  activate(1);
  EXPECT_EQ(zul_pointer_get_mouse_status(pointer()), ZUL_FEATURE_STATUS_ACTIVE);
  // Kept only to compare addresses after the channel has closed.
  ZulInputChannel *bound = security_key_.channel;
  // The server ends the channel: the pointer, touch and stylus lose it, the
  // security key keeps it.
  zul_channel_close(ZUL_CHANNEL(channel_), ZUL_DISCONNECTION_REASON_NORMAL);
  ASSERT_TRUE(loop_.run_until([&] { return zul_pointer_get_mouse_status(pointer()) == ZUL_FEATURE_STATUS_NOT_AVAILABLE; }));
  EXPECT_EQ(zul_touch_get_status(touch()), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(security_key_.channel, bound);
  // Still one call since connect(): the setter was not called with null when the channel ended.
  EXPECT_EQ(security_key_.bindings, 1);
}

// A group starts with the first touch down and lasts until the last one is up. The caller's ids
// 100 and 200 become 1 and 2 on the wire, and each message lists all touches of the group, not
// just the changed one.
TEST_F(ClientInput, TouchGroupsAndTouchSets) {
  connect(8);
  activate(2);
  zul_touch_begin(touch(), 100, 10, 20, FALSE, 0.0);
  zul_touch_begin(touch(), 200, 30, 40, TRUE, 0.5);
  zul_touch_end(touch(), 100);
  zul_touch_end(touch(), 200);
  auto events = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_TOUCH_EVENT, 4);
  ASSERT_EQ(events.size(), 4u);
  // Begin, begin, end, end: the touch that ends is still listed in the message of its own end and
  // is gone from the next, which gives 1, 2, 2, 1.
  const std::size_t counts[] = {1, 2, 2, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i]->touch_event->n_touches, counts[i]);
    EXPECT_EQ(events[i]->touch_event->group_id, 1u);
  }
  // The third lists the first touch as up and the second (its last change
  // its begin) as down, in whatever order.
  const auto *third = events[2]->touch_event;
  // Keyed by id because the order of the touches in a message is not fixed.
  std::map<std::uint32_t, int> statuses;
  for (std::size_t i = 0; i < third->n_touches; ++i) statuses[third->touches[i]->id] = third->touches[i]->status;
  EXPECT_EQ(statuses, (std::map<std::uint32_t, int>{{1, 2}, {2, 1}}));
  EXPECT_FALSE(events[0]->touch_event->touches[0]->has_pressure);
  EXPECT_EQ(events[0]->touch_event->touches[0]->top, 20);
  EXPECT_EQ(events[0]->touch_event->touches[0]->left, 10);
  // Groups 2 .. 128, then 1 again.
  for (int g = 2; g <= 129; ++g) {
    zul_touch_begin(touch(), 1, 0, 0, FALSE, 0.0);
    zul_touch_end(touch(), 1);
  }
  events = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_TOUCH_EVENT, 4 + 2 * 128);
  ASSERT_EQ(events.size(), 4u + 2 * 128);
  // Group g starts at index 4 + 2 * (g - 2), as the first group took four messages and each later
  // one takes two. For group 128 that is index 256.
  EXPECT_EQ(events[4 + 2 * 126]->touch_event->group_id, 128u);
  EXPECT_EQ(events.back()->touch_event->group_id, 1u);
  // The first group used ids 1 and 2 and the 128 later touches one each, so the last id is 130
  // although its group number is 1 again.
  EXPECT_EQ(events.back()->touch_event->touches[0]->id, 2u + 128) << "ids keep counting across groups";
}

}  // namespace

namespace {

// The idle rule itself, on a 1.7 connection (no timer of its own to race):
// no input yet sends Idle; a queued input event holds it back for a second;
// control messages do not count as input.
TEST_F(ClientInput, IdleRuleCountsInputEventsOnly) {
  // Calls the rule three times: with nothing sent, after a control message and after a key press.
  // The first two send Idle and the third sends nothing, so the key is followed directly by the
  // marker.
  connect(7);
  zul::input::input_channel::maybe_send_idle(channel_);
  zul::input::input_channel::send_webauthn_response(channel_, "control", "{}");
  zul::input::input_channel::maybe_send_idle(channel_);
  zul::input::Key key;
  key.text = "x";
  zul::input::input_channel::send_key_press_event(channel_, key, {});
  zul::input::input_channel::maybe_send_idle(channel_);
  zul::input::input_channel::send_webauthn_response(channel_, "marker", "{}");
  // The two responses are the control message and the marker. The marker is sent last, so the
  // recorded order is complete when it arrives.
  wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_RESPONSE, 2);
  std::vector<std::string> order;
  for (const auto &m : input_server_->messages()) {
    // Entries without a decoded message have no case to read.
    if (!m.message) continue;
    switch (m.message->msg_case) {
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_IDLE: order.push_back("idle"); break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_DOWN_EVENT: order.push_back("key"); break;
      // The id is recorded instead of a fixed word, so that the control message and the marker can
      // be told apart in the order.
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_RESPONSE: order.push_back(m.message->webauthn_response->id); break;
      default: break;
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"idle", "control", "idle", "key", "marker"}));
}

}  // namespace

namespace {

// At trace level the channel logs every message it sends and receives in
// its text form; what the user typed never appears.
TEST_F(ClientInput, TraceLinesShowMessagesButNoTypedText) {
  zul::testing::LogCapture logs(zul::log::Level::Trace);
  connect(8);
  activate(1);
  zul::input::Key key;
  // Both the text and the physical key name would give away what was typed, so the loop at the end
  // searches for each of them.
  key.text = "q";
  key.mac_virtual_key_code = 12;
  key.physical_key_name = "KeyQ";
  zul::input::input_channel::send_key_press_event(channel_, key, {});
  zul::input::input_channel::send_gamepad_disconnection_request(channel_, 5);
  // This request is sent after the key event, so when it arrives the lines for both messages have
  // been logged.
  wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_DISCONNECTION_REQUEST, 1);
  const std::vector<std::string> lines = logs.take_messages("ZUL:input");
  // The processing delay is the writer's; the rest is fixed.
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("Sending KeyDownEvent(character: <hidden>, location: Standard, locks: [], physical_key: none, ")));
  EXPECT_THAT(lines, ::testing::Contains("Sending GamepadDisconnectionRequest(device_id: 5)"));
  EXPECT_THAT(lines, ::testing::Contains("Received StatusUpdate(input_service: Mouse, input_status: Active)"));
  for (const std::string &line : lines) {
    // The quotes are part of the search: a bare q also occurs in harmless words such as
    // GamepadDisconnectionRequest.
    EXPECT_EQ(line.find("\"q\""), std::string::npos) << line;
    EXPECT_EQ(line.find("KeyQ"), std::string::npos) << line;
  }
}

// A send before the channel is connected names the dropped message.
TEST(InputChannelText, DropBeforeConnectionNamesTheMessage) {
  // Needs no fixture: the channel object is created directly and never gets a connection, so there
  // is no server or loop to run.
  zul::testing::LogCapture logs(zul::log::Level::Error);
  auto *channel = static_cast<ZulInputChannel *>(g_object_new(ZUL_TYPE_INPUT_CHANNEL, nullptr));
  zul::input::input_channel::send_gamepad_disconnection_request(channel, 4);
  // ElementsAre demands exactly this one line, so a second error about the same dropped message
  // would fail the test too.
  EXPECT_THAT(logs.take_messages("ZUL:input"),
              ::testing::ElementsAre(
                  "Dropping GamepadDisconnectionRequest(device_id: 4): the input channel is not connected yet"));
  g_object_unref(channel);
}

}  // namespace
