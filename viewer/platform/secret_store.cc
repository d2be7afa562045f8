#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include "app/constants.hpp"

namespace zul::viewer {
namespace {

const SecretSchema *secret_schema() {
  static const std::string name = bundle_id() + ".secret";
  static const SecretSchema schema = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string secret_error_text(GError *error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return "secret service: " + text;
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

  wuk::Result<std::optional<std::string>, std::string> get(const std::string &name) override {
    GError *error = nullptr;
    char *secret = secret_password_lookup_sync(secret_schema(), nullptr, &error, "service", service_.c_str(),
                                               "name", name.c_str(), nullptr);
    if (error) return wuk::err(secret_error_text(error));
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(secret);
    secret_password_free(secret);
    return out;
  }

  wuk::Result<wuk::Ok, std::string> set(const std::string &name, const std::string &secret) override {
    GError *error = nullptr;
    const std::string label = app_name() + " " + name;
    if (!secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                    nullptr, &error, "service", service_.c_str(), "name", name.c_str(), nullptr)) {
      return wuk::err(secret_error_text(error));
    }
    return wuk::ok;
  }

  wuk::Result<wuk::Ok, std::string> remove(const std::string &name) override {
    GError *error = nullptr;
    secret_password_clear_sync(secret_schema(), nullptr, &error, "service", service_.c_str(), "name",
                               name.c_str(), nullptr);
    if (error) return wuk::err(secret_error_text(error));
    return wuk::ok;
  }

  wuk::Result<wuk::Ok, std::string> remove_all() override {
    GError *error = nullptr;
    secret_password_clear_sync(secret_schema(), nullptr, &error, "service", service_.c_str(), nullptr);
    if (error) return wuk::err(secret_error_text(error));
    return wuk::ok;
  }

 private:
  std::string service_;
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store(std::string service) {
  return std::make_unique<LibsecretStore>(std::move(service));
}

wuk::Result<std::optional<std::string>, std::string> MemorySecretStore::get(const std::string &name) {
  if (refuse) return wuk::err(std::string("secret service: not available"));
  auto it = secrets_.find(name);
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
  secrets_.erase(name);
  return wuk::ok;
}

wuk::Result<wuk::Ok, std::string> MemorySecretStore::remove_all() {
  if (refuse) return wuk::err(std::string("secret service: not available"));
  secrets_.clear();
  return wuk::ok;
}

}  // namespace zul::viewer
