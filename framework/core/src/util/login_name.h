// Login names with their domain.
#pragma once

#include <optional>
#include <string_view>

namespace zul {

// "CORP\alice" -> user alice, backslash domain CORP; "alice@CORP" -> user
// alice, at-sign domain CORP; otherwise the whole text is the user.
struct LoginName {
  std::string_view user;
  std::optional<std::string_view> backslash_domain;
  std::optional<std::string_view> at_domain;
};
LoginName parse_login_name(std::string_view login);

}  // namespace zul
