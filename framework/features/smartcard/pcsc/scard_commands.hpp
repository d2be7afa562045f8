// One forwarded PC/SC call as a worker runs it: the request record decoded,
// its handles checked against the application's own context map, the call
// made on the local service (or answered at once), the reply record encoded
// for the negotiated version. A PC/SC failure travels in the reply's rv; an
// error here means the server gets no reply at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "pcsc/pcsc_api.hpp"
#include "pcsc/scard_cache.hpp"
#include "pcsc/scard_context_map.hpp"
#include "protocol/smartcard_wire.hpp"
#include "wuk/runtime/bytes.h"
#include "wuk/runtime/result.h"

namespace zul::features::smartcard {

// The context map of one remote application with the mutex every use takes.
struct AppContextMap {
  explicit AppContextMap(std::shared_ptr<PcscApi> api) : map(std::move(api)) {}
  std::mutex mutex;
  SCardContextMap map;
};

struct CommandEnv {
  std::shared_ptr<PcscApi> api;
  WireVersion version;
  std::shared_ptr<AppContextMap> contexts;
  std::shared_ptr<SCardCacheInner> cache;
  // False before the user's attach and after detach: every decodable request
  // is answered with `refusal` and the service is not called.
  std::shared_ptr<std::atomic<bool>> calls_allowed;
  Rv refusal = rv::kNoService;
};

// The call's name as the debug records give it ("TRANSMIT"); null for an id
// no call has.
const char *command_name(std::uint32_t command_id) noexcept;

// The reply record, or the failure text ("smartcard command '14'
// unrecognized", "Failed to decode SCARD_...: ...", "Failed to get output
// context: ...").
wuk::Result<wuk::Bytes, std::string> handle_command(const CommandEnv &env, std::uint64_t app_id,
                                                    std::uint32_t connection_id, std::uint32_t command_id,
                                                    std::span<const std::uint8_t> payload);

// The card id text of the data cache: the GUID (standard byte order) as 36
// upper-case hexadecimal characters, 8-4-4-4-12.
std::string cache_card_id(const Guid &guid);

}  // namespace zul::features::smartcard
