// The local PC/SC service as smart-card redirection calls it: one virtual
// function per service function, with the wire's 32-bit handles and result
// codes. PcscliteApi (pcsclite_api.cc) forwards to pcsclite; tests replace
// it with a scripted service. The wrappers of pcsc_backend.hpp size the
// buffers and convert arguments on top of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "protocol/smartcard_wire.hpp"

namespace zul::features::smartcard {

using Rv = std::uint32_t;

namespace rv {
inline constexpr Rv kSuccess = 0;
inline constexpr Rv kInternalError = 0x80100001;
inline constexpr Rv kCancelled = 0x80100002;
inline constexpr Rv kInvalidHandle = 0x80100003;
inline constexpr Rv kNoMemory = 0x80100006;
inline constexpr Rv kInsufficientBuffer = 0x80100008;
inline constexpr Rv kSharingViolation = 0x8010000B;
inline constexpr Rv kInvalidValue = 0x80100011;
inline constexpr Rv kNoService = 0x8010001D;
inline constexpr Rv kNoReadersAvailable = 0x8010002E;
// Not in pcsclite's header: the data cache's own answers.
inline constexpr Rv kCacheItemNotFound = 0x80100070;
inline constexpr Rv kCacheItemStale = 0x80100071;
}  // namespace rv

inline constexpr std::uint32_t kScopeUser = 0;
inline constexpr std::uint32_t kScopeSystem = 2;
inline constexpr std::uint32_t kShareShared = 2;
inline constexpr std::uint32_t kProtocolT0 = 1;
inline constexpr std::uint32_t kProtocolT1 = 2;
inline constexpr std::uint32_t kProtocolRaw = 4;
inline constexpr std::uint32_t kLeaveCard = 0;
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// One entry of a status-change call: the name is NUL-terminated and lives
// until the call has returned.
struct RawReaderState {
  const char *reader_name = nullptr;
  std::uint32_t current_state = 0;
  std::uint32_t event_state = 0;
  std::uint32_t atr_len = 0;
  std::uint8_t atr[kMaxAtrSize] = {};
};

class PcscApi {
 public:
  virtual ~PcscApi() = default;
  virtual Rv establish_context(std::uint32_t scope, Handle *context) = 0;
  virtual Rv release_context(Handle context) = 0;
  // `buffer` of *len bytes; *len becomes the multistring's length.
  virtual Rv list_readers(Handle context, std::uint8_t *buffer, std::uint32_t *len) = 0;
  virtual Rv get_status_change(Handle context, std::uint32_t timeout, RawReaderState *states,
                               std::uint32_t count) = 0;
  virtual Rv cancel(Handle context) = 0;
  virtual Rv connect(Handle context, const char *reader, std::uint32_t share_mode, std::uint32_t preferred,
                     Handle *card, std::uint32_t *active_protocol) = 0;
  virtual Rv reconnect(Handle card, std::uint32_t share_mode, std::uint32_t preferred, std::uint32_t initialization,
                       std::uint32_t *active_protocol) = 0;
  virtual Rv disconnect(Handle card, std::uint32_t disposition) = 0;
  virtual Rv begin_transaction(Handle card) = 0;
  virtual Rv end_transaction(Handle card, std::uint32_t disposition) = 0;
  // `atr` of *atr_len bytes; no reader-name buffer.
  virtual Rv status(Handle card, std::uint32_t *state, std::uint32_t *protocol, std::uint8_t *atr,
                    std::uint32_t *atr_len) = 0;
  // Protocol numbers 1, 2 or 4 pick the service's T=0, T=1 or raw record
  // (copies); no receive protocol passes no receive record.
  virtual Rv transmit(Handle card, std::uint32_t send_protocol, const std::uint8_t *send, std::uint32_t send_len,
                      std::optional<std::uint32_t> recv_protocol, std::uint8_t *recv, std::uint32_t *recv_len) = 0;
  // `code` is already in the service's control-code form.
  virtual Rv control(Handle card, std::uint32_t code, const std::uint8_t *send, std::uint32_t send_len,
                     std::uint8_t *recv, std::uint32_t recv_size, std::uint32_t *returned) = 0;
  virtual Rv get_attrib(Handle card, std::uint32_t id, std::uint8_t *buffer, std::uint32_t *len) = 0;
  virtual Rv set_attrib(Handle card, std::uint32_t id, const std::uint8_t *data, std::uint32_t len) = 0;
};

// The pcsclite service of this process (pcscd through libpcsclite).
std::shared_ptr<PcscApi> pcsclite_api();

}  // namespace zul::features::smartcard
