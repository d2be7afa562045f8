/* Known-answer self tests. They run only when called: each compares the
 * output of an operation on fixed inputs with a stored value, reports a
 * mismatch on standard error and returns 0; the process goes on. */
#ifndef QUZLC_SELF_TEST_H
#define QUZLC_SELF_TEST_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

/* Every group in turn, stopping at the first failure: 1 when all pass. */
QUZLC_EXPORT int QUZLC_self_test(void);
QUZLC_EXPORT int quzlc_self_test_sha256(void);
QUZLC_EXPORT int quzlc_self_test_hmac_sha256(void);

/* The groups (1 or 0). */
int quzlc_self_test_fast(void);
int quzlc_self_test_sha512(void);
int quzlc_self_test_sha3_256(void);
int quzlc_self_test_hkdf_sha256(void);
int quzlc_self_test_rsa(void);
int quzlc_self_test_ecc(void);
int quzlc_self_test_ffdh(void);
int quzlc_self_test_ml_kem(void);
int quzlc_self_test_ml_dsa(void);
int quzlc_self_test_eddsa(void);
int quzlc_self_test_hasheddsa(void);

QUZLC_END_DECLS

#endif /* QUZLC_SELF_TEST_H */
