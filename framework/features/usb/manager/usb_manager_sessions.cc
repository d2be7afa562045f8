// The USB manager's shares: the share request with its checks, limit and
// port, the daemon's capture and the server's approval, unsharing with its
// queue, a lost daemon, the relay of request blocks both ways and the
// notices the user sees about sharing.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zul/features/notification.hpp>
#include <zul/features/usb_channel.hpp>
#include <zul/log.hpp>

#include "manager/usb_manager_private.hpp"

namespace zul::features::usb::manager {
namespace {

namespace uc = zul::features::usb_channel;

// Takes each share through its states: request_share_device asks the daemon to capture the device
// and stores an Unconfirmed session, on_acquired makes it Pending and asks the server for a
// virtual device, and handle_add_device_response makes it Active or drops it. Removals from the
// server go one at a time: removal_in_flight_ holds the id whose answer is awaited, unshare_queue_
// the devnames waiting behind it, and pending_server_removals_ the ids left over after a lost
// daemon. handle_remove_device_response frees the slot and starts the next one. Request blocks are
// relayed by session id.
constexpr const char *kSessionsTextDomain = "zul";

// The translation of `msgid` with its "{}" replaced by `arg` afterwards.
std::string sessions_text(const char *msgid, const std::string &arg = {}) {
  std::string t = g_dgettext(kSessionsTextDomain, msgid);
  // Replaces the first "{}" only, and a text without one is returned unchanged: kLimitText with
  // "14" begins "14 devices are already shared". Filling it in before the lookup would give a
  // string that the translation catalogue does not contain.
  if (auto at = t.find("{}"); at != std::string::npos) t.replace(at, 2, arg);
  return t;
}

// These texts are also the lookup keys for their translations and go through sessions_text at the
// time of use. Rewording one here without updating the catalogues makes it appear untranslated.
const char *const kNoChannelText = "USB redirection is not available in this session.";
const char *const kNoDaemonText =
    "The USB redirection service is not running on this computer. Devices cannot be shared until it is available.";
const char *const kLimitText =
    "{} devices are already shared or being shared, which is the maximum. Stop sharing another device and try again.";
const char *const kGoneText = "The device is no longer connected to this computer.";
const char *const kHubText = "This device cannot be shared.";
const char *const kControlGoneText = "The connection to the USB redirection service was lost.";
const char *const kUnreachableText = "The USB redirection service could not be reached.";
const char *const kPortText =
    "The device could not be shared because it is still in use by a previous session. Wait a few seconds and try "
    "again.";
const char *const kRefusedText = "The remote session refused the device.";
const char *const kDeniedText = "The USB redirection service refused to share this device.";

}  // namespace

// The pointer refers into sessions_ and holds until that session is erased, which many calls in
// this file can do. Callers copy what they need before releasing anything.
DeviceSession *Manager::session_for_devname(const std::string &devname) {
  for (auto &[id, s] : sessions_)
    if (session_matches_devname(s.spec, devname)) return &s;
  return nullptr;
}

DeviceSession *Manager::session_for_id(std::int32_t id) {
  auto it = sessions_.find(id);
  return it != sessions_.end() ? &it->second : nullptr;
}

// Expects text to be translated already, while the heading is built here from device_name. Without
// a notification store the failure is dropped silently, apart from what the caller logs.
void Manager::report_share_failure(const std::string &device_name, const std::string &text) {
  if (store_ == nullptr) return;
  ZulNotification *n = notification::notification_new();
  notification::set_level(n, ZUL_NOTIFICATION_LEVEL_WARNING);
  notification::set_heading_text(n, sessions_text("Could not share '{}'.", device_name));
  notification::set_text(n, text);
  notification_store::add(store_, n);
}

void Manager::post_stopped_notice(std::size_t active) {
  if (store_ == nullptr) return;
  ZulNotification *n = notification::notification_new();
  notification::set_level(n, ZUL_NOTIFICATION_LEVEL_WARNING);
  notification::set_heading_text(n, sessions_text("USB redirection stopped."));
  notification::set_text(n, sessions_text("The USB redirection service on this computer is no longer running, so {} "
                                          "device(s) are no longer shared with the remote session.",
                                          std::to_string(active)));
  notification_store::add(store_, n);
}

// Returns true once the daemon has been sent the request, not when the device is shared; the
// outcome arrives later through on_acquired, handle_share_refused or handle_share_denied. Each
// failure posts a notice and leaves no session behind.
bool Manager::request_share_device(const std::string &devname) {
  // Asking for a share cancels an earlier decline, even if the request is then refused. The
  // automatic paths skip declined devices before they get here.
  declined_auto_share_.erase(devname);
  // Returns false so that each check can report and leave in one statement.
  const auto refuse = [&](const std::string &name, const char *msgid, const std::string &arg = {}) {
    report_share_failure(name, sessions_text(msgid, arg));
    return false;
  };
  if (!channel_attached()) {
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Cannot share device: channel not available");
    return refuse(display_name_for(devname), kNoChannelText);
  }
  if (!daemon_connected_) {
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Cannot share device: not connected to daemon");
    return refuse(display_name_for(devname), kNoDaemonText);
  }
  // Counts sessions in every state, also those awaiting confirmation or removal: with 13 a request
  // goes through, with 14 it is refused.
  if (sessions_.size() >= kMaxSessions) {
    ZUL_LOG_WARN(kUsbManagerLogTarget,
                 "Cannot share device '{}': {} share(s) already in progress or active and the limit is {}", devname,
                 sessions_.size(), kMaxSessions);
    return refuse(display_name_for(devname), kLimitText, std::to_string(kMaxSessions));
  }
  auto it = records_.find(devname);
  if (it == records_.end()) {
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Cannot share device '{}': not in local device list", devname);
    return refuse(display_name_for(devname), kGoneText);
  }
  // A copy, so the fields stay usable whatever the calls below do to records_.
  const LocalUsbDevice record = it->second;
  // The same two classes as devices_not_redirectable in the device code. Automatic sharing filters
  // them beforehand, but a direct request gets here without that test, so the two places must
  // agree.
  if (record.device_class == 9 || record.device_class == 17) {
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Cannot share device '{}': class 0x{:02x} is not redirectable", devname,
                 record.device_class);
    return refuse(record.name, kHubText);
  }
  // The id is used up even if the request fails below, so ids may have gaps but a failed request's
  // id is not handed to the next one.
  const auto id = static_cast<std::int32_t>(next_share_id_++);
  const std::uint16_t port = choose_port();
  const std::string spec = daemon::build_local_device_spec(devname, record.name, port);
  if (!control_) {
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Cannot share device '{}': control client gone", devname);
    return refuse(record.name, kControlGoneText);
  }
  // The session is stored only after the request was sent; storing it earlier would need a cleanup
  // on failure and would count towards the limit.
  if (auto r = control_->share_device(id, spec); !r) {
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Failed to share device '{}' with daemon: {}", devname, r.error().text());
    return refuse(record.name, kUnreachableText);
  }
  // The state is left at Unconfirmed. The descriptor is filled in now because on_acquired sends it
  // to the server later, when the record may have changed or gone.
  DeviceSession s;
  s.info.name = record.name;
  s.info.base_class = record.device_class;
  s.info.sub_class = record.device_subclass;
  s.info.protocol = record.device_protocol;
  s.info.vendor_id = record.vendor_id;
  s.info.product_id = record.product_id;
  s.spec = spec;
  s.device_id = id;
  sessions_[id] = std::move(s);
  update_model();
  ZUL_LOG_INFO(kUsbManagerLogTarget, "Requested daemon capture of device '{}'", devname);
  return true;
}

