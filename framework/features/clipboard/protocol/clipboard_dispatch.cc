/*
 * Turns each decoded server message into changes of the IterationState and calls on the
 * DispatchHost. A handshake start clears ready and answers with the client's targets; the
 * SupportedTargets that follows sets the switches and raises ready. Of the later messages, update
 * events are held back by a switch, while data requests and received data go to the host whatever
 * the state.
 */
#include "protocol/clipboard_dispatch.h"

#include <zul/log.hpp>

namespace zul::features::clipboard::dispatch {
namespace {

constexpr const char *kClipboardTarget = "ZUL:clipboard";

// A null entry becomes an empty string instead of being skipped, so the result has `count`
// elements in their old positions.
std::vector<std::string> clipboard_list(char **items, std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(items[i] ? items[i] : "");
  return out;
}

std::string clipboard_string(const char *s) { return s ? std::string(s) : std::string(); }

}  // namespace

void on_message(IterationState &state, const protocol::ServerMessage &message, DispatchHost &host) {
  switch (message.msg_case) {
    case ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_HANDSHAKE_START: {
      ZUL_LOG_INFO(kClipboardTarget, "Received Handshake Start {}, begin new protocol iteration",
                   message.handshake_start->negotiation_id);
      // A second handshake start before SupportedTargets gives no second notification. The three
      // switches keep their old values until the next SupportedTargets.
      if (state.ready) {
        state.ready = false;
        host.ready_changed(false);
      }
      ZUL_LOG_DEBUG(kClipboardTarget, "Send supported targets");
      host.enqueue(protocol::client_supported_targets());
      return;
    }
    case ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_SUPPORTED_TARGETS: {
      const auto &t = *message.supported_targets;
      // Copied before the switches are overwritten, for the comparison further down.
      const IterationState before = state;
      // An empty list switches a direction off: n_reading 0 with n_writing 2 gives server_reads
      // false and paste_enabled true.
      state.server_reads = t.n_reading > 0;
      state.paste_enabled = t.n_writing > 0;
      // The loop can only set the flag, so it must start false for a list without raw mode to
      // switch it off.
      state.raw_mode = false;
      for (std::size_t i = 0; i < t.n_writing; ++i)
        if (t.writing[i] && protocol::kRawMode == t.writing[i]) state.raw_mode = true;
      ZUL_LOG_DEBUG(kClipboardTarget, "Supported targets read: {}, write: {}, raw-mode: {}", t.n_reading,
                    t.n_writing, state.raw_mode ? "enabled" : "disabled");
      if (!state.ready) {
        state.ready = true;
        host.ready_changed(true);
      } else if (before.server_reads != state.server_reads || before.paste_enabled != state.paste_enabled ||
                 before.raw_mode != state.raw_mode) {
        // The server changed its policy mid-session: told as a new "ready",
        // whose listeners read the switches again (the person is told).
        ZUL_LOG_INFO(kClipboardTarget, "The server changed its clipboard policy during the session");
        host.ready_changed(true);
      }
      return;
    }
    case ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_UPDATE_EVENT: {
      if (!state.server_reads) {
        ZUL_LOG_DEBUG(kClipboardTarget, "Skipping server update event");
        return;
      }
      host.update_event(clipboard_list(message.update_event->targets, message.update_event->n_targets));
      return;
    }
    case ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_REQUEST_DATA:
      host.request_data(message.request_data->id, clipboard_string(message.request_data->target));
      return;
    case ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_CLIPBOARD_DATA: {
      const auto &d = *message.clipboard_data;
      const auto error = static_cast<std::int32_t>(d.error);
      const std::string target = clipboard_string(d.target);
      // An error only adds log lines: store_data still runs, so the host hears of this id for a
      // failed answer too.
      if (error != 0) {
        if (!protocol::data_error_known(error))
          ZUL_LOG_WARN(kClipboardTarget, "Invalid ClipboardData::Error, using generic error");
        ZUL_LOG_WARN(kClipboardTarget, "Received ClipboardData message with error '{}' (request id {}, target {})",
                     protocol::data_error_name(error), d.id, target);
      }
      host.store_data(d.id, target);
      return;
    }
    default:
      host.protocol_error("Unexpected data on clipboard channel with server " + host.remote_description());
      return;
  }
}

}  // namespace zul::features::clipboard::dispatch
