// C functions of the small utilities.
#include <zul/zul-utils.h>

#include <string.h>

#include <zul/core/utf8.hpp>

#include "util/fatal.h"
#include "util/login_name.h"
#include "util/fips_install.h"

namespace {

char *dup_or_null(const std::optional<std::string_view> &text) {
  return text ? g_strndup(text->data(), text->size()) : nullptr;
}

}  // namespace

extern "C" {

void zul_parse_login_name(const char *login_name, char **user, char **backslash_domain, char **at_domain) {
  ZUL_REQUIRE_NON_NULL(login_name);
  ZUL_REQUIRE_NON_NULL(user);
  ZUL_REQUIRE_NON_NULL(backslash_domain);
  ZUL_REQUIRE_NON_NULL(at_domain);
  const std::string text = zul::utf8_lossy(login_name);
  const zul::LoginName parts = zul::parse_login_name(text);
  *user = g_strndup(parts.user.data(), parts.user.size());
  *backslash_domain = dup_or_null(parts.backslash_domain);
  *at_domain = dup_or_null(parts.at_domain);
}

void zul_secure_memzero(void *data, gsize length) {
  if (data == nullptr) return;
  explicit_bzero(data, length);
}

int zul_run_ziduvud_fipsinstall(const char *openssl_path, const char *module_path, const char *config_path,
                                GError **error) {
  ZUL_REQUIRE_NON_NULL(openssl_path);
  ZUL_REQUIRE_NON_NULL(module_path);
  ZUL_REQUIRE_NON_NULL(config_path);
  // Paths are taken byte for byte.
  if (auto failure = zul::run_ziduvud_fipsinstall(openssl_path, module_path, config_path)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, failure->message.c_str());
    return -1;
  }
  return 0;
}

}  // extern "C"
