// Fuzz target of the object identifier readers: d2i_ASN1_OBJECT and
// c2i_ASN1_OBJECT on the input as DER and as contents, OBJ_txt2obj and
// OBJ_txt2nid on it as text. What is accepted must print and read back as
// the same identifier: DER re-encodes to the bytes consumed, the dotted text
// parses to the same contents. A sanitizer report or an abort is a finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>

namespace {

void check_round_trip(const ASN1_OBJECT *obj) {
  char small[16];
  const int len = OBJ_obj2txt(small, sizeof(small), obj, 1);
  if (len < 0) return;  // contents that have no dotted form (arc too large)
  std::string text((size_t)len + 1, '\0');
  if (OBJ_obj2txt(text.data(), len + 1, obj, 1) != len) abort();
  text.resize((size_t)len);
  if (strncmp(small, text.c_str(), sizeof(small) - 1) != 0) abort();
  ASN1_OBJECT *back = OBJ_txt2obj(text.c_str(), 1);
  if (back == nullptr || OBJ_cmp(back, obj) != 0) abort();
  ASN1_OBJECT_free(back);
  char name[64];
  (void)OBJ_obj2txt(name, sizeof(name), obj, 0);
  (void)OBJ_obj2nid(obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *p = data;
  ASN1_OBJECT *obj = d2i_ASN1_OBJECT(nullptr, &p, (long)size);
  if (obj != nullptr) {
    const size_t used = (size_t)(p - data);
    uint8_t *der = nullptr;
    const int der_len = i2d_ASN1_OBJECT(obj, &der);
    if (der_len < 0 || (size_t)der_len != used || memcmp(der, data, used) != 0) abort();
    ZIDUVUD_free(der);
    check_round_trip(obj);
    ASN1_OBJECT_free(obj);
  }
  p = data;
  obj = c2i_ASN1_OBJECT(nullptr, &p, (long)size);
  if (obj != nullptr) {
    if (p != data + size) abort();
    check_round_trip(obj);
    ASN1_OBJECT_free(obj);
  }
  CBS cbs;
  CBS_init(&cbs, data, size);
  (void)OBJ_cbs2nid(&cbs);

  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') == std::string::npos) {
    obj = OBJ_txt2obj(text.c_str(), 1);
    if (obj != nullptr) {
      check_round_trip(obj);
      ASN1_OBJECT_free(obj);
    }
    (void)OBJ_txt2nid(text.c_str());
  }
  ERR_clear_error();
  return 0;
}
