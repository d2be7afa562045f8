/*
 * Implements the library's function table on top of one global script and a map from future number
 * to outcome. An asynchronous call goes through fake_start, which moves the next scripted outcome
 * into the map; polling and completion look it up by number until the future is freed. Buffers
 * come from malloc and are counted in live_buffers, so a test can see whether the binding gave
 * them back. The state has no lock, so calls into the fake must not overlap.
 */
#include "zulauth_fake.hpp"

#include <cstdlib>
#include <cstring>
#include <map>

namespace zul::viewer::testing_fake {

namespace {

ZulauthScript g_fake_script;
std::map<std::uint64_t, ScriptedOutcome> g_fake_futures;
// Installing a new script does not reset this, so a future number from an earlier test is not
// given out again.
std::uint64_t g_fake_next_future = 1000;

// The extra byte keeps the allocation above zero size, so even an empty buffer gets real storage
// and is counted. This has to match fake_release, which counts down just for non-null data.
ZulauthFfiBuffer fake_buffer(const std::vector<std::uint8_t> &bytes) {
  auto *data = static_cast<std::uint8_t *>(std::malloc(bytes.size() + 1));
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  ++g_fake_script.live_buffers;
  return ZulauthFfiBuffer{bytes.size(), bytes.size(), data};
}


void fake_release(ZulauthFfiBuffer b) {
  if (b.data) {
    std::free(b.data);
    --g_fake_script.live_buffers;
  }
}

// With no outcome queued, the default applies: ready at the first poll, status 0, handle 0 and no
// bytes.
std::uint64_t fake_start(const char *what) {
  g_fake_script.calls.push_back(what);
  ScriptedOutcome outcome;
  if (!g_fake_script.outcomes.empty()) {
    outcome = std::move(g_fake_script.outcomes.front());
    g_fake_script.outcomes.pop_front();
  }
  std::uint64_t future = g_fake_next_future++;
  g_fake_futures[future] = std::move(outcome);
  return future;
}

// Calls back before returning, so the caller must have its waiting state in place before it polls.
// The last poll result is kept and repeats: {1, 1, 0} gives 1, 1, 0, 0. The list must not be
// empty.
void fake_poll(uint64_t future, ZulauthFutureContinuation callback, uint64_t data) {
  g_fake_script.continuation_handles.push_back(data);
  auto &outcome = g_fake_futures[future];
  std::int8_t result = outcome.polls.front();
  if (outcome.polls.size() > 1) outcome.polls.erase(outcome.polls.begin());
  callback(data, result);
}

// Codes 1 and 2 bring an error buffer that the binding then owns; for other codes the field stays
// as the caller set it.
void fake_status(uint64_t future, ZulauthFfiCallStatus *status) {
  auto &outcome = g_fake_futures[future];
  status->code = outcome.status;
  if (outcome.status == 1 || outcome.status == 2) {
    if (outcome.error_buffer_without_data)
      status->error_buffer = ZulauthFfiBuffer{0, 0, nullptr};
    else
      status->error_buffer = fake_buffer(outcome.error);
  }
}

uint32_t fake_contract_version() { return g_fake_script.contract_version; }
uint16_t fake_checksum_init() { return ZULAUTH_CHECKSUM_FUNC_INIT; }
uint16_t fake_checksum_authenticate() { return ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_AUTHENTICATE; }
// Read from the script, unlike the other checksums, so that a test can make it mismatch.
uint16_t fake_checksum_connect() { return g_fake_script.checksum_connect; }
uint16_t fake_checksum_https_status() { return ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_HTTPS_STATUS; }
uint16_t fake_checksum_constructor() { return ZULAUTH_CHECKSUM_CONSTRUCTOR_AUTHENTICATOR_NEW; }

// The library takes ownership of argument buffers, so the fake frees them here, as the other calls
// with buffer arguments do.
void fake_func_init(ZulauthFfiBuffer a, ZulauthFfiBuffer b, ZulauthFfiCallStatus *) {
  g_fake_script.calls.push_back("init");
  fake_release(a);
  fake_release(b);
}

// The configuration is not examined; the handle that results is the u64 of the queued outcome.
uint64_t fake_constructor(ZulauthFfiBuffer config) {
  fake_release(config);
  return fake_start("new");
}

// Leaves two records, "connect on" with the handle from here and a plain "connect" from
// fake_start.
uint64_t fake_connect(uint64_t handle) {
  g_fake_script.calls.push_back("connect on " + std::to_string(handle));
  return fake_start("connect");
}

uint64_t fake_authenticate(uint64_t handle, ZulauthFfiBuffer user, ZulauthFfiBuffer pass) {
  g_fake_script.calls.push_back("authenticate on " + std::to_string(handle));
  fake_release(user);
  fake_release(pass);
  return fake_start("authenticate");
}

ZulauthFfiBuffer fake_https_status(uint64_t handle, ZulauthFfiCallStatus *) {
  g_fake_script.calls.push_back("https_status on " + std::to_string(handle));
  return fake_buffer(g_fake_script.https_status);
}

// Numbers are handed out in sequence whatever the source handle is, so with a fresh script the
// first clone is 100 and the next 101.
uint64_t fake_clone(uint64_t handle, ZulauthFfiCallStatus *) {
  std::uint64_t made = g_fake_script.next_handle++;
  g_fake_script.calls.push_back("clone " + std::to_string(handle) + " -> " + std::to_string(made));
  return made;
}

void fake_free_authenticator(uint64_t handle, ZulauthFfiCallStatus *) {
  g_fake_script.calls.push_back("free " + std::to_string(handle));
}

// Copies the bytes, both to record them for the tests and to return a buffer independent of the
// caller's memory.
ZulauthFfiBuffer fake_from_bytes(ZulauthFfiBytes bytes, ZulauthFfiCallStatus *) {
  std::vector<std::uint8_t> copy(bytes.data, bytes.data + bytes.len);
  g_fake_script.lowered.push_back(copy);
  return fake_buffer(copy);
}

void fake_buffer_free(ZulauthFfiBuffer b, ZulauthFfiCallStatus *) { fake_release(b); }

uint64_t fake_complete_u64(uint64_t future, ZulauthFfiCallStatus *status) {
  fake_status(future, status);
  return g_fake_futures[future].u64;
}

void fake_complete_void(uint64_t future, ZulauthFfiCallStatus *status) { fake_status(future, status); }

// The status has to be filled in first, since its code decides here. A failed call returns a
// buffer without data, which adds nothing to the live count.
ZulauthFfiBuffer fake_complete_buffer(uint64_t future, ZulauthFfiCallStatus *status) {
  fake_status(future, status);
  if (status->code != 0) return ZulauthFfiBuffer{0, 0, nullptr};
  return fake_buffer(g_fake_futures[future].buffer);
}

void fake_free_future(uint64_t future) {
  g_fake_script.calls.push_back("free future");
  g_fake_futures.erase(future);
}

}  // namespace

ZulauthScript &zulauth_script() { return g_fake_script; }

// Resets the script before the table goes in, so a test must make its changes to the script after
// this call.
void install_zulauth_fake() {
  g_fake_script = ZulauthScript{};
  g_fake_futures.clear();
  zulauth::Api api{};
  api.contract_version = fake_contract_version;
  api.checksum_func_init = fake_checksum_init;
  api.checksum_authenticate = fake_checksum_authenticate;
  api.checksum_connect = fake_checksum_connect;
  api.checksum_https_status = fake_checksum_https_status;
  api.checksum_constructor = fake_checksum_constructor;
  api.func_init = fake_func_init;
  api.constructor_new = fake_constructor;
  api.method_connect = fake_connect;
  api.method_authenticate = fake_authenticate;
  api.method_https_status = fake_https_status;
  api.clone_authenticator = fake_clone;
  api.free_authenticator = fake_free_authenticator;
  api.buffer_from_bytes = fake_from_bytes;
  api.buffer_free = fake_buffer_free;
  // The three result types share one poll and one free function, as their futures live in the same
  // map; completion differs by what it returns.
  api.poll_u64 = fake_poll;
  api.poll_void = fake_poll;
  api.poll_buffer = fake_poll;
  api.complete_u64 = fake_complete_u64;
  api.complete_void = fake_complete_void;
  api.complete_buffer = fake_complete_buffer;
  api.free_u64 = fake_free_future;
  api.free_void = fake_free_future;
  api.free_buffer = fake_free_future;
  zulauth::install_api(api);
}

}  // namespace zul::viewer::testing_fake
