// The only translation unit of these tests that includes OpenSSL's headers.
#include "openssl_oracle.h"

#include <openssl/objects.h>

namespace obj_oracle {

bool lookup_short_name(const std::string &sn, std::string *ln, std::string *oid) {
  const int nid = OBJ_sn2nid(sn.c_str());
  if (nid == NID_undef) return false;
  const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
  *ln = OBJ_nid2ln(nid);
  oid->clear();
  if (OBJ_length(obj) > 0) {
    char buf[256];
    const int n = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
    if (n > 0 && n < (int)sizeof(buf)) oid->assign(buf, (size_t)n);
  }
  return true;
}

}  // namespace obj_oracle
