// Secrets of the application (the proxy password) kept by the desktop's
// secret service, never in a file of ours nor in a log. Without a secret
// service every operation is refused with an error, and nothing falls back to
// clear text.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "wuk/runtime/result.h"

namespace zul::viewer {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // None when no secret of that name is kept.
  virtual wuk::Result<std::optional<std::string>, std::string> get(const std::string &name) = 0;
  virtual wuk::Result<wuk::Ok, std::string> set(const std::string &name, const std::string &secret) = 0;
  virtual wuk::Result<wuk::Ok, std::string> remove(const std::string &name) = 0;
  // Removes every secret of this store's service.
  virtual wuk::Result<wuk::Ok, std::string> remove_all() = 0;
};

// Through libsecret: items of the schema "<bundle id>.secret" with the
// attribute "name"; `service` is kept as a second attribute so the
// diagnostics credentials can have their own ("<bundle id>.diagnostics").
std::unique_ptr<SecretStore> make_libsecret_store(std::string service);
// Says once in the log that the keyring was given up for this run (its calls
// wait at most a few seconds); nothing when it answered, or before there is
// a log to say it in (the program calls it again once the log is set up).
void report_secret_store_wait();

// In memory, for tests and for a process told to keep nothing.
class MemorySecretStore final : public SecretStore {
 public:
  wuk::Result<std::optional<std::string>, std::string> get(const std::string &name) override;
  wuk::Result<wuk::Ok, std::string> set(const std::string &name, const std::string &secret) override;
  wuk::Result<wuk::Ok, std::string> remove(const std::string &name) override;
  wuk::Result<wuk::Ok, std::string> remove_all() override;
  std::size_t size() const { return secrets_.size(); }
  // Makes every operation fail, as a store without a service does.
  bool refuse = false;

 private:
  std::map<std::string, std::string> secrets_;
};

}  // namespace zul::viewer
