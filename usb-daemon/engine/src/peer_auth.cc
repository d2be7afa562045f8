/*
 * Sorts a peer's uid into root, console user, group member, denied or no policy, and decides who
 * may modify a share. ConsoleUserWatch complements the one-time decision: it subscribes to
 * console-user notifications and runs a handler for them on its own serial queue. Its state sits
 * behind a shared pointer, so a late notification cannot touch a destroyed watch.
 */
#include "ivo/peer_auth.hpp"

#include <mutex>
#include <optional>

#include "ivo/log.hpp"
#include "ivo/platform/platform.hpp"
#include "ivo/serial_queue.hpp"
#include "zul/core/enum_text.hpp"

namespace ivo {

namespace {
// Log lines and the control socket's refusal ("error not_authorized <name>")
// carry these names.
constexpr auto kPeerAuthResultNames = zul::enum_texts<PeerAuthResult>({
    {PeerAuthResult::Root, "root"},
    {PeerAuthResult::ConsoleUser, "console user"},
    {PeerAuthResult::GroupMember, "group member"},
    {PeerAuthResult::Denied, "denied"},
    {PeerAuthResult::NoPolicy, "no_policy"},
});
static_assert(kPeerAuthResultNames.covers(PeerAuthResult::Root, PeerAuthResult::NoPolicy));
}  // namespace

std::string_view peerAuthResultName(unsigned result) {
  return kPeerAuthResultNames.text(static_cast<PeerAuthResult>(result), "unknown");
}

bool peer_auth(uid_t uid, gid_t gid) {
  if (gid == platform::kNoGid) return false;
  return platform::isGroupMember(uid, gid);
}

// The first match wins: root, then console user, then group. If uid 501 is at the console and also
// in the group, the result is ConsoleUser. The group counts only when it has both a name and a
// valid gid.
PeerAuthResult authorizePeer(uid_t uid, const std::string &groupName, gid_t gid) {
  bool usable = !groupName.empty() && gid != platform::kNoGid;
  bool member = false;
  if (uid != 0 && usable) member = peer_auth(uid, gid);
  uid_t console = platform::consoleUser().current();
  if (uid == 0) return PeerAuthResult::Root;
  if (console != platform::kNoUid && console == uid) return PeerAuthResult::ConsoleUser;
  if (usable && member) return PeerAuthResult::GroupMember;
  // Denied means there was a console user or a usable group to compare with and neither matched.
  // With neither present the answer is NoPolicy.
  if (console != platform::kNoUid || usable) return PeerAuthResult::Denied;
  return PeerAuthResult::NoPolicy;
}

bool isRootUid(uid_t uid) { return uid == 0; }

bool mayModifyShare(uid_t requester, uid_t owner) {
  // Checked first, because an unknown requester would otherwise equal an owner that is also
  // kNoUid.
  if (requester == platform::kNoUid) return false;
  return requester == owner || requester == 0;
}

struct ConsoleUserWatch::State {
  std::mutex mutex;
  std::unique_ptr<SerialQueue> queue;
  std::function<void()> handler;
  std::optional<int> watching;
};

ConsoleUserWatch::ConsoleUserWatch() : state_(std::make_shared<State>()) {}
ConsoleUserWatch::~ConsoleUserWatch() { stop(); }

bool ConsoleUserWatch::start(std::function<void()> handler) {
  stop();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->handler = std::move(handler);
    state_->queue = std::make_unique<SerialQueue>("console-user");
  }
  // The callback holds only a weak reference, so the subscription does not keep the state alive.
  std::weak_ptr<State> weak = state_;
  std::optional<int> id = platform::consoleUser().watch([weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->queue && s->handler) {
      // Queues a copy, so the handler runs without this mutex and is unaffected when stop() clears
      // the original.
      auto h = s->handler;
      s->queue->async([h] { h(); });
    }
  });
  if (!id) {
    log::message(log::kError, "peer_auth: cannot watch the console user; authorization is checked at connect only");
    // Discards the queue and handler installed above, leaving the object as if never started.
    stop();
    return false;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->watching = id;
  return true;
}

void ConsoleUserWatch::stop() {
  std::unique_ptr<SerialQueue> queue;
  std::optional<int> watching;
  {
    // Everything is taken out under the lock but released after it, since the notification
    // callback needs the same mutex. A callback arriving from here on finds no queue and does
    // nothing. A second stop() finds nothing left to release.
    std::lock_guard<std::mutex> lock(state_->mutex);
    watching = state_->watching;
    state_->watching.reset();
    queue = std::move(state_->queue);
    state_->handler = nullptr;
  }
  if (watching) platform::consoleUser().unwatch(*watching);
  // Destroying the queue lets a running handler finish.
  queue.reset();
}

}  // namespace ivo
