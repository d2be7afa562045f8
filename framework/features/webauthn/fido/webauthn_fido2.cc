/*
 * Wraps libfido2's C handles in C++ owners and turns its status codes into `Result` errors. A
 * device source fills a list held by `DeviceInfoIterator`, `open_device` turns one entry into a
 * `Device`, and an `Assert` or `Cred` prepared through its setters is handed to that device and
 * read back afterwards. Byte accessors lend memory that stays with the libfido2 object, while text
 * and user names are copied out. Ordinary library failures come back as an `Error` holding the
 * call's name and status, but a failed allocation of an assertion, credential or credential list
 * throws.
 */
#include "fido/webauthn_fido2.h"

#include <fido.h>
#include <glib.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>

#include "protocol/webauthn_fido2_log.h"

namespace zul::features::webauthn::fido2 {

namespace fido2_impl {

constexpr const char *kFido2Log = "ZUL:webauthn";

}  // namespace fido2_impl

// The two early returns leave `Fido` as the last alternative, so a new kind of `Error` needs its
// own branch before the `std::get`, which would otherwise throw. A failed open, for example, reads
// "fido_dev_open failed: " followed by the library's description.
std::string error_text(const Error &error) {
  if (const auto *a = std::get_if<Allocation>(&error)) return fmt::format("Failed to allocate {}", a->what);
  if (const auto *c = std::get_if<InvalidCString>(&error)) return fmt::format("{} failed: invalid cstring", c->function);
  const auto &f = std::get<Fido>(error);
  const char *description = fido_strerr(f.status);
  std::string text = description != nullptr ? description : "unknown error";
  // The result must be valid UTF-8: GLib replaces bad bytes in a newly allocated string, which is
  // copied into `text` before it is freed.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  return fmt::format("{} failed: {}", f.function, text);
}

// Must run before other libfido2 calls on a thread, since the library keeps this set-up per
// thread. The debug level is sampled here, so a later change of log level has no effect until this
// runs again. The handler is installed after `fido_init`, because initialising with `FIDO_DEBUG`
// selects the library's own stderr handler and would replace ours.
void configure_logging() {
  const bool debug = zul::log::enabled(zul::log::Level::Debug, fido2_impl::kFido2Log);
  fido_init(debug ? FIDO_DEBUG : 0);
  fido_set_log_handler(zul_webauthn_libfido2_log_handler);
}

}  // namespace zul::features::webauthn::fido2

// Has C linkage and sits outside the namespace because libfido2 calls it through a plain C
// function pointer. Each line goes through `fido2_log_text` before it is logged.
extern "C" void zul_webauthn_libfido2_log_handler(const char *line) {
  if (line == nullptr) return;
  ZUL_LOG_AT(::zul::log::Level::Debug, "ZUL:webauthn", "client::fido2", "{}",
             zul::features::webauthn::fido2_log_text(line));
}

