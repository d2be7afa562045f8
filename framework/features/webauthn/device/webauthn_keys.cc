/*
 * Carries out registration and authentication on a FIDO key through libfido2, blocking its thread
 * and polling the device object for the person's answers. run wraps run_request, which picks the
 * flow by request type and obtains the client data. Both flows select a key with find_device, test
 * the PIN if the key has one, make the touched call and turn its result into a JSON response.
 * Prompts go out as events, and a failure comes back as an error text. The cancelled flag is read
 * during the waits and after the touched call, and in_use_ tells run which key to look for after a
 * failure.
 */
#include "device/webauthn_keys.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <zul/log.hpp>

#include "wuk/runtime/combinators.h"
#include "wuk/runtime/runtime.h"

#include "protocol/webauthn_encoding.h"

namespace zul::features::webauthn {

namespace keys_impl {

constexpr const char *kKeysLog = "ZUL:webauthn";
// Pause between two looks at the person's answer in wait_for, and between two scans of the
// attached keys in find_device.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr int kLimitSeconds = 20;
// Limit for a call to the key, in milliseconds. kLimitSeconds bounds the waits for the person
// instead; both flows set this one on the key once find_device has returned it.
constexpr int kDeviceTimeoutMs = 20000;
// Serves as relying party id and also as client data of the throwaway assertion with which
// handle_device_pin tests a PIN.
constexpr char kProbeRp[] = "Pin_Verification";

class SteadyKeyClock : public KeyClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// Events go nowhere when the device has no listener.
class KeysNoEvents : public DeviceEvents {
 public:
  void touch_request(TouchKind, const std::string &) override {}
  void pin_request(bool, std::uint64_t) override {}
  void pin_setup() override {}
  void confirm_registration(const std::string &, const std::string &) override {}
  void credential_selection(const std::vector<std::string> &, const std::string &) override {}
  void complete_request() override {}
};

// Gives callers a usable reference even when no listener was set, so no step has to test for null.
// The empty listener has no state, so requests can share the one static object.
DeviceEvents &keys_events(WebauthnDevice &device) {
  static KeysNoEvents none;
  DeviceEvents *e = device.events();
  return e != nullptr ? *e : none;
}

wuk::Result<wuk::Ok, std::string> keys_generic(std::string text) {
  ZUL_LOG_WARN(kKeysLog, "{}", text);
  return wuk::err(std::move(text));
}

// "{context}: {library error}", or no error for a call result of 0.
wuk::Result<wuk::Ok, std::string> keys_libfido2(std::string_view context, const fido2::Error &error) {
  if (const auto *f = std::get_if<fido2::Fido>(&error); f != nullptr && f->status == FIDO_OK) return wuk::ok;
  return keys_generic(fmt::format("{}: {}", context, fido2::error_text(error)));
}

wuk::Result<wuk::Ok, std::string> keys_cancelled(std::string_view step) {
  return keys_generic(fmt::format("Request cancelled ({})", step));
}

// What the person is told when a wait for their answer runs out: the
// prompt closes, and without a word it seemed to vanish.
constexpr char kPinTimedOut[] =
    "No PIN was entered within 20 seconds, so the request was stopped. Try again from the remote computer.";
constexpr char kNewPinTimedOut[] =
    "No new PIN was entered within 20 seconds, so the request was stopped. Try again from the remote computer.";
constexpr char kConsentTimedOut[] =
    "The security key setup was not confirmed within 20 seconds, so it was stopped. Try again from the remote "
    "computer.";
constexpr char kChoiceTimedOut[] =
    "No passkey was chosen within 20 seconds, so the request was stopped. Try again from the remote computer.";
// What the person is told when the key goes away during a request: the
// prompt closes with it.
constexpr char kKeyRemoved[] =
    "The security key was removed before the request was complete, so it was stopped. Insert the key and try "
    "again from the remote computer.";

// The span borrows the string's bytes. When the argument is a temporary, as with kProbeRp, the
// span is good only until the end of the full expression that makes the call.
std::span<const std::uint8_t> keys_bytes(const std::string &s) {
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

bool keys_digest_matches(const fido2::Borrowed &held, const std::string &client_data) {
  // An absent hash, or one that is not 32 bytes long, counts as a mismatch. The length test has to
  // come before std::equal, which takes its range from held alone and would read past the end of a
  // shorter digest.
  if (!held || held->size() != 32) return false;
  const auto digest = client_data_hash(client_data);
  return std::equal(held->begin(), held->end(), digest.begin());
}

std::optional<fido2::Pin> keys_pin_copy(WebauthnDevice &device) {
  auto pin = device.pin();
  if (!pin) return std::nullopt;
  // The PIN arrives here as a plain string, which is overwritten as soon as the fido2::Pin has
  // been built from it. The nullopt case above can occur even right after has_pin() was true,
  // because a cancel on another thread wipes the PIN.
  std::optional<fido2::Pin> copy(std::in_place, *pin);
  volatile char *p = pin->data();
  for (std::size_t i = 0; i < pin->size(); ++i) p[i] = 0;
  return copy;
}

// A key call that waits for the person (a touch) runs on the runtime's
// blocking pool while this thread watches the request: a cancel reaches the
// key at once, so the call ends then and not at the key's own time-out
// (20 s). The cancel is sent again every 250 ms while the call runs, as a
// key ignores one that comes before the request it would end (a call may
// send several). This thread owns the device and waits for the call's end
// whatever happens (the call borrows the caller's values).
template <typename Call>
auto keys_interruptible(WebauthnDevice &device, fido2::Device &key, Call call) -> decltype(call()) {
  // The task refers to call, a parameter of this function, so the function must not return while
  // the task runs. That is why the loop's one way out is index 0, the finished key call; the other
  // outcome only means that the 20 ms sleep ended first.
  auto touch = wuk::rt::spawn_blocking_on_runtime([&call] { return call(); });
  // Starting from the present time lets the first cancel go out on the first pass that sees the
  // flag. With passes about 20 ms apart and a gap of 250 ms, repeats follow on roughly every
  // thirteenth pass.
  auto next_cancel = std::chrono::steady_clock::now();
  for (;;) {
    auto ended = wuk::rt::runtime().block_on(wuk::rt::select(touch, wuk::rt::sleep(std::chrono::milliseconds(20))));
    if (ended.index() == 0) return std::move(std::get<0>(ended));
    if (device.cancelled() && std::chrono::steady_clock::now() >= next_cancel) {
      key.cancel();
      next_cancel = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    }
  }
}

// Carries an error out of a step: `KEYS_TRY(result)`.
#define KEYS_TRY(expr)                                   \
  do {                                                   \
    auto keys_try_result = (expr);                       \
    if (!keys_try_result) return wuk::err(std::move(keys_try_result).error()); \
  } while (false)

}  // namespace keys_impl

namespace keys_impl {

std::mutex keys_source_mutex;
std::shared_ptr<fido2::DeviceSource> keys_source_override;

// Looks up the source anew at each manifest call, so an object already handed out by
// current_device_source follows a later set_device_source. With no override set, the call goes to
// libfido2's own enumeration.
class KeysCurrentSource : public fido2::DeviceSource {
 public:
  int manifest(fido_dev_info_t *list, std::size_t capacity, std::size_t *filled) override {
    std::shared_ptr<fido2::DeviceSource> source;
    {
      std::lock_guard lock(keys_source_mutex);
      // The shared pointer is copied under the lock and used after the lock is released. The
      // source therefore stays alive through the call even if it is replaced meanwhile, and a slow
      // enumeration does not hold up set_device_source.
      source = keys_source_override;
    }
    if (!source) return fido_dev_info_manifest(list, capacity, filled);
    return source->manifest(list, capacity, filled);
  }
};

}  // namespace keys_impl

std::shared_ptr<fido2::DeviceSource> current_device_source() {
  return std::make_shared<keys_impl::KeysCurrentSource>();
}

void set_device_source(std::shared_ptr<fido2::DeviceSource> source) {
  std::lock_guard lock(keys_impl::keys_source_mutex);
  keys_impl::keys_source_override = std::move(source);
}

std::shared_ptr<KeyClock> steady_key_clock() { return std::make_shared<keys_impl::SteadyKeyClock>(); }

bool libfido2_creates(std::int32_t a) { return a == -7 || a == -8 || a == -35 || a == -257; }

// The relying party's order decides, and the key's order plays no part. With rp {-257, -7} and key
// {-7, -257} the result is -257; with key {-7} the first entry is skipped and the result is -7. An
// empty list on either side gives nullopt.
std::optional<std::int32_t> negotiate_cred_algorithm(const std::vector<std::int32_t> &rp,
                                                     const std::vector<std::int32_t> &key) {
  for (const std::int32_t a : rp) {
    if (!libfido2_creates(a)) {
      ZUL_LOG_WARN(keys_impl::kKeysLog, "pubKeyCredParam algo {} is not supported by libfido2", a);
      continue;
    }
    if (std::find(key.begin(), key.end(), a) == key.end()) {
      ZUL_LOG_DEBUG(keys_impl::kKeysLog, "pubKeyCredParam algo {} not supported by the key, skipping", a);
      continue;
    }
    return a;
  }
  return std::nullopt;
}

// Chooses what the key is taken to support, then negotiates. A U2F-only key is treated as offering
// just -7, and a FIDO2 key that advertises a list is held to that list.
std::optional<std::int32_t> select_cred_algorithm(bool is_fido2, const fido2::CoseAlgorithmSupport &support,
                                                  const std::vector<std::int32_t> &rp) {
  if (!is_fido2) {
    ZUL_LOG_DEBUG(keys_impl::kKeysLog, "U2F-only key, assuming ES256");
    return negotiate_cred_algorithm(rp, {-7});
  }
  if (support.kind == fido2::CoseAlgorithmSupport::Kind::Advertised) {
    ZUL_LOG_DEBUG(keys_impl::kKeysLog, "key advertised algorithms: {}", support.algorithms);
    return negotiate_cred_algorithm(rp, support.algorithms);
  }
  ZUL_LOG_DEBUG(keys_impl::kKeysLog, "key algorithms unknown ({}), preferring ES256 if offered", support.text());
  // With the key's list unknown, -7 wins wherever the relying party put it: {-257, -7} gives -7.
  // Only if it was not offered does the loop below take the first entry libfido2 can create, so
  // {-257} gives -257, and the key itself may still refuse it later.
  if (auto a = negotiate_cred_algorithm(rp, {-7})) return a;
  for (const std::int32_t a : rp) {
    if (libfido2_creates(a)) return a;
    ZUL_LOG_WARN(keys_impl::kKeysLog, "pubKeyCredParam algo {} is not supported by libfido2", a);
  }
  return std::nullopt;
}

Fido2Keys::Fido2Keys(std::shared_ptr<fido2::DeviceSource> source, std::shared_ptr<KeyClock> clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

// Enumerates again and looks for the path. run takes false as the sign that the key was pulled
// out, so an enumeration that fails must not return false, or the person would be told of a
// removal nobody has established.
bool Fido2Keys::listed(const std::string &path) {
  auto list = fido2::DeviceInfoIterator::create(*source_);
  if (!list) return true;  // not known to be gone
  for (std::size_t i = 0; i < list.value().size(); ++i)
    if (fido2::info_path(list.value().entry(i)) == path) return true;
  return false;
}

// duration_cast drops the fraction, and the comparison is strict. At 20.9 s the count is 20 and
// the wait goes on; it ends at the first check from 21 s onwards.
bool Fido2Keys::timed_out(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - start).count() > keys_impl::kLimitSeconds;
}

// Polls until done() holds, the request is cancelled or the time is up. done() is tested first, so
// an answer that is already there counts even when the limit has just passed. false does not say
// which of the other two happened; callers find out from device.cancelled().
template <typename Done>
bool Fido2Keys::wait_for(WebauthnDevice &device, Done done) {
  const auto start = clock_->now();
  for (;;) {
    if (done()) return true;
    if (device.cancelled() || timed_out(start)) return false;
    clock_->sleep(keys_impl::kPoll);
  }
}

// Scans the attached keys again and again until one is chosen. Each newly seen key is opened,
// asked to wait for a touch and kept in the table by its path; on later scans only its touch
// status is read. A key plugged in during the wait thus joins in. Returns null on cancel, time-out
// or a failed enumeration.
std::unique_ptr<fido2::Device> Fido2Keys::find_device(WebauthnDevice &device, const std::string &name,
                                                      bool select_single) {
  auto &events = keys_impl::keys_events(device);
  events.touch_request(TouchKind::DeviceSelection, name);
  std::map<std::string, std::unique_ptr<fido2::Device>> table;
  std::optional<std::string> selected;
  std::string failure;
  const auto start = clock_->now();
  for (;;) {
    auto list = fido2::DeviceInfoIterator::create(*source_);
    if (!list) {
      failure = fmt::format("Failed to iterate devices: {}", fido2::error_text(list.error()));
      break;
    }
    const std::size_t n = list.value().size();
    bool single = false;
    for (std::size_t i = 0; i < n && !selected; ++i) {
      const fido_dev_info_t *info = list.value().entry(i);
      auto path = fido2::info_path(info);
      if (!path) continue;
      // A path already in the table means that the key is open and waiting for a touch, so it must
      // not be opened a second time. A failed status read leaves it in the table, to be asked
      // again on the next scan.
      if (auto it = table.find(*path); it != table.end()) {
        auto touched = it->second->get_touch_status();
        if (!touched) {
          ZUL_LOG_WARN(keys_impl::kKeysLog, "Unable to get touch status");
          continue;
        }
        if (touched.value()) selected = *path;
        continue;
      }
      ZUL_LOG_INFO(keys_impl::kKeysLog, "FIDO new device detected: device: {}, Path: {}, name: {}, manufacturer: {}",
                   i, *path, fido2::info_product(info).value_or("Unknown"),
                   fido2::info_manufacturer(info).value_or("Unknown"));
      // A key that fails to open or to begin its touch wait is not entered in the table. The next
      // scan therefore sees it as new and tries again, which helps when a key is not ready right
      // after being plugged in.
      auto opened = fido2::open_device(info);
      if (!opened) {
        ZUL_LOG_WARN(keys_impl::kKeysLog, "Unable to open device: {}. Will retry till timeout.",
                     fido2::error_text(opened.error()));
        continue;
      }
      auto dev = std::move(opened).value();
      // A sole key is taken without a touch if the caller allows it, so no touch wait is begun on
      // it. The count is that of the present scan: if two keys were attached at first and one is
      // pulled, the other is already in the table and still needs its touch.
      if (!(select_single && n == 1)) {
        if (auto begun = dev->get_touch_begin(); !begun) {
          ZUL_LOG_WARN(keys_impl::kKeysLog, "Unable to begin touch: {}", fido2::error_text(begun.error()));
          continue;  // released (cancelled, closed, freed) here
        }
      }
      table[*path] = std::move(dev);
      if (select_single && n == 1) {
        ZUL_LOG_INFO(keys_impl::kKeysLog, "Only one device inserted. Selecting the device.");
        selected = *path;
        single = true;
      }
    }
    // The sole key was chosen without a touch, so the pause that follows a scan is skipped.
    if (single) break;
    clock_->sleep(keys_impl::kPoll);
    if (selected) break;
    if (device.cancelled()) {
      failure = "Request cancelled";
      break;
    }
    if (timed_out(start)) {
      failure = "Device touch request timedout";
      break;
    }
  }
  // The loop is left by break alone, so this event follows the DeviceSelection one on success and
  // failure alike, and a listener can rely on it to close the prompt.
  events.touch_request(TouchKind::Finish, name);
  if (!selected) {
    ZUL_LOG_WARN(keys_impl::kKeysLog, "Failed to find device. {}", failure);
    return nullptr;
  }
  // The chosen key is moved out before its entry is erased, since erasing would otherwise destroy
  // it. The path goes into in_use_ so that run can check after a failure whether this key is still
  // attached.
  auto chosen = std::move(table[*selected]);
  table.erase(*selected);
  in_use_ = *selected;
  return chosen;  // the others are cancelled, closed and freed with the table
}

// Asks for the PIN and tests it on the key before the real operation, so that a wrong one leads to
// a new prompt instead of a failed request. On success the PIN stays in the device object, from
// which the caller takes its own copy.
wuk::Result<wuk::Ok, std::string> Fido2Keys::handle_device_pin(WebauthnDevice &device, fido2::Device &key) {
  auto &events = keys_impl::keys_events(device);
  std::uint64_t attempts = 3;
  for (;;) {
    // The first prompt is (false, 3), then come (true, 2) and (true, 1) after wrong PINs. The
    // count drops right after the event, so a third wrong PIN finds attempts at 0 and ends the
    // request. This is a local count of prompts, not the retry counter kept in the key.
    events.pin_request(attempts != 3, attempts);
    --attempts;
    // The result is not needed, because the two tests below tell the cases apart. The cancel test
    // must come first: a cancel also wipes the PIN and would otherwise be reported as a time-out.
    wait_for(device, [&] { return device.has_pin(); });
    events.complete_request();
    if (device.cancelled()) return keys_impl::keys_cancelled("pin input");
    if (!device.has_pin()) {
      events.timed_out(keys_impl::kPinTimedOut);
      return keys_impl::keys_generic("Pin request timedout");
    }

    // The probe is an assertion with user presence switched off, so it does not ask for a touch.
    // It is made only for what its error says about the PIN; the assertion itself is thrown away.
    fido2::Assert probe;
    std::optional<fido2::Error> probe_error;
    if (auto r = probe.set_up(FIDO_OPT_FALSE); !r) {
      ZUL_LOG_WARN(keys_impl::kKeysLog, "Unable to set UP for assert: {}", fido2::error_text(r.error()));
      probe_error = r.error();
    } else if (auto r2 = probe.set_rp(keys_impl::kProbeRp); !r2) {
      ZUL_LOG_WARN(keys_impl::kKeysLog, "Unable to set RP for assert: {}", fido2::error_text(r2.error()));
      probe_error = r2.error();
    } else if (auto r3 = probe.set_clientdata(keys_impl::keys_bytes(keys_impl::kProbeRp)); !r3) {
      ZUL_LOG_WARN(keys_impl::kKeysLog, "Unable to set clientdata for assert: {}", fido2::error_text(r3.error()));
      probe_error = r3.error();
    } else {
      auto pin = keys_impl::keys_pin_copy(device);
      auto result = key.get_assert(probe, pin ? &*pin : nullptr);
      if (!result) probe_error = result.error();
    }
    if (!probe_error) return wuk::ok;
    const auto *f = std::get_if<fido2::Fido>(&*probe_error);
    if (f != nullptr && f->status == FIDO_ERR_PIN_INVALID) {
      // The wrong PIN has to go before the next round. Otherwise has_pin() would still be true,
      // wait_for would return at once, and the same PIN would be sent again, using up another of
      // the key's retries.
      device.clear_pin();
      ZUL_LOG_DEBUG(keys_impl::kKeysLog, "Invalid pin, {} attempts left", attempts);
      if (attempts == 0) {
        static constexpr char kTooMany[] = "Too many invalid PIN attempts, you may have to re-insert the key";
        events.pin_blocked(kTooMany);
        return keys_impl::keys_generic(kTooMany);
      }
      continue;
    }
    // Blocked until the key is inserted again (too many wrong PINs in a
    // row), or for good (its retries used up: only a reset helps).
    if (f != nullptr && (f->status == FIDO_ERR_PIN_AUTH_BLOCKED || f->status == FIDO_ERR_PIN_BLOCKED)) {
      static constexpr char kBlocked[] = "Key blocked, you may have to re-insert or reset key";
      events.pin_blocked(kBlocked);
      return keys_impl::keys_generic(kBlocked);
    }
    // An error that is not about the PIN does not stop the flow. The expected one is that the key
    // holds no credential for kProbeRp, which says nothing against the PIN.
    ZUL_LOG_DEBUG(keys_impl::kKeysLog, "Pin verification error: {}", fido2::error_text(*probe_error));
    return wuk::ok;
  }
}

// Used by registration when user verification is wanted but the key has no PIN yet. The new PIN is
// written to the key and also stays in the device object, so the caller can use it for the
// credential that follows.
wuk::Result<wuk::Ok, std::string> Fido2Keys::set_device_pin(WebauthnDevice &device, fido2::Device &key) {
  auto &events = keys_impl::keys_events(device);
  events.pin_setup();
  wait_for(device, [&] { return device.has_pin(); });
  if (device.cancelled()) return keys_impl::keys_cancelled("set pin");
  if (!device.has_pin()) {
    events.complete_request();
    events.timed_out(keys_impl::kNewPinTimedOut);
    return keys_impl::keys_generic("Pin request timeout");
  }
  auto pin = keys_impl::keys_pin_copy(device);
  // Another thread can wipe the PIN between the has_pin() test and the copy, so the copy is tested
  // once more before it is dereferenced.
  if (!pin) return keys_impl::keys_generic("Pin request timeout");
  // The null argument is the old PIN: libfido2 takes a null there when a PIN is set for the first
  // time.
  auto set = key.set_pin(*pin, nullptr);
  if (!set) return keys_impl::keys_libfido2("Failed to set PIN", set.error());
  return wuk::ok;
}

// Gives the failures of both flows one place where a removed key is noticed. in_use_ is still
// empty if the request failed before a key was chosen, and then no enumeration is made; a
// cancelled request is left out too, as its end needs no further explanation.
wuk::Result<std::string, std::string> Fido2Keys::run(WebauthnDevice &device, const Request &request) {
  in_use_.reset();
  auto result = run_request(device, request);
  // A key pulled out makes its step fail with a transport error
  // (FIDO_ERR_RX, or INTERNAL): the request's error stays libfido2's, and
  // the person is told what happened.
  if (!result && in_use_ && !device.cancelled() && !listed(*in_use_)) {
    ZUL_LOG_WARN(keys_impl::kKeysLog, "The security key {} went away during the request", *in_use_);
    keys_impl::keys_events(device).removed(keys_impl::kKeyRemoved);
  }
  in_use_.reset();
  return result;
}

// Sends each request type to its flow. The plain create and get requests have their client data
// built here from challenge and origin, while the native ones bring theirs along and it is used as
// it stands. Bad input is turned down here before the person sees a prompt.
wuk::Result<std::string, std::string> Fido2Keys::run_request(WebauthnDevice &device, const Request &request) {
  const std::int32_t id = request.request_id;
  if (const auto *c = std::get_if<CreateRequest>(&request.request)) {
    // register_credential dereferences user.name without a test of its own, so both create
    // branches must make this check before they call it.
    if (!c->user.name) return wuk::err(keys_impl::keys_generic("user.name not specified in request").error());
    if (c->pub_key_cred_params.empty()) return wuk::err(keys_impl::keys_generic("req.pub_key_cred_params is empty").error());
    auto origin = extract_origin(c->extensions);
    if (!origin) return wuk::err(std::move(origin).error());
    std::string client_data;
    try {
      client_data = client_data_json("webauthn.create", c->challenge, origin.value());
    } catch (const std::exception &e) {
      return wuk::err(fmt::format("Failed to parse client_data into json {}", e.what()));
    }
    return register_credential(device, c->rp, c->user, c->pub_key_cred_params, c->authenticator_selection, client_data,
                               id);
  }
  if (const auto *c = std::get_if<NativeCreateRequest>(&request.request)) {
    if (!c->user.name) return wuk::err(keys_impl::keys_generic("user.name not specified in request").error());
    if (c->pub_key_cred_params.empty()) return wuk::err(keys_impl::keys_generic("req.pub_key_cred_params is empty").error());
    return register_credential(device, c->rp, c->user, c->pub_key_cred_params, c->authenticator_selection,
                               c->client_data.client_data_json, id);
  }
  if (const auto *g = std::get_if<GetRequest>(&request.request)) {
    // Logging is set up here for the get requests; the create requests get it at the start of
    // register_credential.
    fido2::configure_logging();
    auto origin = extract_origin(g->extensions);
    if (!origin) return wuk::err(std::move(origin).error());
    std::string client_data;
    try {
      client_data = client_data_json("webauthn.get", g->challenge, origin.value());
    } catch (const std::exception &e) {
      return wuk::err(fmt::format("Failed to parse client_data into json {}", e.what()));
    }
    return authenticate(device, g->rp_id, g->allow_credentials, g->user_verification, g->extensions, client_data, id);
  }
  if (const auto *g = std::get_if<NativeGetRequest>(&request.request)) {
    fido2::configure_logging();
    return authenticate(device, g->rp_id, g->allow_credentials, g->user_verification, g->extensions,
                        g->client_data.client_data_json, id);
  }
  // Reached when the request is none of the four types above. It needs no key and shows no prompt.
  return isuvpaa_response(id);
}

namespace keys_impl {

// Logs the text and hands it back as a string, to be wrapped by the caller in wuk::err.
// keys_generic does the same job but returns a finished result without a value type of its own.
std::string keys_fail(std::string text) {
  ZUL_LOG_WARN(kKeysLog, "{}", text);
  return text;
}

std::string keys_fido_text(std::string_view context, const fido2::Error &error) {
  return keys_fail(fmt::format("{}: {}", context, fido2::error_text(error)));
}

}  // namespace keys_impl

// Evaluates the expression once and, on failure, returns from the enclosing function with
// "context: library error", which is logged on the way. It can only be used where the function
// returns a wuk::Result with a string error.
#define KEYS_SET(context, expr)                                                                      \
  do {                                                                                               \
    auto keys_set_result = (expr);                                                                   \
    if (!keys_set_result) return wuk::err(keys_impl::keys_fido_text(context, keys_set_result.error())); \
  } while (false)

// Fills in the credential as far as the request alone allows, then selects a key, because the
// algorithm and user verification depend on what that key supports. After that come consent, PIN
// and touch, in this order, so nothing is asked of the key's PIN before the person has agreed to
// the registration.
wuk::Result<std::string, std::string> Fido2Keys::register_credential(
    WebauthnDevice &device, const Rp &rp, const User &user, const std::vector<PubKeyCredParam> &params,
    const std::optional<AuthenticatorSelection> &selection, const std::string &client_data, std::int32_t request_id) {
  using keys_impl::keys_fail;
  fido2::configure_logging();
  fido2::Cred cred;
  KEYS_SET("Unable to set cred clientdata", cred.set_clientdata(keys_impl::keys_bytes(client_data)));
  KEYS_SET("Unable to set cred rp", cred.set_rp(rp.id, rp.name));
  auto user_id = base64url_decode(user.id);
  if (!user_id) return wuk::err(keys_fail(fmt::format("Failed to base64url decode user id: {}", user_id.error())));
  KEYS_SET("Unable to set cred user", cred.set_user(user_id.value(), *user.name, user.display_name));

  const std::optional<std::string> rk_text = selection ? selection->resident_key : std::nullopt;
  // "preferred", an absent value and unknown words all end as OMIT, which leaves the choice to the
  // key. An empty optional compares unequal to any text, so no separate test is needed.
  const fido_opt_t rk = rk_text == "required" ? FIDO_OPT_TRUE : rk_text == "discouraged" ? FIDO_OPT_FALSE : FIDO_OPT_OMIT;
  ZUL_LOG_DEBUG(keys_impl::kKeysLog, "resident key:\"{}\"", fido2::option_name(rk));
  KEYS_SET("Unable to set cred RK", cred.set_rk(rk));

  // With false as the last argument, even a sole key has to be touched to be selected, unlike in
  // authenticate.
  auto key = find_device(device, rp.name, false);
  if (!key) return wuk::err(keys_fail("Cannot get device"));
  key->set_timeout(keys_impl::kDeviceTimeoutMs);

  std::vector<std::int32_t> rp_algorithms;
  for (const auto &p : params) rp_algorithms.push_back(p.alg);
  auto algorithm = select_cred_algorithm(key->is_fido2(), key->supported_cose_algorithms(), rp_algorithms);
  if (!algorithm) return wuk::err(keys_fail("No mutually supported algorithm between the relying party and the key"));
  ZUL_LOG_DEBUG(keys_impl::kKeysLog, "selected credential algorithm: {}", *algorithm);
  KEYS_SET("Unable to set cred algorithm", cred.set_type(*algorithm));

  const bool device_uv = key->supports_uv();
  const std::optional<std::string> uv_text = selection ? selection->user_verification : std::nullopt;
  if (uv_text) {
    ZUL_LOG_DEBUG(keys_impl::kKeysLog, "user verification requested by server: {}", *uv_text);
    ZUL_LOG_DEBUG(keys_impl::kKeysLog, "user verification supported by device: {}", device_uv);
  }
  // "required" asks for verification even if the key does not report support, while "preferred"
  // does so only if it does. "preferred" on a key without support falls through to OMIT, as does
  // an absent value.
  const fido_opt_t uv = uv_text == "required"                  ? FIDO_OPT_TRUE
                        : uv_text == "preferred" && device_uv  ? FIDO_OPT_TRUE
                        : uv_text == "discouraged"             ? FIDO_OPT_FALSE
                                                               : FIDO_OPT_OMIT;
  ZUL_LOG_DEBUG(keys_impl::kKeysLog, "user verification flag set: {}", fido2::option_name(uv));
  KEYS_SET("Unable to set cred UV", cred.set_uv(uv));
  KEYS_SET("Unable to set cred extensions", cred.set_extensions(0));
  const bool key_has_pin = key->has_pin();

  // Confirmation.
  ZUL_LOG_INFO(keys_impl::kKeysLog, "Confirm registration");
  auto &events = keys_impl::keys_events(device);
  events.confirm_registration(rp.name, *user.name);
  // false covers both refusal by cancel and silence. The time-out message is sent only for
  // silence, since a person who cancelled knows why the prompt closed.
  if (!wait_for(device, [&] { return device.registration_confirmed(); })) {
    events.complete_request();
    if (!device.cancelled()) events.timed_out(keys_impl::kConsentTimedOut);
    return wuk::err(keys_fail("Registration not confirmed"));
  }

  std::optional<fido2::Pin> pin;
  // A key that has a PIN gets it tested whatever uv says. A key without one is given a PIN only if
  // verification was set to TRUE; in the remaining case pin stays empty and make_cred is called
  // with a null PIN.
  if (key_has_pin) {
    KEYS_TRY(handle_device_pin(device, *key));
    pin = keys_impl::keys_pin_copy(device);
  } else if (uv == FIDO_OPT_TRUE) {
    KEYS_TRY(set_device_pin(device, *key));
    pin = keys_impl::keys_pin_copy(device);
  }

  events.touch_request(TouchKind::Verification, rp.name);
  auto made = keys_impl::keys_interruptible(device, *key, [&] { return key->make_cred(cred, pin ? &*pin : nullptr); });
  events.touch_request(TouchKind::Finish, rp.name);
  pin.reset();
  // The cancel is tested before the result because a cancelled call normally comes back as a
  // library error, which would hide the real reason. It also drops a credential made just as the
  // cancel came in.
  if (device.cancelled()) return wuk::err(keys_fail("Request cancelled (registration touch request)"));
  if (!made) return wuk::err(keys_impl::keys_fido_text("make_cred failed", made.error()));

  auto statement = cred.attstmt();
  if (!statement) return wuk::err(keys_fail("Unable to get cred attestation statement"));
  auto auth_data = cred.authdata();
  if (!auth_data) return wuk::err(keys_fail("Unable to get cred auth data"));
  auto auth_data_raw = cred.authdata_raw();
  if (!auth_data_raw) return wuk::err(keys_fail("Unable to get cred auth data raw"));
  auto cred_id = cred.id();
  if (!cred_id) return wuk::err(keys_fail("Unable to get cred ID"));
  const int cose = cred.type();
  auto pubkey = cred.pubkey();
  if (!pubkey) return wuk::err(keys_fail("Unable to get cred public key"));
  auto public_key = encode_public_key(cose, *pubkey);
  if (!public_key) return wuk::err(keys_fail(std::move(public_key).error()));
  auto hash = cred.clientdata_hash();
  if (!hash) return wuk::err(keys_fail("Unable to get cred clientdata hash"));
  // Compares the hash held by the credential with one computed afresh from client_data, the text
  // sent back below. A response whose signed hash and client data disagree would be rejected by
  // the website.
  if (!keys_impl::keys_digest_matches(hash, client_data))
    return wuk::err(keys_fail("computed client data json hash is different from the one provided in the credential"));
  // A missing format becomes the text "parse_error", so one comparison covers it. Only the four
  // formats listed below go on to the attestation object.
  const std::string format = cred.fmt().value_or("parse_error");
  if (format == "parse_error") return wuk::err(keys_fail("Unable to parse cred format type"));
  if (format != "tpm" && format != "none" && format != "packed" && format != "fido-u2f")
    return wuk::err(keys_fail(fmt::format("Cred format type {} is not currently supported", format)));
  auto attestation = create_attestation_object(*statement, *auth_data, format);
  if (!attestation) return wuk::err(keys_fail(std::move(attestation).error()));

  try {
    nlohmann::ordered_json out;
    out["operation"] = "create";
    out["requestId"] = request_id;
    auto &response = out["response"];
    const std::string id_text = base64url(*cred_id);
    response["id"] = id_text;
    // id and rawId carry the same base64url text, as JSON has no type for raw bytes.
    response["rawId"] = id_text;
    auto &inner = response["response"];
    inner["attestationObject"] = attestation.value();
    inner["authenticatorData"] = base64url(*auth_data_raw);
    inner["clientDataJSON"] = base64url(std::string_view(client_data));
    // public_key holds an optional inside its result: a failed encoding has already returned
    // above, and an empty optional is written as JSON null.
    inner["publicKey"] = public_key.value() ? nlohmann::ordered_json(*public_key.value()) : nlohmann::ordered_json();
    inner["publicKeyAlgorithm"] = cose;
    inner["transports"] = nlohmann::ordered_json::array({"usb"});
    response["authenticatorAttachment"] = "cross-platform";
    response["type"] = "public-key";
    response["clientExtensionResults"]["credProps"]["credProps"] = true;
    return out.dump();
  } catch (const std::exception &e) {
    return wuk::err(keys_fail(fmt::format("Unable to serialize Chrome response message to json: {}", e.what())));
  }
}

namespace keys_impl {

// One silent probe under one identifier. A U2F-only key reports a known
// credential as "user presence required"; its plain success is no match.
wuk::Result<wuk::Ok, fido2::Error> keys_probe(fido2::Assert &assert, const fido2::Pin *pin, fido2::Device &key,
                                              const std::string &id) {
  ZUL_LOG_DEBUG(kKeysLog, "Pre-flight assertion for rp: {}", id);
  if (auto r = assert.set_rp(id); !r) return wuk::err(std::move(r).error());
  auto result = key.get_assert(assert, pin);
  // Read after the call because the meaning of the outcome depends on it: success is a match only
  // for a FIDO2 key, and the presence error is a match only for a U2F-only one.
  const bool fido2 = key.is_fido2();
  if (result) {
    if (fido2) return wuk::ok;
    // An error carrying FIDO_OK marks "answered, but no match". keys_probe_for_rp recognises it
    // and goes on to the appid instead of ending with a library error.
    return wuk::err(fido2::Error(fido2::Fido{"fido_dev_get_assert", FIDO_OK}));
  }
  const auto *f = std::get_if<fido2::Fido>(&result.error());
  if (!fido2 && f != nullptr && f->status == FIDO_ERR_USER_PRESENCE_REQUIRED) return wuk::ok;
  return wuk::err(std::move(result).error());
}

// The current allow list under the relying party, then the appid: the
// appid flag, or the error.
wuk::Result<bool, std::string> keys_probe_for_rp(fido2::Assert &assert, const fido2::Pin *pin, fido2::Device &key,
                                                 const std::string &rp_id, const std::optional<std::string> &appid) {
  // Each probe sets its identifier on the assertion and leaves it there. When this function
  // succeeds, the assertion holds the identifier that matched, and the touched call in
  // authenticate runs under that one without setting it again.
  auto rp = keys_probe(assert, pin, key, rp_id);
  if (rp) {
    ZUL_LOG_DEBUG(kKeysLog, "Pre-flight assertion success for requests' rp_id");
    return false;
  }
  // Only "no credentials" and the FIDO_OK marker allow the appid to be tried. Another error, such
  // as a transport failure, says nothing about whether the key is registered and is returned as it
  // is.
  const auto *f = std::get_if<fido2::Fido>(&rp.error());
  if (f != nullptr && f->status == FIDO_ERR_NO_CREDENTIALS) {
    ZUL_LOG_DEBUG(kKeysLog, "Pre-flight assertion with rp_id returned: {}", fido2::error_text(rp.error()));
  } else if (!(f != nullptr && f->status == FIDO_OK)) {
    return wuk::err(keys_fido_text("Pre-flight assertion failed", rp.error()));
  }
  if (appid) {
    ZUL_LOG_INFO(kKeysLog, "Appid is available in the request");
    if (keys_probe(assert, pin, key, *appid)) {
      ZUL_LOG_DEBUG(kKeysLog, "Pre-flight assertion success for requests' appid");
      return true;
    }
  }
  return wuk::err(keys_fail("Security key likely not registered with the website"));
}

// libfido2 1.12 has no way to empty an assertion's allow list, so each
// window gets a fresh assertion with the request's settings copied.
struct KeysAssertSettings {
  std::string client_data;
  fido_opt_t uv = FIDO_OPT_OMIT;
};

wuk::Result<std::unique_ptr<fido2::Assert>, std::string> keys_fresh_assert(const KeysAssertSettings &s) {
  auto a = std::make_unique<fido2::Assert>();
  if (auto r = a->set_clientdata(keys_bytes(s.client_data)); !r)
    return wuk::err(keys_fido_text("Unable to set assert clientdata", r.error()));
  if (auto r = a->set_uv(s.uv); !r) return wuk::err(keys_fido_text("Unable to set assert UV", r.error()));
  if (auto r = a->set_extensions(0); !r) return wuk::err(keys_fido_text("Unable to set assert extensions", r.error()));
  // User presence is off because these assertions first serve as silent probes; authenticate sets
  // it back to OMIT on the one that matched.
  if (auto r = a->set_up(FIDO_OPT_FALSE); !r) return wuk::err(keys_fido_text("fido_assert_set_up failed", r.error()));
  return a;
}

}  // namespace keys_impl

// Selects a key, tests its PIN and probes silently for a credential it knows, so that a key not
// registered with the website is turned down without a touch. The assertion that matched is then
// repeated with a touch, and its signature goes into the response. Unlike registration, this flow
// never sets up a PIN on a key that has none.
wuk::Result<std::string, std::string> Fido2Keys::authenticate(
    WebauthnDevice &device, const std::string &rp_id,
    const std::optional<std::vector<PublicKeyCredentialDescriptor>> &allow_list,
    const std::optional<std::string> &user_verification, const std::optional<nlohmann::json> &extensions,
    const std::string &client_data, std::int32_t request_id) {
  using keys_impl::keys_fail;
  // Keeps what keys_fresh_assert needs to build an assertion for each window of the allow list; uv
  // is filled in once the key is known.
  keys_impl::KeysAssertSettings settings{client_data, FIDO_OPT_OMIT};
  auto assert = std::make_unique<fido2::Assert>();
  KEYS_SET("Unable to set assert clientdata", assert->set_clientdata(keys_impl::keys_bytes(client_data)));

  auto key = find_device(device, rp_id, true);
  if (!key) return wuk::err(keys_fail("Cannot get device"));
  if (user_verification == "required" || (user_verification == "preferred" && key->supports_uv()))
    settings.uv = FIDO_OPT_TRUE;
  KEYS_SET("Unable to set assert UV", assert->set_uv(settings.uv));
  KEYS_SET("Unable to set assert extensions", assert->set_extensions(0));
  const bool key_has_pin = key->has_pin();
  key->set_timeout(keys_impl::kDeviceTimeoutMs);
  const auto appid = extract_appid(extensions);

  std::optional<fido2::Pin> pin;
  if (key_has_pin) {
    KEYS_TRY(handle_device_pin(device, *key));
    pin = keys_impl::keys_pin_copy(device);
  }
  const fido2::Pin *pin_ptr = pin ? &*pin : nullptr;

  // Pre-flight.
  const std::vector<PublicKeyCredentialDescriptor> empty;
  const auto &allow = allow_list ? *allow_list : empty;
  bool used_appid = false;
  KEYS_SET("fido_assert_set_up failed", assert->set_up(FIDO_OPT_FALSE));
  // Without an allow list there is nothing to split, so the one assertion is probed and the key
  // looks among the credentials it stores itself.
  if (allow.empty()) {
    auto r = keys_impl::keys_probe_for_rp(*assert, pin_ptr, *key, rp_id, appid);
    if (!r) return wuk::err(std::move(r).error());
    used_appid = r.value();
  } else {
    std::size_t window = allow.size();
    if (auto info = key->get_cbor_info()) {
      ZUL_LOG_DEBUG(keys_impl::kKeysLog, "Allowed credential list size: {}", info->maxcredcntlst);
      // A limit of 0 must not become the window size: start += window would then never advance and
      // the loop below would not end. The window stays at the full list, which has at least one
      // entry in this branch.
      if (info->maxcredcntlst == 0)
        ZUL_LOG_WARN(keys_impl::kKeysLog, "Unable to retrieve the max cred length. Setting the entire list.");
      else
        window = static_cast<std::size_t>(std::min<std::uint64_t>(info->maxcredcntlst, allow.size()));
    } else {
      ZUL_LOG_WARN(keys_impl::kKeysLog, "Unable to get cbor info. Setting the entire list.");
    }
    bool found = false;
    // Tries the list in pieces the key accepts. With 20 entries and a limit of 8, start takes 0, 8
    // and 16, and the last piece has 4 entries. A probe that fails in one window just leads to the
    // next; the search stops at the first match.
    for (std::size_t start = 0; start < allow.size() && !found; start += window) {
      auto fresh = keys_impl::keys_fresh_assert(settings);
      if (!fresh) return wuk::err(std::move(fresh).error());
      auto candidate = std::move(fresh).value();
      for (std::size_t i = start; i < std::min(start + window, allow.size()); ++i) {
        auto id = base64url_decode(allow[i].id);
        if (!id) return wuk::err(keys_fail(fmt::format("failed to base64url decode allowed credential: {}", id.error())));
        KEYS_SET("fido_assert_allow_cred failed", candidate->allow_cred(id.value()));
      }
      auto r = keys_impl::keys_probe_for_rp(*candidate, pin_ptr, *key, rp_id, appid);
      if (r) {
        used_appid = r.value();
        // The matching candidate replaces the assertion made at the top. It carries its own allow
        // list and the identifier that matched, and it must live on for the touched call and for
        // reading the results.
        assert = std::move(candidate);
        found = true;
      }
    }
    if (!found) return wuk::err(keys_fail("Security key likely not registered with the website"));
  }

  // The touched assertion.
  KEYS_SET("fido_assert_set_up failed", assert->set_up(FIDO_OPT_OMIT));
  auto &events = keys_impl::keys_events(device);
  events.touch_request(TouchKind::Verification, rp_id);
  // This call overwrites what the silent probe left in the assertion. The lambda uses assert, key
  // and pin_ptr by reference, which holds because keys_interruptible does not return before the
  // call has ended.
  auto touched = keys_impl::keys_interruptible(device, *key, [&] { return key->get_assert(*assert, pin_ptr); });
  events.touch_request(TouchKind::Finish, rp_id);
  // The device's copy of the PIN is no longer needed. The local one stays until after the
  // credential listing below, which still uses pin_ptr.
  device.clear_pin();
  if (device.cancelled()) return wuk::err(keys_fail("Request cancelled (auth touch request)"));
  if (!touched) return wuk::err(keys_impl::keys_fido_text("get_assert failed", touched.error()));

  std::size_t index = 0;
  // With no allow list the key may hold several accounts for this website, so the stored
  // credentials are listed to let the person choose. "No credentials" from the listing is not an
  // error here: index stays 0 and the first assertion is used.
  if (allow.empty()) {
    if (!key->supports_credman()) return wuk::err(keys_fail("Credential management not supported"));
    auto listed = fido2::resident_credentials(*key, rp_id, pin_ptr);
    if (!listed) {
      const auto *f = std::get_if<fido2::Fido>(&listed.error());
      if (!(f != nullptr && f->status == FIDO_ERR_NO_CREDENTIALS))
        return wuk::err(keys_impl::keys_fido_text("Error getting discoverable keys", listed.error()));
    } else if (listed.value().count != 1) {
      const auto &names = listed.value().user_names;
      events.credential_selection(names, rp_id);
      // Waits for an index of 0 or more, as -1 stands for no choice yet. process_request sets it
      // to -1 at the start of each request, so an earlier choice cannot be taken for an answer to
      // this prompt.
      wait_for(device, [&] { return device.selected_credential() >= 0; });
      events.complete_request();
      if (device.cancelled()) return wuk::err(keys_fail("Request cancelled (credendtial selection)"));
      // The index comes from outside and is checked against the names that were shown. With 3
      // names, 0 to 2 are accepted and 3 ends in "No credential selected". Only a value still
      // below 0 is reported to the person as a time-out.
      const std::int32_t chosen = device.selected_credential();
      if (chosen < 0) events.timed_out(keys_impl::kChoiceTimedOut);
      if (chosen < 0 || static_cast<std::size_t>(chosen) >= names.size())
        return wuk::err(keys_fail("No credential selected"));
      device.set_selected_credential(-1);
      index = static_cast<std::size_t>(chosen);
    }
  }
  // The last call that takes the PIN has been made, so the local copy goes before the response is
  // put together; pin_ptr must not be used from here on.
  pin.reset();

  auto auth_item = assert->authdata(index);
  if (!auth_item) return wuk::err(keys_fail("Unable to get assert auth data"));
  auto auth_data = unwrap_auth_data(*auth_item);
  if (!auth_data) return wuk::err(keys_fail(std::move(auth_data).error()));
  auto cred_id = assert->id(index);
  if (!cred_id) return wuk::err(keys_fail("Unable to get assert ID"));
  auto sig = assert->sig(index);
  if (!sig) return wuk::err(keys_fail("Unable to get assert sig"));
  auto user_handle = assert->user_id(index);
  auto hash = assert->clientdata_hash();
  if (!hash) return wuk::err(keys_fail("Unable to get assert clientdata hash"));
  // As in registration, the signed hash must belong to the client data returned below, or the
  // website could not verify the signature.
  if (!keys_impl::keys_digest_matches(hash, client_data))
    return wuk::err(keys_fail("computed client data json hash is different from the one provided in the assertion"));

  try {
    nlohmann::ordered_json out;
    out["operation"] = "get";
    out["requestId"] = request_id;
    auto &response = out["response"];
    const std::string id_text = base64url(*cred_id);
    response["id"] = id_text;
    response["rawId"] = id_text;
    auto &inner = response["response"];
    inner["authenticatorData"] = base64url(auth_data.value());
    inner["attestationObject"] = nullptr;
    inner["signature"] = base64url(*sig);
    // A key need not return a user handle, so its absence is no error and is written as an empty
    // string.
    inner["userHandle"] = user_handle ? base64url(*user_handle) : std::string();
    inner["clientDataJSON"] = base64url(std::string_view(client_data));
    response["authenticatorAttachment"] = "cross-platform";
    response["type"] = "public-key";
    response["clientExtensionResults"]["credProps"]["credProps"] = true;
    // Present only if the appid matched and not the relying party id; it tells the website which
    // of the two identifiers the signature was made for.
    if (used_appid) response["clientExtensionResults"]["appid"]["appid"] = true;
    return out.dump();
  } catch (const std::exception &e) {
    return wuk::err(keys_fail(fmt::format("Unable to serialize Chrome response message to json: {}", e.what())));
  }
}

}  // namespace zul::features::webauthn
