// Prints, from raw CPUID, whether this processor runs the AVX-512 and IFMA
// kernels' tests or which features make them skip (scripts/test shows the
// line before CTest runs).
#include <stdio.h>

#include "cpu_raw.h"

int main() {
  const std::string gcm = quzlc_test::missing_avx512_gcm(), xts = quzlc_test::missing_avx512_xts(),
                    ifma = quzlc_test::missing_ifma();
  if (gcm.empty() && xts.empty() && ifma.empty()) {
    printf("AVX-512 (AES-GCM, XTS) and IFMA kernel tests: run on this processor\n");
    return 0;
  }
  printf("AVX-512 AES-GCM tests: %s; XTS: %s; IFMA: %s\n", gcm.empty() ? "run" : ("skipped, " + gcm).c_str(),
         xts.empty() ? "run" : ("skipped, " + xts).c_str(), ifma.empty() ? "run" : ("skipped, " + ifma).c_str());
  return 0;
}
