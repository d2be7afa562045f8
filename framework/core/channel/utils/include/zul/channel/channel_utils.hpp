// Framing and JSON envelopes of the channels that carry text requests from
// the server (URL redirection): each frame is a 4-byte little-endian length
// followed by that many bytes of JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zul::channel_utils {

struct Frame {
  std::span<const std::uint8_t> payload;  // points into the data given
  std::size_t consumed;                   // 4 + payload size
};

// The first whole frame of `data`, or none while it is incomplete.
std::optional<Frame> extract_frame(std::span<const std::uint8_t> data);

// The length prefix followed by `payload`.
std::vector<std::uint8_t> frame_payload(std::span<const std::uint8_t> payload);

struct Request {
  std::string request_id;              // never empty
  std::string api;                     // never empty
  std::optional<std::string> argument;  // the first argument when it is a string
};

// A request frame's payload, or none for anything malformed.
std::optional<Request> parse_message(std::span<const std::uint8_t> payload);

// A framed response carrying `result` (a JSON text, inserted as given).
std::vector<std::uint8_t> create_result_response(std::string_view request_id, std::string_view result);

// A framed response saying that `capability` is supported, listing
// `capabilities`.
std::vector<std::uint8_t> create_capability_check_response(std::string_view request_id,
                                                           std::string_view capability,
                                                           const std::vector<std::string> &capabilities);

}  // namespace zul::channel_utils
