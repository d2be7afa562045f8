// Configuring the crypto library's FIPS module with its self-install command.
#pragma once

#include <optional>
#include <string>

namespace zul {

// Runs "<openssl> fipsinstall -module <module> -out <config>" after creating
// the configuration's folder; the error's outer text and its cause.
struct FipsError {
  std::string message;
  std::string cause;  // may be empty
};
std::optional<FipsError> run_ziduvud_fipsinstall(const std::string &openssl, const std::string &module,
                                                  const std::string &config);

}  // namespace zul
