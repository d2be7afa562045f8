#pragma once

// The extension process's protocol decisions that need no running child:
// how a requested virtual channel is named, which setup requests are
// refused, and the log names of request and response kinds.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zul/extensions.pb-c.h"
#include "zul/zul-values.h"

namespace zul::features::extensions {

// An extension may hold this many open virtual channels.
inline constexpr std::size_t kMaxVirtualChannels = 4;

// Names the channels of one extension. First-party extensions with the
// built-in web-redirection namespace use it as is; other first-party ones
// live in "zul" under "<namespace>:<name>"; third-party ones use their
// manifest namespace, which may not be a reserved one.
class ChannelNaming {
 public:
  ChannelNaming(bool first_party, std::optional<std::string> manifest_namespace);

  bool web_redirection_namespace() const { return web_redirection_; }
  std::size_t namespace_prefix_length() const { return prefix_length_; }

  // SUCCESS, or the status that refuses a setup request for `asked` while
  // `open_channels` channels are open (the checks in the order the host
  // makes them).
  Zul__Extensions__Response__Status check_setup(std::string_view asked, std::size_t open_channels) const;

  // The full name of the channel the extension asks for as `asked`.
  ZulChannelName *channel_name(std::string_view asked) const;
  // The name the extension knows the channel by.
  std::string reported_name(const ZulChannelName *name) const;

 private:
  bool first_party_;
  std::optional<std::string> namespace_;
  bool web_redirection_ = false;
  std::size_t prefix_length_ = 0;
};

// "GetZulInfoRequest", ... ; "Unknown" for any other case.
std::string_view request_log_name(Zul__Extensions__Request__RequestCase kind);
// "GetZulInfoResponse", ... ; "Unknown" for no payload or any other case.
std::string_view response_log_name(Zul__Extensions__Response__ResponseCase kind);

}  // namespace zul::features::extensions