// Hands out ports in rising order and passes over those named in the specs of current sessions. If
// next_port_ is 7700 and a session holds it, 7701 is returned and the next call starts at 7702.
std::uint16_t Manager::choose_port() {
  std::set<std::uint16_t> used;
  for (const auto &[id, s] : sessions_)
    if (auto p = daemon::port_from_spec(s.spec)) used.insert(*p);
  // Fifteen tries are enough for request_share_device: it calls this with at most 13 sessions, so
  // at most 13 of the 15 different candidates can be taken.
  for (int i = 0; i < 15; ++i) {
    const std::uint16_t candidate = next_port_;
    // Moves on before the candidate is tested, so neither a skipped nor a returned port is offered
    // again until the range has wrapped round. After 65535 comes 7700.
    next_port_ = (candidate == 65535 || candidate < kFirstPort) ? kFirstPort : static_cast<std::uint16_t>(candidate + 1);
    if (used.count(candidate) == 0) return candidate;
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Skipping share port {}: already held by a live session", candidate);
  }
  return next_port_;
}

// Moves a session from Unconfirmed to Pending. An id in the notification decides which session is
// meant; without one the devname is used.
void Manager::on_acquired(const daemon::Acquired &n) {
  const std::string devname = daemon::devname_from_spec(n.spec);
  if (n.id)
    ZUL_LOG_INFO(kUsbManagerLogTarget, "Device acquired by daemon (export live): {} (id {})", devname, *n.id);
  else
    ZUL_LOG_INFO(kUsbManagerLogTarget, "Device acquired by daemon (export live): {}", devname);
  DeviceSession *s = nullptr;
  if (n.id) {
    s = session_for_id(*n.id);
    if (s == nullptr) {
      // The id is unknown, yet another session is waiting for this very device. Releasing it here
      // would take the capture away from that session, so the notification is ignored.
      if (session_for_devname(devname) != nullptr) {
        ZUL_LOG_WARN(kUsbManagerLogTarget,
                     "Daemon echoed device id {} for '{}' but another session already tracks that devname; leaving "
                     "the capture in place rather than releasing a device it is waiting for",
                     *n.id, devname);
        return;
      }
      ZUL_LOG_WARN(kUsbManagerLogTarget,
                   "Daemon echoed device id {} for '{}' but no session holds it; releasing it back to the local machine",
                   *n.id, devname);
      // No session wants the device, so it is given back. A last field starting with "id=", after
      // optional blanks, is cut off first: "x,1-2, id=5" is released as "x,1-2". Any other last
      // field is kept.
      std::string spec = n.spec;
      if (auto comma = spec.rfind(','); comma != std::string::npos) {
        std::string_view tail(spec);
        tail.remove_prefix(comma + 1);
        while (!tail.empty() && (tail.front() == ' ' || tail.front() == '\t')) tail.remove_prefix(1);
        if (tail.substr(0, 3) == "id=") spec.resize(comma);
      }
      unshare_spec_from_daemon(spec);
      return;
    }
  } else {
    s = session_for_devname(devname);
    // Without an id or a matching session there is nothing to advance, and the device is not
    // released.
    if (s == nullptr) return;
  }
  // A repeated notification finds the session Pending or Active and does not ask the server for
  // the same device twice.
  if (s->state == SessionState::Unconfirmed) {
    // Set before the server is asked, so an unshare from here on takes the Pending path and
    // withdraws the virtual device as well.
    s->state = SessionState::Pending;
    const std::int32_t id = s->device_id;
    ZUL_LOG_INFO(kUsbManagerLogTarget, "Daemon captured '{}' (id {}); requesting the virtual device from the server",
                 devname, id);
    // channel() returns a new reference, dropped after the request. The descriptor is copied so
    // that the call does not depend on the session staying in the map.
    if (ZulUsbChannel *c = channel()) {
      const UsbDeviceInfo info = s->info;
      uc::add_virtual_device(c, id, info);
      ZUL_LOG_INFO(kUsbManagerLogTarget, "Daemon captured '{}'; requested server approval (channel id {})", devname,
                   zul_channel_get_id(ZUL_CHANNEL(c)));
      g_object_unref(c);
    } else {
      ZUL_LOG_WARN(kUsbManagerLogTarget, "Daemon shared '{}' but the channel is gone; releasing it", devname);
      // With no channel the server cannot approve the device, so the capture is undone and the
      // session erased; s must not be used after this.
      release_from_daemon(id);
    }
  }
  update_model();
}

