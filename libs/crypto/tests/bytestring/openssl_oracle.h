// OpenSSL as an oracle for object identifiers. Its headers clash with ours,
// so it is reached only through these plain functions (openssl_oracle.cc).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace openssl_oracle {

// DER contents octets of the dotted-decimal OID text; false when OpenSSL
// rejects the text.
bool oid_contents_from_text(const std::string &text, std::vector<uint8_t> *out);

// Dotted-decimal text of DER contents octets; false when OpenSSL rejects them.
bool oid_text_from_contents(const std::vector<uint8_t> &contents, std::string *out);

}  // namespace openssl_oracle
