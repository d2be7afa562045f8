/*
 * Keeps named secrets either in the desktop's keyring, through libsecret, or in a map in memory.
 * Each keyring operation goes through secret_with_deadline, which runs the blocking call on the
 * runtime's pool and waits for it up to kSecretDeadline. The first wait that runs out sets a flag
 * shared by all keyring stores of the process, and later calls then fail at once. Failures come
 * back as text in the Result, while a secret that does not exist is a success holding none.
 */
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/constants.hpp"
#include "wuk/runtime/runtime.h"
#include "zul/log.hpp"

namespace zul::viewer {
namespace {

// Built on first use and shared by all calls. The schema points into `name`, so that string must
// be static as well and come first.
const SecretSchema *secret_schema() {
  static const std::string name = bundle_id() + ".secret";
  static const SecretSchema schema = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error and frees it, so a caller must not touch its pointer afterwards. A
// null error gives "unknown error".
std::string secret_error_text(GError *error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return "secret service: " + text;
}

// The keyring may never answer in time: no secret service on the bus that
// activation waits for, a locked collection whose unlock prompt waits for
// the user. Each call runs on the runtime's blocking pool and is given up
// after the deadline (the pool's thread stays with the unanswered call); after one such wait the store answers at once that it is not
// available, for the rest of the run, so the connect flow never waits on it.
constexpr std::chrono::seconds kSecretDeadline(3);
constexpr const char *kSecretGaveUp = "secret service: no answer in time (keyring locked or not running)";

std::atomic<bool> &secret_gave_up() {
  static std::atomic<bool> gave_up{false};
  return gave_up;
}

}  // namespace

void report_secret_store_wait() {
  static std::atomic<bool> said{false};
  // The order matters: `said` is exchanged last, so a call made while the log is not yet enabled
  // does not use up the one message.
  if (!secret_gave_up().load() || !zul::log::enabled(zul::log::Level::Warn, "ZUL:viewer") || said.exchange(true))
    return;
  ZUL_LOG_WARN("ZUL:viewer",
               "The keyring did not answer within {} s (locked, or waiting for its password): going on without "
               "stored passwords for this run",
               kSecretDeadline.count());
}

namespace {

// The call given up is cancelled too, so the pool's thread is not held by a
// keyring that never answers (nor the process's exit, which waits for it).
template <class T>
wuk::Result<T, std::string> secret_with_deadline(std::function<wuk::Result<T, std::string>(GCancellable *)> call) {
  if (secret_gave_up().load()) return wuk::err(std::string(kSecretGaveUp));
  // Shared with the closure on the pool: after a timeout the call may still be using the
  // cancellable when this function has returned, so whichever ends last releases it.
  std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), g_object_unref);
  auto answer = wuk::rt::with_runtime_sync(wuk::rt::timeout(
      kSecretDeadline,
      wuk::rt::spawn_blocking_on_runtime([cancellable, call = std::move(call)] { return call(cancellable.get()); })));
  // An answer in time, be it a value or the keyring's own error, is passed on and leaves the flag
  // unset.
  if (answer) return std::move(*answer);
  g_cancellable_cancel(cancellable.get());
  // When several calls time out together, the exchange lets one of them report.
  if (!secret_gave_up().exchange(true)) report_secret_store_wait();
  return wuk::err(std::string(kSecretGaveUp));
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

  wuk::Result<std::optional<std::string>, std::string> get(const std::string &name) override {
    // The closure copies the service and the name rather than holding `this` or references, since
    // the pool's thread may still run it after the caller has given up and the store is gone.
    return secret_with_deadline<std::optional<std::string>>(
        [service = service_, name](GCancellable *c) { return lookup(service, name, c); });
  }
  wuk::Result<wuk::Ok, std::string> set(const std::string &name, const std::string &secret) override {
    return secret_with_deadline<wuk::Ok>(
        [service = service_, name, secret](GCancellable *c) { return store(service, name, secret, c); });
  }
  wuk::Result<wuk::Ok, std::string> remove(const std::string &name) override {
    return secret_with_deadline<wuk::Ok>([service = service_, name](GCancellable *c) { return clear(service, name, c); });
  }
  wuk::Result<wuk::Ok, std::string> remove_all() override {
    return secret_with_deadline<wuk::Ok>([service = service_](GCancellable *c) { return clear_all(service, c); });
  }

 private:
  static wuk::Result<std::optional<std::string>, std::string> lookup(const std::string &service_,
                                                                     const std::string &name, GCancellable *c) {
    GError *error = nullptr;
    char *secret = secret_password_lookup_sync(secret_schema(), c, &error, "service", service_.c_str(),
                                               "name", name.c_str(), nullptr);
    // A null secret has two meanings, so the error is looked at first: with one the lookup failed,
    // without one there is no such secret.
    if (error) return wuk::err(secret_error_text(error));
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(secret);
    // This also wipes libsecret's buffer, which a plain free would not.
    secret_password_free(secret);
    return out;
  }

  static wuk::Result<wuk::Ok, std::string> store(const std::string &service_, const std::string &name,
                                                  const std::string &secret, GCancellable *c) {
    GError *error = nullptr;
    const std::string label = app_name() + " " + name;
    // Service and name are the attributes that identify an item, so storing the same pair again
    // updates the earlier one. The label is just what keyring programs display.
    if (!secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                    c, &error, "service", service_.c_str(), "name", name.c_str(), nullptr)) {
      return wuk::err(secret_error_text(error));
    }
    return wuk::ok;
  }

  static wuk::Result<wuk::Ok, std::string> clear(const std::string &service_, const std::string &name,
                                                  GCancellable *c) {
    GError *error = nullptr;
    // The returned boolean tells whether something was removed and is left unused: removing an
    // absent secret succeeds, and only an error counts as failure.
    secret_password_clear_sync(secret_schema(), c, &error, "service", service_.c_str(), "name",
                               name.c_str(), nullptr);
    if (error) return wuk::err(secret_error_text(error));
    return wuk::ok;
  }

  static wuk::Result<wuk::Ok, std::string> clear_all(const std::string &service_, GCancellable *c) {
    GError *error = nullptr;
    // With no name attribute given, the match covers this service's items whatever they are
    // called.
    secret_password_clear_sync(secret_schema(), c, &error, "service", service_.c_str(), nullptr);
    if (error) return wuk::err(secret_error_text(error));
    return wuk::ok;
  }

  std::string service_;
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store(std::string service) {
  return std::make_unique<LibsecretStore>(std::move(service));
}

wuk::Result<std::optional<std::string>, std::string> MemorySecretStore::get(const std::string &name) {
  if (refuse) return wuk::err(std::string("secret service: not available"));
  auto it = secrets_.find(name);
  // As with the keyring, an unknown name is a success without a value; an error is kept for a
  // refusing store.
  if (it == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

wuk::Result<wuk::Ok, std::string> MemorySecretStore::set(const std::string &name, const std::string &secret) {
  if (refuse) return wuk::err(std::string("secret service: not available"));
  secrets_[name] = secret;
  return wuk::ok;
}

wuk::Result<wuk::Ok, std::string> MemorySecretStore::remove(const std::string &name) {
  if (refuse) return wuk::err(std::string("secret service: not available"));
  // Erasing a name that is not there does nothing and still reports success, as LibsecretStore
  // does.
  secrets_.erase(name);
  return wuk::ok;
}

wuk::Result<wuk::Ok, std::string> MemorySecretStore::remove_all() {
  if (refuse) return wuk::err(std::string("secret service: not available"));
  secrets_.clear();
  return wuk::ok;
}

}  // namespace zul::viewer
