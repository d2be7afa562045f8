// libFuzzer target: what a server sends on a text-request channel (URL
// redirection): a byte stream of length-prefixed frames, each a JSON request
// envelope whose message is base64 of an inner JSON object.
//
// Every whole frame is taken off the front as the channel's reader would and
// parsed. Invariants: a frame never reaches past the data and consumes its
// prefix and payload; a parsed request has a non-empty id and api; the
// response written for it is one whole frame whose JSON envelope carries the
// request id unchanged (a server's id cannot alter the envelope).
//
// Build with clang-16 and -DZUL_BUILD_FUZZERS=ON, target
// zul_channel_utils_fuzzer, seeds in framework/core/channel/fuzz/corpus/channel_utils.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include <zul/channel/channel_utils.hpp>

namespace cu = zul::channel_utils;

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_response(const cu::Request &request, const std::vector<std::uint8_t> &response) {
  auto frame = cu::extract_frame(response);
  if (!frame || frame->consumed != response.size()) fail("response is not one whole frame");
  auto value = nlohmann::json::parse(frame->payload.begin(), frame->payload.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) fail("response is not a JSON object");
  auto id = value.find("requestId");
  if (id == value.end() || !id->is_string() || id->get_ref<const std::string &>() != request.request_id)
    fail("response does not carry the request id");
  if (value.value("type", std::string()) != "response") fail("response type changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (auto frame = cu::extract_frame(rest)) {
    if (frame->consumed != 4 + frame->payload.size() || frame->consumed > rest.size())
      fail("frame does not add up");
    if (frame->payload.data() != rest.data() + 4) fail("payload not right after the prefix");
    if (auto request = cu::parse_message(frame->payload)) {
      if (request->request_id.empty() || request->api.empty()) fail("request without id or api");
      check_response(*request, cu::create_result_response(request->request_id, "true"));
      check_response(*request, cu::create_capability_check_response(request->request_id, request->api, {"a", "b"}));
    }
    rest = rest.subspan(frame->consumed);
  }
  return 0;
}