// Any nonzero success value means approval. On approval the session becomes Active; on rejection
// the user is told and the daemon gets the device back.
void Manager::handle_add_device_response(std::int32_t id, std::int32_t success, const std::string &message) {
  if (success != 0) {
    if (DeviceSession *s = session_for_id(id)) {
      s->state = SessionState::Active;
      ZUL_LOG_INFO(kUsbManagerLogTarget, "Server approved virtual device {}; '{}' is now active", id,
                   daemon::devname_from_spec(s->spec));
      update_model();
    } else {
      ZUL_LOG_WARN(kUsbManagerLogTarget, "No session for approved device {}", id);
    }
    return;
  }
  ZUL_LOG_WARN(kUsbManagerLogTarget, "Server rejected virtual device {}: {} (code {})", id, message, success);
  // The name is looked up before release_from_daemon, which erases the session that leads to it.
  const DeviceSession *s = session_for_id(id);
  const std::string name = s != nullptr ? display_name_for(daemon::devname_from_spec(s->spec)) : std::string();
  report_share_failure(name, sessions_text(kRefusedText));
  release_from_daemon(id);
}

// Starts the unshare at once if no removal is awaiting an answer, otherwise queues it. True also
// covers the cases where nothing is left to do, such as a devname already queued.
bool Manager::unshare_device(const std::string &devname) {
  // Remembers the kind of device that was on this devname, so automatic sharing leaves it alone
  // until it is replugged, requested again or newly enrolled. Without a record there is no key to
  // remember.
  if (auto it = records_.find(devname); it != records_.end()) declined_auto_share_[devname] = auto_share_key(it->second);
  if (!removal_in_flight_) return start_unshare(devname);
  const DeviceSession *flying = session_for_id(*removal_in_flight_);
  // flying can be null: cancelling a Pending share erases its session at once while the server's
  // answer is still due.
  if (flying != nullptr && session_matches_devname(flying->spec, devname)) {
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Ignoring unshare of '{}': its removal is already in flight", devname);
    return true;
  }
  if (std::find(unshare_queue_.begin(), unshare_queue_.end(), devname) != unshare_queue_.end()) return true;
  unshare_queue_.push_back(devname);
  ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Queueing unshare of '{}' behind the in-flight removal", devname);
  // A queued device reads "unsharing": the list shows it at once.
  update_model();
  return true;
}

