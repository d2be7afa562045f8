// ChannelHandle with a test channel class that has one signal.
#include <gtest/gtest.h>

#include <zul/channel/channel_handle.hpp>

#include "support/log_capture.hpp"

// Checks how ChannelHandle connects, replaces and drops signal handlers, with a bare GObject
// standing in for a channel. A ping reaches Component through a weak target, which is upgraded to
// the component's GObject, whose "component" data entry leads to the counter. The tests watch that
// counter, the signal count and the channel's references to see what the handle still holds.
typedef struct {
  GObject parent_instance;
} TestChannel;
typedef struct {
  GObjectClass parent_class;
} TestChannelClass;
G_DEFINE_TYPE(TestChannel, test_channel, G_TYPE_OBJECT)
static void test_channel_init(TestChannel *) {}
static void test_channel_class_init(TestChannelClass *klass) {
  g_signal_new("ping", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

namespace {

using zul::channel::ChannelHandle;

struct Component {
  GObject *object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));  // stands for the component's GObject
  int pings = 0;
  ChannelHandle<TestChannel> handle;

  static void on_ping(TestChannel *, gpointer data) {
    auto *target = static_cast<zul::channel::WeakTarget *>(data);
    // A successful upgrade yields a strong reference, which keeps the object alive during the
    // handler and is released at its end. Null means the object is already gone.
    GObject *component = zul::channel::weak_target_upgrade(target, "ping");
    if (component == nullptr) return;
    auto *self = static_cast<Component *>(g_object_get_data(component, "component"));
    self->pings++;
    g_object_unref(component);
  }
  // The entry is a plain pointer to this Component, so it must not be copied or moved while pings
  // can arrive.
  Component() { g_object_set_data(object, "component", this); }
  // This body runs before the members are destroyed, so the object's reference goes first and the
  // handle after it. The null check serves the test that clears object itself.
  ~Component() {
    if (object != nullptr) g_object_unref(object);
  }
  void set(TestChannel *channel) {
    handle.set(channel, [this](TestChannel *c) {
      return std::vector<gulong>{g_signal_connect_data(c, "ping", G_CALLBACK(on_ping),
                                                       zul::channel::weak_target_new(object, "ZUL:test"),
                                                       zul::channel::weak_target_free, GConnectFlags(0))};
    });
  }
};

TestChannel *new_channel() { return static_cast<TestChannel *>(g_object_new(test_channel_get_type(), nullptr)); }
void ping(TestChannel *channel) { g_signal_emit_by_name(channel, "ping"); }

TEST(ChannelHandle, ReplacementDisconnectsTheOldChannel) {
  Component component;
  TestChannel *c1 = new_channel();
  TestChannel *c2 = new_channel();
  component.set(c1);
  ping(c1);
  component.set(c2);
  ping(c1);  // reaches nothing any more
  ping(c2);
  // One ping came from c1 before the replacement and one from c2 after it; the second ping of c1
  // is not counted.
  EXPECT_EQ(component.pings, 2);

  component.set(c2);  // the same channel again: connected once
  ping(c2);
  EXPECT_EQ(component.pings, 3);
  EXPECT_EQ(component.handle.signal_count(), 1u);

  component.set(nullptr);
  EXPECT_FALSE(component.handle.is_set());
  EXPECT_EQ(component.handle.channel(), nullptr);
  EXPECT_EQ(component.handle.signal_count(), 0u);
  ping(c2);
  EXPECT_EQ(component.pings, 3);
  component.set(nullptr);  // on an empty handle: nothing changes
  g_object_unref(c1);
  g_object_unref(c2);
}

TEST(ChannelHandle, HoldsAChannelWithoutHandlers) {
  ChannelHandle<TestChannel> handle;
  TestChannel *channel = new_channel();
  handle.set(channel, [&handle](TestChannel *) {
    EXPECT_FALSE(handle.is_set() && handle.channel() == nullptr);  // the handle may be read from connect
    return std::vector<gulong>{};
  });
  // With the test's own reference gone, only the one taken by the handle keeps the channel alive.
  g_object_unref(channel);
  EXPECT_TRUE(handle.is_set());
  TestChannel *held = handle.channel();
  EXPECT_NE(held, nullptr);
  // channel() hands out a reference of its own, which the caller has to release.
  g_object_unref(held);
}

TEST(ChannelHandle, DestroyedComponentLeavesTheChannelAlive) {
  TestChannel *channel = new_channel();
  GWeakRef weak;
  g_weak_ref_init(&weak, channel);
  {
    Component component;
    component.set(channel);
  }
  ping(channel);  // the handler went with the handle
  EXPECT_EQ(g_weak_ref_get(&weak), static_cast<gpointer>(channel));
  g_object_unref(channel);  // the reference g_weak_ref_get took
  g_object_unref(channel);
  // Null after the test's last reference is dropped shows that the destroyed handle left none
  // behind.
  EXPECT_EQ(g_weak_ref_get(&weak), nullptr);
  g_weak_ref_clear(&weak);
}

TEST(ChannelHandle, SignalAfterTheComponentIsGoneOnlyLogs) {
  zul::testing::LogCapture logs{zul::log::Level::Debug};
  TestChannel *channel = new_channel();
  Component component;
  component.set(channel);
  // The handler is still connected, so the ping does run on_ping, where the upgrade fails and
  // leaves the counter at 0.
  g_clear_object(&component.object);  // the component's object is gone, the handle not yet
  ping(channel);
  EXPECT_EQ(component.pings, 0);
  EXPECT_EQ(logs.take_messages("ZUL:test"),
            std::vector<std::string>{"Failed to upgrade the weak reference to the component for ping"});
  component.set(nullptr);
  g_object_unref(channel);
}

}  // namespace
