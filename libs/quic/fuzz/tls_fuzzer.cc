// Feeds arbitrary CRYPTO data to a TLS session, level by level. Byte 0
// chooses a server session (even) or a client session that has written its
// ClientHello (odd); then records of [level][length, 2 bytes][bytes]. After
// each record the session is polled as the connection would. Memory budget:
// what the driver holds stays within the input's size plus the session's own
// flight (its handshake messages and their events), whatever the records say.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <vector>

#include "quic/tls.h"
#include "../tests/tls_support.h"
#include "alloc_budget.h"

using namespace quic;
using namespace quic::tls;

namespace {

struct Endpoints {
  Client client;
  Server server;
  Endpoints()
      : client(std::move(ClientBuilder().with_certificate(test::bytes_of(test::TestIdentity::get().cert_pem)).value()).build().value()),
        server(std::move(ServerBuilder()
                             .with_certificate(test::bytes_of(test::TestIdentity::get().cert_pem),
                                               test::bytes_of(test::TestIdentity::get().key_pem))
                             .value())
                   .build()
                   .value()) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Endpoints endpoints;
  if (size < 1) return 0;
  static const uint8_t params[] = {0x01, 0x04, 0x80, 0x00, 0x75, 0x30};
  auto made = data[0] & 1 ? Session::new_client_session(endpoints.client, params, "localhost")
                          : Session::new_server_session(endpoints.server, params);
  if (!made) return 0;
  Session &s = *made.value();
  test::QueueContext cx;
  // The records, split before the budget opens.
  std::vector<std::pair<HandshakePhase, std::vector<uint8_t>>> records;
  for (size_t at = 1; at + 3 <= size;) {
    auto level = static_cast<HandshakePhase>(data[at] % 3);
    size_t n = size_t{data[at + 1]} << 8 | data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    records.emplace_back(level, std::vector<uint8_t>(data + at, data + at + n));
    at += n;
  }
  for (auto level : {HandshakePhase::Initial, HandshakePhase::Handshake, HandshakePhase::Application})
    (void)cx.in[level];
  // The session's flight (a certificate of a few hundred bytes) and its
  // bookkeeping.
  constexpr size_t kFlight = 16384;
  quic::fuzz::AllocBudget budget;
  for (auto &[level, bytes] : records) {
    {
      // The harness's queues (records of a level the session does not read
      // yet stay there) are not the driver's memory.
      quic::fuzz::AllocBudget::Pause harness;
      cx.in[level].push_back(std::move(bytes));
    }
    cx.out.clear();  // what the session answers goes nowhere
    auto r = s.poll(cx);
    if (!r) {
      uint64_t code = r.error().code.value.value();
      if (code < 0x100 || code > 0x1ff) {
        if (code != 0x16d) std::abort();  // only TLS alerts and missing parameters
      }
      break;
    }
    if (r.value() == Poll::Ready) break;
  }
  budget.check(size + kFlight, "TLS driver");
  (void)s.debug();
  return 0;
}