bool Manager::start_unshare(const std::string &devname) {
  DeviceSession *s = session_for_devname(devname);
  if (s == nullptr) {
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Nothing to unshare for '{}': no session holds it", devname);
    // A queued devname may have lost its session while waiting. The queue must go on here, as no
    // answer will arrive to restart it.
    start_next_unshare();
    return true;
  }
  // Copied because the branches below erase the session that s points to.
  const std::int32_t id = s->device_id;
  const std::string spec = s->spec;
  ZulUsbChannel *c = channel();
  switch (s->state) {
    // The server has not been asked for this device yet, so telling the daemon is enough. No
    // answer is awaited and the next unshare can start right away.
    case SessionState::Unconfirmed:
      release_from_daemon(id);
      ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Cancelled unconfirmed share for device '{}'", devname);
      start_next_unshare();
      break;
    case SessionState::Pending:
      if (c != nullptr) {
        // The slot is taken although release_from_daemon erases the session right after.
        // handle_remove_device_response compares ids, not sessions, so its answer still frees the
        // slot.
        removal_in_flight_ = id;
        uc::remove_virtual_device(c, id);
        release_from_daemon(id);
        ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Cancelled pending share for device '{}'", devname);
      } else {
        ZUL_LOG_DEBUG(kUsbManagerLogTarget, "No channel to cancel the pending share of '{}'; releasing locally only",
                      devname);
        release_from_daemon(id);
        start_next_unshare();
      }
      break;
    // With a channel, the session stays in the map until the server answers, and the device reads
    // as unsharing meanwhile. The daemon is told straight away; false means that it could not be
    // told, while the removal at the server goes ahead regardless.
    case SessionState::Active: {
      if (c != nullptr) {
        removal_in_flight_ = id;
        uc::remove_virtual_device(c, id);
      } else {
        ZUL_LOG_DEBUG(kUsbManagerLogTarget, "No channel to remove virtual device {}; releasing locally only", id);
        sessions_.erase(id);
      }
      update_model();
      bool result = false;
      if (control_) {
        if (auto r = control_->unshare_device(spec); r) {
          ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Requested unshare for device '{}'", devname);
          result = true;
        } else {
          ZUL_LOG_WARN(kUsbManagerLogTarget, "Failed to unshare device '{}': {}", devname, r.error().text());
        }
      } else {
        ZUL_LOG_WARN(kUsbManagerLogTarget, "Cannot unshare device: not connected to daemon");
      }
      // Without a channel the slot was not taken and no answer will come, so the next unshare is
      // started here.
      if (c == nullptr) start_next_unshare();
      if (c != nullptr) g_object_unref(c);
      return result;
    }
  }
  // Drops the reference for the other two states; the Active branch returns early and drops its
  // own.
  if (c != nullptr) g_object_unref(c);
  return true;
}

