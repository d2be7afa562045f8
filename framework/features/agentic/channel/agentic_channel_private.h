// What the agent channel's tests and fuzz target reach beyond the public
// operations: the message entry point, the pending-request table (which no
// operation of this client fills yet) and the timer of the delayed manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <wuk/runtime/bytes.h>
#include <zul/features/agentic.hpp>

#include "protocol/agentic_protocol.h"

namespace zul::features::agentic_channel {

// The receive loop's entry point for one decoded server envelope and its
// payload (empty when the message carried none).
void handle_message(ZulAgenticChannel *self, const Zul__Agentic__ServerMessage &message, const wuk::Bytes &payload,
                    ZulReliabilityFlags flags);

// Keeps the first stream error and hands it to the channel base (which
// picks the disconnection reason and emits "disconnected" once).
void fail_stream(ZulAgenticChannel *self, const GError *error, const std::string &text);

enum class RequestKind { Screenshot, Mcp, Clipboard };
const char *request_kind_text(RequestKind kind) noexcept;

// What a waiter receives: a value, an error, or (the handle dropped without
// an answer) nothing, meaning cancelled.
struct ScreenshotReply {
  std::uint32_t image_width = 0, image_height = 0, server_width = 0, server_height = 0;
  wuk::Bytes payload;
};
struct ClipboardReply {
  std::int32_t error = 0;  // ZulClipboardError numbers; others as they came
  wuk::Bytes payload;      // may be empty
};
// An MCP reply is its payload.
using Reply = std::variant<ScreenshotReply, wuk::Bytes, ClipboardReply, const GError *>;
// Called once: with the reply, or with nullopt when the handle is dropped.
using Waiter = std::function<void(std::optional<Reply>)>;

void register_pending_request(ZulAgenticChannel *self, RequestKind table_kind, RequestKind handle_kind,
                              std::uint32_t id, Waiter waiter);
void cleanup_pending_request(ZulAgenticChannel *self, RequestKind kind, std::uint32_t id);
std::size_t pending_request_count(ZulAgenticChannel *self);

// The delayed manifest's timer: `start` arms a one-shot timer and returns
// what cancels it when destroyed. The default is a GLib timeout on the
// thread-default main context.
class PendingDelay {
 public:
  virtual ~PendingDelay() = default;
};
using DelayStarter = std::function<std::unique_ptr<PendingDelay>(std::uint32_t delay_ms, std::function<void()> fire)>;
void set_delay_starter(ZulAgenticChannel *self, DelayStarter starter);
bool delayed_manifest_pending(ZulAgenticChannel *self);

inline constexpr std::uint32_t kDelayedManifestMs = 60000;
inline constexpr const char *kNoAgentConnection = "No agent connection available with agentic backend";

}  // namespace zul::features::agentic_channel
