// A scripted stand-in for the authentication library's functions, for the
// binding's tests: each asynchronous call takes the next scripted outcome
// (poll results, status code, payload bytes); every call is recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "flow/zulauth/zulauth_binding.hpp"

namespace zul::viewer::testing_fake {

struct ScriptedOutcome {
  std::vector<std::int8_t> polls{0};  // poll results in order; the last repeats
  std::int8_t status = 0;
  std::vector<std::uint8_t> error;    // error buffer (code 1 and 2)
  bool error_buffer_without_data = false;
  std::uint64_t u64 = 0;              // constructor: the authenticator handle
  std::vector<std::uint8_t> buffer;   // authenticate: result bytes
};

struct ZulauthScript {
  std::uint32_t contract_version = ZULAUTH_CONTRACT_VERSION;
  std::uint16_t checksum_connect = ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_CONNECT;
  std::deque<ScriptedOutcome> outcomes;
  std::vector<std::uint8_t> https_status;
  std::uint64_t next_handle = 100;
  std::vector<std::string> calls;                 // "clone 100 -> 101", "free 100", ...
  std::vector<std::uint64_t> continuation_handles;
  std::vector<std::vector<std::uint8_t>> lowered;  // bytes of every buffer made from bytes
  long live_buffers = 0;
};

// The script the installed table reads; reset by install().
ZulauthScript &zulauth_script();
// Installs the fake table with a fresh script.
void install_zulauth_fake();

}  // namespace zul::viewer::testing_fake