// Calls start_unshare, which may call back here for entries that need no answer. The chain ends
// when a removal takes the slot or the queue is empty, and then the removals left by a lost daemon
// get their turn.
void Manager::start_next_unshare() {
  if (removal_in_flight_) return;
  if (unshare_queue_.empty()) {
    start_next_server_removal();
    return;
  }
  // Taken off the queue before it is started, so a nested call moves on to the following entry.
  const std::string next = unshare_queue_.front();
  unshare_queue_.pop_front();
  start_unshare(next);
}

// Sends at most one removal and leaves the rest to the answer. With ids 3 and 5 waiting and
// session 3 already gone, 3 is skipped, 5 is sent and the loop ends.
void Manager::start_next_server_removal() {
  while (!removal_in_flight_ && !pending_server_removals_.empty()) {
    const std::int32_t id = pending_server_removals_.front();
    pending_server_removals_.pop_front();
    ZulUsbChannel *c = channel();
    if (c == nullptr) {
      ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Abandoning server removal of {}: channel is gone", id);
      // With no channel the server cannot be told about any of them, so all remaining sessions are
      // forgotten together.
      pending_server_removals_.clear();
      sessions_.clear();
      removal_in_flight_.reset();
      update_model();
      return;
    }
    if (session_for_id(id) != nullptr) {
      ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Removing virtual device {} after daemon disconnect", id);
      removal_in_flight_ = id;
      uc::remove_virtual_device(c, id);
      g_object_unref(c);
      update_model();
      return;
    }
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Skipping server removal of {}: session already gone", id);
    g_object_unref(c);
  }
}

void Manager::handle_remove_device_response(std::int32_t id, std::int32_t success, const std::string &message) {
  if (success != 0)
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Virtual device {} removed successfully", id);
  else
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Failed to remove virtual device {}: {} (code {})", id, message, success);
  // The session goes even when the server reports a failure, so a refused removal does not leave
  // the device stuck as unsharing or using up the limit.
  sessions_.erase(id);
  update_model();
  // An answer for any other id leaves the slot alone. The slot is emptied before the next start,
  // because start_next_unshare returns at once while it is taken.
  if (removal_in_flight_ == id) {
    removal_in_flight_.reset();
    start_next_unshare();
  }
}

// Tells the daemon to let go and forgets the session, whether or not the daemon could be reached.
// It does not inform the server; callers with a virtual device there do that themselves. An
// unknown id just refreshes the list.
void Manager::release_from_daemon(std::int32_t id) {
  if (DeviceSession *s = session_for_id(id)) {
    const std::string spec = s->spec;
    unshare_spec_from_daemon(spec);
  }
  sessions_.erase(id);
  update_model();
}

// Failures are only logged, as callers drop the session in any case.
void Manager::unshare_spec_from_daemon(const std::string &spec) {
  if (!control_) {
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Cannot release device '{}': control client gone", spec);
    return;
  }
  if (auto r = control_->unshare_device(spec); !r)
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Failed to release device '{}' from daemon: {}", spec, r.error().text());
  else
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Released device '{}' back to the local machine", spec);
}

// Forgets the session without sending the daemon a release, since the callers get here after the
// daemon itself refused the share.
void Manager::abandon_session_for(const std::string &devname) {
  if (DeviceSession *s = session_for_devname(devname)) {
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Dropped refused session {} for '{}'", s->device_id, devname);
    sessions_.erase(s->device_id);
  }
  update_model();
}

