// OpenSSL's object table as an oracle. Its headers clash with ours, so it is
// reached only through this plain function (openssl_oracle.cc).
#pragma once

#include <string>

namespace obj_oracle {

// Long name and dotted identifier ("" when none) of OpenSSL's object with
// this short name; false when OpenSSL has no such short name.
bool lookup_short_name(const std::string &sn, std::string *ln, std::string *oid);

}  // namespace obj_oracle
