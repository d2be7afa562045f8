// The URL-redirection channel's C++ settings. Main-context thread only.
#pragma once

#include <cstdint>
#include <string>

#include <zul/zul-url-redir-channel.h>

namespace zul::features::url_redir_channel {

// The program that opens a target (run with the target as its only
// argument): "/usr/bin/xdg-open" unless changed. The process-wide default
// applies to channels created afterwards.
inline constexpr const char *kDefaultOpener = "/usr/bin/xdg-open";
void set_default_opener(const std::string &program);
void set_opener(ZulUrlRedirChannel *self, const std::string &program);
// How long the opener may run before it is killed (30 s unless changed).
inline constexpr std::uint32_t kOpenerLimitMs = 30000;
void set_opener_limit_ms(ZulUrlRedirChannel *self, std::uint32_t limit_ms);

// The class's channel name text, "zul::<maker>.zul.urlredirection:control".
std::string channel_name_text();

}  // namespace zul::features::url_redir_channel
