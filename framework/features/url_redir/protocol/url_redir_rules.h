// What the URL-redirection channel does with the server's bytes, without
// its GObject shell: joining payloads into frames (with limits), reading one
// request frame into a decision (reply now, open a target, or nothing), the
// target rules, the replies, and the log form of a target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zul::features::url_redir {

// A frame longer than this, or a receive buffer above kMaxBufferBytes, ends
// the channel: the length comes from the server and a partial frame waits in
// memory for the rest.
inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBufferBytes = 4 * 1024 * 1024;

// Joins received payloads and hands out whole frames in order.
class FrameAssembler {
 public:
  // Appends `bytes`; an error text when a limit is passed (the buffer is
  // then left as it was).
  std::optional<std::string> append(std::span<const std::uint8_t> bytes);
  // The next whole frame's JSON bytes, removed from the buffer; none while
  // incomplete. An error text (and nothing removed) when the announced
  // length passes the frame limit.
  struct Next {
    std::optional<std::vector<std::uint8_t>> frame;
    std::optional<std::string> error;
  };
  Next next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

enum class TargetKind { Web, Mail };

// The first rule the target breaks, as the failure text; none when valid.
std::optional<std::string> validate_target(TargetKind kind, std::string_view target);

// The log form: no user name or password, no query or fragment, at most 50
// characters and "..." after a cut.
std::string truncate_url(std::string_view target);

std::vector<std::uint8_t> success_reply(std::string_view request_id);
std::vector<std::uint8_t> failure_reply(std::string_view request_id);
std::vector<std::uint8_t> capability_reply(std::string_view request_id);

// What one frame asks for.
struct NoReply {};
struct Reply {
  std::vector<std::uint8_t> frame;
};
struct Open {
  std::string request_id;
  std::string api;
  TargetKind kind;
  std::string target;
};
using Decision = std::variant<NoReply, Reply, Open>;
// Reads one frame (logging what it decides, as the channel does); a
// malformed frame gives NoReply without a log.
Decision decide(std::span<const std::uint8_t> frame);

// "'open' command failed with exit code: Some(3)" (or None for a signal).
std::string exit_failure_text(std::optional<int> exit_code);

}  // namespace zul::features::url_redir