void Manager::handle_share_refused(const std::string &devname) {
  ZUL_LOG_WARN(kUsbManagerLogTarget, "Daemon refused to share '{}': the port it was offered is in use", devname);
  // Moves on one more port: if 7700 was refused, next_port_ is already 7701 and becomes 7702. At
  // 65535 it starts again at 7700.
  next_port_ = (next_port_ >= kFirstPort && next_port_ <= 65534) ? static_cast<std::uint16_t>(next_port_ + 1)
                                                                  : kFirstPort;
  report_share_failure(display_name_for(devname), sessions_text(kPortText));
  abandon_session_for(devname);
}

// Unlike a port refusal, this reports nothing when no session matches, and it leaves the port
// counter as it is.
void Manager::handle_share_denied(const std::string &devname) {
  // The daemon refused the share itself (another user's device, no data
  // client): the session can never become live.
  if (session_for_devname(devname) == nullptr) return;
  ZUL_LOG_WARN(kUsbManagerLogTarget, "Daemon refused to share '{}'", devname);
  report_share_failure(display_name_for(devname), sessions_text(kDeniedText));
  abandon_session_for(devname);
}

// Called when the daemon is lost. With session 1 Unconfirmed, 2 Pending and 3 Active it drops 1,
// queues 2 and 3 for removal from the server and returns 1, the count taken before anything
// changes.
std::size_t Manager::teardown_sessions() {
  const std::size_t active = static_cast<std::size_t>(std::count_if(
      sessions_.begin(), sessions_.end(), [](const auto &s) { return s.second.state == SessionState::Active; }));
  // Waiting unshares are covered by the removal of every remaining session below.
  unshare_queue_.clear();
  std::vector<std::int32_t> dropped;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.state == SessionState::Unconfirmed) {
      dropped.push_back(it->first);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  if (!dropped.empty())
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Dropping {} session(s) the server never registered: {}", dropped.size(),
                  fmt::join(dropped, ", "));
  // On disposal no answers are waited for, so everything is cleared without asking the server.
  if (disposing_) {
    sessions_.clear();
    pending_server_removals_.clear();
    removal_in_flight_.reset();
  } else if (!sessions_.empty()) {
    ZUL_LOG_INFO(kUsbManagerLogTarget, "Daemon connection lost with {} device(s) shared; removing them from the server",
                 sessions_.size());
    for (const auto &[id, s] : sessions_) pending_server_removals_.push_back(id);
    // A removal already sent keeps its slot while the channel lives, and its answer starts this
    // queue through start_next_unshare. Its own id is in the queue too, but is skipped then
    // because its session is gone. Otherwise the slot is freed and the first removal starts now.
    if (!(removal_in_flight_ && channel_attached())) {
      removal_in_flight_.reset();
      start_next_server_removal();
    }
  } else {
    removal_in_flight_.reset();
  }
  update_model();
  return active;
}

void Manager::handle_daemon_messages(std::vector<daemon::DataMessage> messages) {
  for (auto &m : messages) {
    // Any session with this id will do, whatever its state. An unknown id drops this one message,
    // and the rest are still relayed.
    if (session_for_id(m.device_id) == nullptr) {
      ZUL_LOG_WARN(kUsbManagerLogTarget,
                   "Dropping inbound WUNP for unknown device id {}: no session holds it. Either the daemon echoed an "
                   "id we never sent, or a session was torn down while frames were still in flight.",
                   m.device_id);
      continue;
    }
    // Fetched anew for each message, so a channel that goes away midway causes the remaining
    // messages to be dropped.
    ZulUsbChannel *c = channel();
    if (c == nullptr) continue;
    // The packet takes the received buffer over.
    uc::send_data_packet(c, m.device_id, wuk::Bytes::from_vector(std::move(m.payload)));
    g_object_unref(c);
  }
}

// The way back, from the server to the daemon. Packets without a session or a data client are
// dropped, and a failed send is logged without ending the session.
void Manager::handle_channel_data_packet(std::int32_t id, const wuk::Bytes &payload) {
  if (session_for_id(id) == nullptr) {
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Data packet for unknown channel id {}", id);
    return;
  }
  if (!data_) return;
  if (auto r = data_->send_raw_response(id, payload.span()); !r)
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Failed to send URB response to daemon: {}", r.error().text());
}

}  // namespace zul::features::usb::manager
