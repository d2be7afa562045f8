// ChannelHandle: how a feature component holds its current channel and the
// signal handlers it connected on it. Replacing the channel disconnects every
// handler of the old one before the new one is wired. Main-context thread
// only; not shared between threads.
//
//   zul::channel::ChannelHandle<AudioChannel> audio_;
//   audio_.set(channel, [self](AudioChannel *c) {
//     return std::vector<gulong>{
//         g_signal_connect_data(c, "play-audio-packet", G_CALLBACK(on_packet),
//                               zul::channel::weak_target_new(G_OBJECT(self), "ZUL:audio"),
//                               zul::channel::weak_target_free, GConnectFlags(0))};
//   });
#pragma once

#include <glib-object.h>

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <zul/core/fatal.hpp>

namespace zul::channel {

template <typename C>
class ChannelHandle {
 public:
  // Receives the new channel, sets the component up on it and returns the
  // ids of the handlers it connected (possibly none).
  using Connect = std::function<std::vector<gulong>(C *channel)>;

  ChannelHandle() = default;
  ChannelHandle(const ChannelHandle &) = delete;
  ChannelHandle &operator=(const ChannelHandle &) = delete;
  ~ChannelHandle() {
    disconnect_all_signals();
    if (channel_ != nullptr) g_object_unref(channel_);
  }

  // Replaces the held channel (`channel` may be null; a reference is taken).
  void set(C *channel, const Connect &connect) {
    if (busy_) zul::fatal("ChannelHandle::set called while the handle is being set");
    disconnect_all_signals();
    C *previous = channel_;
    channel_ = channel != nullptr ? static_cast<C *>(g_object_ref(channel)) : nullptr;
    if (previous != nullptr) g_object_unref(previous);
    if (channel_ == nullptr) return;
    // The component may read the handle from `connect`, never set it.
    busy_ = true;
    auto *temporary = static_cast<C *>(g_object_ref(channel_));
    std::vector<gulong> ids = connect ? connect(temporary) : std::vector<gulong>{};
    g_object_unref(temporary);
    busy_ = false;
    signals_ = std::move(ids);
  }

  // Disconnects every stored handler from the held channel, first connected
  // first, and forgets them.
  void disconnect_all_signals() {
    if (channel_ == nullptr) return;
    std::vector<gulong> ids = std::exchange(signals_, {});
    for (gulong id : ids) g_signal_handler_disconnect(channel_, id);
  }

  bool is_set() const { return channel_ != nullptr; }

  // A new reference to the held channel, or null.
  C *channel() const { return channel_ != nullptr ? static_cast<C *>(g_object_ref(channel_)) : nullptr; }

  std::size_t signal_count() const { return signals_.size(); }

 private:
  std::vector<gulong> signals_;
  C *channel_ = nullptr;
  bool busy_ = false;
};

// The user data of a handler that a component connects on a channel: a weak
// reference to the component, so that a channel never keeps a component
// alive. Free it with weak_target_free (the GClosureNotify).
struct WeakTarget;
WeakTarget *weak_target_new(GObject *component, std::string_view log_target);
void weak_target_free(gpointer target, GClosure *closure);
// A new strong reference to the component, or null (logged at debug level)
// when it is gone; `signal` names the handler in that line.
GObject *weak_target_upgrade(WeakTarget *target, std::string_view signal);

}  // namespace zul::channel
