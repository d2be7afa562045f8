// The only translation unit of these tests that includes OpenSSL's headers.
#include "openssl_oracle.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

namespace openssl_oracle {

// Wraps OpenSSL's ASN1_OBJECT so that callers exchange plain strings and byte vectors. One
// function parses dotted text and copies the contents octets out before freeing the object that
// owns them; the other rebuilds a DER element around such octets, decodes it and prints its
// numbers.
bool oid_contents_from_text(const std::string &text, std::vector<uint8_t> *out) {
  ASN1_OBJECT *obj = OBJ_txt2obj(text.c_str(), /*no_name=*/1);
  if (obj == nullptr) return false;
  const unsigned char *data = OBJ_get0_data(obj);
  out->assign(data, data + OBJ_length(obj));
  ASN1_OBJECT_free(obj);
  return true;
}

bool oid_text_from_contents(const std::vector<uint8_t> &contents, std::string *out) {
  std::vector<uint8_t> der = {0x06, static_cast<uint8_t>(contents.size())};
  // The header above has one length byte, and the short form ends at 127.
  if (contents.size() > 127) return false;
  der.insert(der.end(), contents.begin(), contents.end());
  const unsigned char *p = der.data();
  ASN1_OBJECT *obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
  if (obj == nullptr) return false;
  char buf[512];
  const int n = OBJ_obj2txt(buf, sizeof(buf), obj, /*no_name=*/1);
  ASN1_OBJECT_free(obj);
  // OBJ_obj2txt returns the full text length even when the buffer was too small, so n of 512 or
  // more means truncated text.
  if (n <= 0 || n >= static_cast<int>(sizeof(buf))) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace openssl_oracle
