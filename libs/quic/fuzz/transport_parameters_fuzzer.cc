// Decodes a parameter block in the client's and the server's form. A block
// that decodes must encode to bytes that decode to the same encoding again.
#include <cstdint>
#include <cstdlib>

#include "quic/transport_parameters.h"

using namespace quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (auto form : {TransportParametersForm::Client, TransportParametersForm::Server}) {
    auto r = TransportParameters::decode_parameters(form, Bytes(data, size));
    if (r.is_err()) continue;
    auto bytes = r.value().encode_to_vec();
    auto again = TransportParameters::decode_parameters(form, bytes);
    if (again.is_err()) std::abort();
    if (again.value().encode_to_vec() != bytes) std::abort();
    (void)r.value().event_view();
  }
  std::vector<uint8_t> out;
  (void)dc::append_dc_versions(Bytes(data, size), out);
  return 0;
}
