// The thin layer over libfido2: its failures as one error value naming the
// library function, and its debug output routed into the framework log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fido.h>
#include <fido/credman.h>

#include <wuk/runtime/result.h>

namespace zul::features::webauthn::fido2 {

// A text that could not be handed to the library (it holds a NUL byte).
struct InvalidCString {
  std::string function;
};
// A library call that returned a status other than 0 (FIDO_OK).
struct Fido {
  std::string function;
  std::int32_t status = 0;
};
// The library could not create an object ("dev_info" or "dev").
struct Allocation {
  std::string what;
};
using Error = std::variant<InvalidCString, Fido, Allocation>;

template <typename T>
using Result = wuk::Result<T, Error>;

// Bytes borrowed from a library object; none for no pointer or no length.
using Borrowed = std::optional<std::span<const std::uint8_t>>;

// A PIN as NUL-terminated bytes, wiped before its memory is released.
class Pin {
 public:
  explicit Pin(std::string_view text);
  ~Pin();
  Pin(const Pin &other) : Pin(std::string_view(other.bytes_.data(), other.bytes_.size() - 1)) {}
  Pin(Pin &&other) noexcept = default;
  Pin &operator=(const Pin &) = delete;
  Pin &operator=(Pin &&other) noexcept {
    wipe();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  const char *c_str() const noexcept { return bytes_.data(); }

 private:
  void wipe() noexcept;
  std::vector<char> bytes_;
};

// Where the plugged-in keys come from: the live enumeration, or entries a
// test made with their own I/O functions.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // Fills up to `capacity` entries of `list` (fido_dev_info_manifest's
  // contract).
  virtual int manifest(fido_dev_info_t *list, std::size_t capacity, std::size_t *filled) = 0;
};
std::shared_ptr<DeviceSource> live_device_source();

class Device;

// One enumeration of 64 entries.
class DeviceInfoIterator {
 public:
  static constexpr std::size_t kCapacity = 64;
  static Result<DeviceInfoIterator> create(DeviceSource &source);
  ~DeviceInfoIterator();
  DeviceInfoIterator(DeviceInfoIterator &&other) noexcept;
  DeviceInfoIterator &operator=(DeviceInfoIterator &&) = delete;
  std::size_t size() const noexcept { return filled_; }
  const fido_dev_info_t *entry(std::size_t i) const { return fido_dev_info_ptr(list_, i); }

 private:
  DeviceInfoIterator(fido_dev_info_t *list, std::size_t filled) : list_(list), filled_(filled) {}
  fido_dev_info_t *list_;
  std::size_t filled_;
};

std::optional<std::string> info_path(const fido_dev_info_t *info);
std::optional<std::string> info_product(const fido_dev_info_t *info);
std::optional<std::string> info_manufacturer(const fido_dev_info_t *info);
Result<std::unique_ptr<Device>> open_device(const fido_dev_info_t *info);

class Assert;
class Cred;

// COSE algorithms a key offers.
struct CoseAlgorithmSupport {
  enum class Kind { Advertised, NotAdvertised, Unknown } kind = Kind::Unknown;
  std::vector<std::int32_t> algorithms;
  std::string text() const;
};

struct CborInfoValues {
  std::uint64_t maxcredcntlst = 0;
  std::vector<std::int32_t> cose_algorithms;
};

// One opened key; released by cancel, close, free.
class Device {
 public:
  explicit Device(fido_dev_t *dev) : dev_(dev) {}
  ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  Result<wuk::Ok> get_assert(Assert &assert, const Pin *pin);
  Result<wuk::Ok> make_cred(Cred &cred, const Pin *pin);
  Result<wuk::Ok> set_pin(const Pin &pin, const Pin *old_pin);
  void set_timeout(int ms);
  // Asks the key to give up the request it is working on (a wait for a
  // touch ends with FIDO_ERR_KEEPALIVE_CANCEL). Only sends a message:
  // another thread may call it while one waits in a call on this device.
  void cancel();
  Result<wuk::Ok> get_touch_begin();
  Result<bool> get_touch_status();
  bool has_pin() const;
  bool supports_uv() const;
  bool supports_credman() const;
  bool is_fido2() const;
  std::optional<CborInfoValues> get_cbor_info();
  CoseAlgorithmSupport supported_cose_algorithms();
  fido_dev_t *raw() const noexcept { return dev_; }

 private:
  fido_dev_t *dev_;
};

class Assert {
 public:
  Assert();
  ~Assert();
  Assert(const Assert &) = delete;
  Assert &operator=(const Assert &) = delete;
  Result<wuk::Ok> set_rp(const std::string &id);
  Result<wuk::Ok> set_clientdata(std::span<const std::uint8_t> data);
  Result<wuk::Ok> set_up(fido_opt_t option);
  Result<wuk::Ok> set_uv(fido_opt_t option);
  Result<wuk::Ok> set_extensions(int flags);
  Result<wuk::Ok> allow_cred(std::span<const std::uint8_t> id);
  Borrowed clientdata_hash() const;
  Borrowed authdata(std::size_t index) const;
  Borrowed id(std::size_t index) const;
  Borrowed sig(std::size_t index) const;
  Borrowed user_id(std::size_t index) const;
  std::size_t count() const;
  fido_assert_t *raw() const noexcept { return assert_; }

 private:
  fido_assert_t *assert_;
};

class Cred {
 public:
  Cred();
  ~Cred();
  Cred(const Cred &) = delete;
  Cred &operator=(const Cred &) = delete;
  Result<wuk::Ok> set_rp(const std::string &id, const std::string &name);
  Result<wuk::Ok> set_user(std::span<const std::uint8_t> user_id, const std::string &name,
                        const std::string &display_name);
  Result<wuk::Ok> set_clientdata(std::span<const std::uint8_t> data);
  Result<wuk::Ok> set_type(int cose);
  Result<wuk::Ok> set_rk(fido_opt_t option);
  Result<wuk::Ok> set_uv(fido_opt_t option);
  Result<wuk::Ok> set_extensions(int flags);
  int type() const;
  std::optional<std::string> fmt() const;
  Borrowed id() const;
  Borrowed pubkey() const;
  Borrowed authdata() const;
  Borrowed authdata_raw() const;
  Borrowed attstmt() const;
  Borrowed clientdata_hash() const;
  fido_cred_t *raw() const noexcept { return cred_; }

 private:
  fido_cred_t *cred_;
};

// The user names of the key's discoverable credentials of one relying
// party, in the key's order; credentials without a usable name left out.
struct ResidentCredentials {
  std::size_t count = 0;  // what the key listed, names or not
  std::vector<std::string> user_names;
};
Result<ResidentCredentials> resident_credentials(Device &device, const std::string &rp_id, const Pin *pin);

std::string_view option_name(fido_opt_t option);

// "{function} failed: invalid cstring" or "{function} failed: {library's
// description of the status}".
std::string error_text(const Error &error);

// Initialises libfido2 and installs `zul_webauthn_libfido2_log_handler`. The library's
// debug output is switched on only while the framework logs at debug level
// under "ZUL:webauthn": its dumps carry credential ids and user names.
void configure_logging();

}  // namespace zul::features::webauthn::fido2

extern "C" void zul_webauthn_libfido2_log_handler(const char *line);
