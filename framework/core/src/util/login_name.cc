#include "util/login_name.h"

namespace zul {

LoginName parse_login_name(std::string_view login) {
  if (const auto slash = login.find('\\'); slash != std::string_view::npos)
    return {login.substr(slash + 1), login.substr(0, slash), std::nullopt};
  if (const auto at = login.find('@'); at != std::string_view::npos)
    return {login.substr(0, at), std::nullopt, login.substr(at + 1)};
  return {login, std::nullopt, std::nullopt};
}

}  // namespace zul
