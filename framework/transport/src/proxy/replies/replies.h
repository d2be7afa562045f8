// What a proxy answers, parsed without any I/O: the HTTP answer head of a
// CONNECT and the NTLM challenge message inside a 407 (the SOCKS5 replies
// are in socks5_replies.h). The conversations (http_tunnel.h, socks5.cc)
// read the bytes and call these; they live in a target of their own so that
// their fuzz targets link only the parsers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wuk/net/proxy.h"
#include "wuk/runtime/result.h"

namespace wuk::net::proxy_detail {

// An HTTP/1.x answer head, its final empty line excluded (every line ends
// with CR LF); none when the status line or a header line is malformed.
std::optional<HttpResponseHead> parse_head(std::string_view h);

// The fields of an NTLM challenge (type-2) message this side uses.
struct NtlmChallenge {
  std::array<std::uint8_t, 8> server_challenge{};
  std::uint32_t flags = 0;
  std::span<const std::uint8_t> target_info;  // inside the message
  std::optional<std::uint64_t> timestamp;     // the server's, when target info has one
};
// The challenge, or why the message is not one ("not a challenge message",
// "target information outside the message").
Result<NtlmChallenge, const char *> parse_ntlm_challenge(std::span<const std::uint8_t> message);

}  // namespace wuk::net::proxy_detail