namespace zul::features::webauthn::fido2 {

namespace fido2_impl {

// The -1 length makes GLib read up to the terminating NUL, so `text` must be a NUL-terminated
// string or null.
bool fido2_utf8(const char *text) { return text != nullptr && g_utf8_validate(text, -1, nullptr); }

std::optional<std::string> fido2_text(const char *text) {
  if (!fido2_utf8(text)) return std::nullopt;
  return std::string(text);
}

// Folds a null pointer and a zero length into `nullopt`, so callers have a single "absent" case
// and never see an empty span. The span copies nothing: it is valid only while the libfido2 object
// behind `p` lives and is not changed.
Borrowed fido2_bytes(const unsigned char *p, std::size_t n) {
  if (p == nullptr || n == 0) return std::nullopt;
  return std::span<const std::uint8_t>(p, n);
}

Result<wuk::Ok> fido2_check(const char *function, int status) {
  if (status != FIDO_OK) return wuk::err(Error(Fido{function, status}));
  return wuk::ok;
}

// Guards strings that are passed on with `c_str()`: the library would stop at the first NUL, so
// "a\0b" would silently become "a".
bool fido2_has_nul(const std::string &text) { return text.find('\0') != std::string::npos; }

class LiveDeviceSource : public DeviceSource {
 public:
  int manifest(fido_dev_info_t *list, std::size_t capacity, std::size_t *filled) override {
    return fido_dev_info_manifest(list, capacity, filled);
  }
};

}  // namespace fido2_impl

// The added NUL is what lets `c_str()` go straight to libfido2, and it counts towards the size of
// `bytes_`.
Pin::Pin(std::string_view text) : bytes_(text.begin(), text.end()) { bytes_.push_back('\0'); }

Pin::~Pin() { wipe(); }

// Writes through a volatile pointer so that the compiler can't drop the zeroing as dead stores
// just before the buffer is released. The size stays as it was, so a second call, such as the
// destructor's, is harmless.
void Pin::wipe() noexcept {
  volatile char *p = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
}

std::shared_ptr<DeviceSource> live_device_source() { return std::make_shared<fido2_impl::LiveDeviceSource>(); }

// Allocates a fixed list of `kCapacity` entries and lets `source` fill it. On failure the list is
// freed here; on success the iterator owns it.
Result<DeviceInfoIterator> DeviceInfoIterator::create(DeviceSource &source) {
  fido_dev_info_t *list = fido_dev_info_new(kCapacity);
  if (list == nullptr) return wuk::err(Error(Allocation{"dev_info"}));
  std::size_t filled = 0;
  const int status = source.manifest(list, kCapacity, &filled);
  if (status != FIDO_OK) {
    fido_dev_info_free(&list, kCapacity);
    return wuk::err(Error(Fido{"fido_dev_info_manifest", status}));
  }
  // Clamped so that iteration can't pass the end of the list, whatever count the source reports.
  return DeviceInfoIterator(list, std::min(filled, kCapacity));
}

DeviceInfoIterator::~DeviceInfoIterator() {
  // libfido2 needs the allocated length here, not the filled one, so this must be the same
  // `kCapacity` that was given to `fido_dev_info_new`.
  if (list_ != nullptr) fido_dev_info_free(&list_, kCapacity);
}

// Nulling the source's pointer leaves one owner, so the list is freed once.
DeviceInfoIterator::DeviceInfoIterator(DeviceInfoIterator &&other) noexcept
    : list_(std::exchange(other.list_, nullptr)), filled_(other.filled_) {}

std::optional<std::string> info_path(const fido_dev_info_t *info) {
  return fido2_impl::fido2_text(fido_dev_info_path(info));
}
std::optional<std::string> info_product(const fido_dev_info_t *info) {
  return fido2_impl::fido2_text(fido_dev_info_product_string(info));
}
std::optional<std::string> info_manufacturer(const fido_dev_info_t *info) {
  return fido2_impl::fido2_text(fido_dev_info_manufacturer_string(info));
}

// Opened with the entry's own I/O and transport functions: the library's
// HID functions for a live entry, a test's for an entry it made.
Result<std::unique_ptr<Device>> open_device(const fido_dev_info_t *info) {
  fido_dev_t *dev = fido_dev_new_with_info(info);
  if (dev == nullptr) return wuk::err(Error(Allocation{"dev"}));
  // Until this succeeds the handle belongs to this function, which frees it on failure; afterwards
  // `Device` owns it and closes it.
  const int status = fido_dev_open_with_info(dev);
  if (status != FIDO_OK) {
    fido_dev_free(&dev);
    return wuk::err(Error(Fido{"fido_dev_open", status}));
  }
  return std::make_unique<Device>(dev);
}

// Gives, for example, "Advertised(-7, -8)" for a key that lists those two algorithms. The return
// after the switch serves `Unknown` and any value outside the enum.
std::string CoseAlgorithmSupport::text() const {
  switch (kind) {
    case Kind::Advertised: return fmt::format("Advertised({})", fmt::join(algorithms, ", "));
    case Kind::NotAdvertised: return "NotAdvertised";
    case Kind::Unknown: break;
  }
  return "Unknown";
}

// The order matters: a pending request is cancelled while the device is still open, and the handle
// is closed before its memory is freed. Results are ignored, so clean-up continues when one of the
// calls fails.
Device::~Device() {
  fido_dev_cancel(dev_);
  fido_dev_close(dev_);
  fido_dev_free(&dev_);
  ZUL_LOG_DEBUG(fido2_impl::kFido2Log, "Device cleaned up.");
}

// `assert` must already hold its relying party and client data. The call blocks while the key
// works or waits for a touch, then leaves the results in `assert`. A null `pin` means the request
// is made without one.
Result<wuk::Ok> Device::get_assert(Assert &assert, const Pin *pin) {
  return fido2_impl::fido2_check("fido_dev_get_assert",
                                 fido_dev_get_assert(dev_, assert.raw(), pin != nullptr ? pin->c_str() : nullptr));
}

Result<wuk::Ok> Device::make_cred(Cred &cred, const Pin *pin) {
  return fido2_impl::fido2_check("fido_dev_make_cred",
                                 fido_dev_make_cred(dev_, cred.raw(), pin != nullptr ? pin->c_str() : nullptr));
}

// A null `old_pin` sets the first PIN on a key that has none; otherwise the old PIN is needed to
// change it.
Result<wuk::Ok> Device::set_pin(const Pin &pin, const Pin *old_pin) {
  return fido2_impl::fido2_check("fido_dev_set_pin",
                                 fido_dev_set_pin(dev_, pin.c_str(), old_pin != nullptr ? old_pin->c_str() : nullptr));
}

void Device::set_timeout(int ms) {
  const int status = fido_dev_set_timeout(dev_, ms);
  if (status != FIDO_OK) ZUL_LOG_WARN(fido2_impl::kFido2Log, "Unable to set timeout on device: \"{}\"", fido_strerr(status));
}

void Device::cancel() {
  const int status = fido_dev_cancel(dev_);
  if (status != FIDO_OK) ZUL_LOG_DEBUG(fido2_impl::kFido2Log, "Unable to cancel on device: \"{}\"", fido_strerr(status));
}

// Starts a touch request without waiting for it; `get_touch_status` then polls for the outcome, so
// this must come first.
Result<wuk::Ok> Device::get_touch_begin() {
  return fido2_impl::fido2_check("fido_dev_get_touch_begin", fido_dev_get_touch_begin(dev_));
}

Result<bool> Device::get_touch_status() {
  int touched = 0;
  // Waits at most 50 ms per call, so a caller can poll several keys in turn and notice a
  // cancellation between calls. A result of false means no touch yet, not a failure.
  const int status = fido_dev_get_touch_status(dev_, &touched, 50);
  if (status != FIDO_OK) return wuk::err(Error(Fido{"get_touch_status", status}));
  return touched != 0;
}

bool Device::has_pin() const { return fido_dev_has_pin(dev_); }
bool Device::supports_uv() const { return fido_dev_supports_uv(dev_); }
bool Device::supports_credman() const { return fido_dev_supports_credman(dev_); }
bool Device::is_fido2() const { return fido_dev_is_fido2(dev_); }

// Returns `nullopt` both when the allocation fails and when the key doesn't answer the query. The
// values are copied out before `info` is freed.
std::optional<CborInfoValues> Device::get_cbor_info() {
  fido_cbor_info_t *info = fido_cbor_info_new();
  if (info == nullptr) return std::nullopt;
  std::optional<CborInfoValues> out;
  if (fido_dev_get_cbor_info(dev_, info) == FIDO_OK) {
    CborInfoValues values;
    values.maxcredcntlst = fido_cbor_info_maxcredcntlst(info);
    for (std::size_t i = 0; i < fido_cbor_info_algorithm_count(info); ++i)
      values.cose_algorithms.push_back(fido_cbor_info_algorithm_cose(info, i));
    out = std::move(values);
  }
  fido_cbor_info_free(&info);
  return out;
}

// Keeps apart a key that couldn't be asked, where `out` keeps its default kind, from one that
// answered without listing algorithms, which is `NotAdvertised`.
CoseAlgorithmSupport Device::supported_cose_algorithms() {
  auto info = get_cbor_info();
  CoseAlgorithmSupport out;
  if (!info) return out;
  if (info->cose_algorithms.empty()) {
    out.kind = CoseAlgorithmSupport::Kind::NotAdvertised;
    return out;
  }
  out.kind = CoseAlgorithmSupport::Kind::Advertised;
  out.algorithms = std::move(info->cose_algorithms);
  return out;
}

// Throwing on null means the other methods can use `assert_` without checking it.
Assert::Assert() : assert_(fido_assert_new()) {
  if (assert_ == nullptr) throw std::runtime_error("null fido2 assert");
}
Assert::~Assert() { fido_assert_free(&assert_); }

Result<wuk::Ok> Assert::set_rp(const std::string &id) {
  if (fido2_impl::fido2_has_nul(id)) return wuk::err(Error(InvalidCString{"fido_assert_set_rp"}));
  return fido2_impl::fido2_check("fido_assert_set_rp", fido_assert_set_rp(assert_, id.c_str()));
}
// Takes the client data itself, not its hash: libfido2 computes the SHA-256, which
// `clientdata_hash` then returns.
Result<wuk::Ok> Assert::set_clientdata(std::span<const std::uint8_t> data) {
  return fido2_impl::fido2_check("fido_assert_set_clientdata",
                                 fido_assert_set_clientdata(assert_, data.data(), data.size()));
}
Result<wuk::Ok> Assert::set_up(fido_opt_t option) {
  return fido2_impl::fido2_check("fido_assert_set_up", fido_assert_set_up(assert_, option));
}
Result<wuk::Ok> Assert::set_uv(fido_opt_t option) {
  return fido2_impl::fido2_check("fido_assert_set_uv", fido_assert_set_uv(assert_, option));
}
Result<wuk::Ok> Assert::set_extensions(int flags) {
  return fido2_impl::fido2_check("fido_assert_set_extensions", fido_assert_set_extensions(assert_, flags));
}
// Adds one credential ID to the list at each call. With no IDs added, the key looks among its own
// resident credentials and may return several assertions, hence `count()`.
Result<wuk::Ok> Assert::allow_cred(std::span<const std::uint8_t> id) {
  return fido2_impl::fido2_check("fido_assert_allow_cred", fido_assert_allow_cred(assert_, id.data(), id.size()));
}
Borrowed Assert::clientdata_hash() const {
  return fido2_impl::fido2_bytes(fido_assert_clientdata_hash_ptr(assert_), fido_assert_clientdata_hash_len(assert_));
}
// These bytes are still wrapped as a CBOR byte string, as libfido2 returns them. As with the other
// indexed accessors, an `i` at or past `count()` gives `nullopt`.
Borrowed Assert::authdata(std::size_t i) const {
  return fido2_impl::fido2_bytes(fido_assert_authdata_ptr(assert_, i), fido_assert_authdata_len(assert_, i));
}
Borrowed Assert::id(std::size_t i) const {
  return fido2_impl::fido2_bytes(fido_assert_id_ptr(assert_, i), fido_assert_id_len(assert_, i));
}
Borrowed Assert::sig(std::size_t i) const {
  return fido2_impl::fido2_bytes(fido_assert_sig_ptr(assert_, i), fido_assert_sig_len(assert_, i));
}
Borrowed Assert::user_id(std::size_t i) const {
  return fido2_impl::fido2_bytes(fido_assert_user_id_ptr(assert_, i), fido_assert_user_id_len(assert_, i));
}
std::size_t Assert::count() const { return fido_assert_count(assert_); }

Cred::Cred() : cred_(fido_cred_new()) {
  if (cred_ == nullptr) throw std::runtime_error("null fido2 cred");
}
Cred::~Cred() { fido_cred_free(&cred_); }

Result<wuk::Ok> Cred::set_rp(const std::string &id, const std::string &name) {
  if (fido2_impl::fido2_has_nul(id) || fido2_impl::fido2_has_nul(name))
    return wuk::err(Error(InvalidCString{"fido_cred_set_rp"}));
  return fido2_impl::fido2_check("fido_cred_set_rp", fido_cred_set_rp(cred_, id.c_str(), name.c_str()));
}
// The user ID is binary and passed with its length, so only the two names need the NUL check. The
// final null leaves the icon unset.
Result<wuk::Ok> Cred::set_user(std::span<const std::uint8_t> user_id, const std::string &name,
                            const std::string &display_name) {
  if (fido2_impl::fido2_has_nul(name) || fido2_impl::fido2_has_nul(display_name))
    return wuk::err(Error(InvalidCString{"fido_cred_set_user"}));
  return fido2_impl::fido2_check("fido_cred_set_user", fido_cred_set_user(cred_, user_id.data(), user_id.size(),
                                                                          name.c_str(), display_name.c_str(), nullptr));
}
Result<wuk::Ok> Cred::set_clientdata(std::span<const std::uint8_t> data) {
  return fido2_impl::fido2_check("fido_cred_set_clientdata", fido_cred_set_clientdata(cred_, data.data(), data.size()));
}
// libfido2 accepts the type once per credential; a second call returns an error, so the algorithm
// must be chosen beforehand.
Result<wuk::Ok> Cred::set_type(int cose) {
  return fido2_impl::fido2_check("fido_cred_set_type", fido_cred_set_type(cred_, cose));
}
Result<wuk::Ok> Cred::set_rk(fido_opt_t option) {
  return fido2_impl::fido2_check("fido_cred_set_rk", fido_cred_set_rk(cred_, option));
}
Result<wuk::Ok> Cred::set_uv(fido_opt_t option) {
  return fido2_impl::fido2_check("fido_cred_set_uv", fido_cred_set_uv(cred_, option));
}
Result<wuk::Ok> Cred::set_extensions(int flags) {
  return fido2_impl::fido2_check("fido_cred_set_extensions", fido_cred_set_extensions(cred_, flags));
}
int Cred::type() const { return fido_cred_type(cred_); }
std::optional<std::string> Cred::fmt() const { return fido2_impl::fido2_text(fido_cred_fmt(cred_)); }
Borrowed Cred::id() const { return fido2_impl::fido2_bytes(fido_cred_id_ptr(cred_), fido_cred_id_len(cred_)); }
Borrowed Cred::pubkey() const {
  return fido2_impl::fido2_bytes(fido_cred_pubkey_ptr(cred_), fido_cred_pubkey_len(cred_));
}
// CBOR-encoded, unlike `authdata_raw`, which returns the decoded authenticator data.
Borrowed Cred::authdata() const {
  return fido2_impl::fido2_bytes(fido_cred_authdata_ptr(cred_), fido_cred_authdata_len(cred_));
}
Borrowed Cred::authdata_raw() const {
  return fido2_impl::fido2_bytes(fido_cred_authdata_raw_ptr(cred_), fido_cred_authdata_raw_len(cred_));
}
Borrowed Cred::attstmt() const {
  return fido2_impl::fido2_bytes(fido_cred_attstmt_ptr(cred_), fido_cred_attstmt_len(cred_));
}
Borrowed Cred::clientdata_hash() const {
  return fido2_impl::fido2_bytes(fido_cred_clientdata_hash_ptr(cred_), fido_cred_clientdata_hash_len(cred_));
}

// Lists the resident credentials the key holds for `rp_id`. `count` is the library's total, while
// `user_names` leaves out entries without a usable name: three credentials, one of them nameless,
// give a count of 3 and two names. The two therefore can't be matched by index.
Result<ResidentCredentials> resident_credentials(Device &device, const std::string &rp_id, const Pin *pin) {
  if (fido2_impl::fido2_has_nul(rp_id)) return wuk::err(Error(InvalidCString{"fido_credman_get_dev_rk"}));
  fido_credman_rk_t *rk = fido_credman_rk_new();
  if (rk == nullptr) throw std::runtime_error("null credman rk");
  const int status =
      fido_credman_get_dev_rk(device.raw(), rp_id.c_str(), rk, pin != nullptr ? pin->c_str() : nullptr);
  if (status != FIDO_OK) {
    fido_credman_rk_free(&rk);
    return wuk::err(Error(Fido{"fido_credman_get_dev_rk", status}));
  }
  ResidentCredentials out;
  out.count = fido_credman_rk_count(rk);
  for (std::size_t i = 0; i < out.count; ++i) {
    const fido_cred_t *cred = fido_credman_rk(rk, i);
    if (cred == nullptr) break;
    const char *name = fido_cred_user_name(cred);
    if (name == nullptr) {
      ZUL_LOG_WARN(fido2_impl::kFido2Log, "user name not set in fido2 credential");
      continue;
    }
    if (!fido2_impl::fido2_utf8(name)) {
      ZUL_LOG_WARN(fido2_impl::kFido2Log, "fido2 user name is not valid utf8");
      continue;
    }
    // Copies the name, since the original belongs to `rk` and goes away when it is freed below.
    out.user_names.emplace_back(name);
  }
  fido_credman_rk_free(&rk);
  return out;
}

std::string_view option_name(fido_opt_t option) {
  static constexpr auto kOptionTexts = zul::enum_texts<fido_opt_t>({
      {FIDO_OPT_OMIT, "OMIT"},
      {FIDO_OPT_FALSE, "FALSE"},
      {FIDO_OPT_TRUE, "TRUE"},
  });
  return kOptionTexts.text(option, "OMIT");
}

}  // namespace zul::features::webauthn::fido2
