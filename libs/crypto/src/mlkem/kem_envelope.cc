// The share of the key envelope layer that the KEM key object needs before
// that layer exists: the zero-filled key allocation, the descriptor lookup by
// NID and the (identity-only) ASN.1 method record of KEM keys. The envelope
// layer takes these over when it lands.
#include <quzlc/kem.h>
#include <quzlc/mem.h>
#include <quzlc/thread.h>

extern "C" {

// Defined with the descriptors in kem_key.cc.
const KEM *KEM_ml_kem_512(void);
const KEM *KEM_ml_kem_768(void);
const KEM *KEM_ml_kem_1024(void);

extern const KEM_ASN1_METHOD kem_asn1_meth = {EVP_PKEY_KEM, "KEM"};

KEM_KEY *KEM_KEY_new(void) { return static_cast<KEM_KEY *>(ZIDUVUD_zalloc(sizeof(KEM_KEY))); }

const KEM *KEM_find_kem_by_nid(int nid) {
  switch (nid) {
    case NID_MLKEM512: return KEM_ml_kem_512();
    case NID_MLKEM768: return KEM_ml_kem_768();
    case NID_MLKEM1024: return KEM_ml_kem_1024();
    default: return nullptr;
  }
}

}  // extern "C"
