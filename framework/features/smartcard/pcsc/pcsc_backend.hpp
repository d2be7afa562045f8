// The access layer over PcscApi: owned handles that release what they hold
// when dropped, wrappers that size buffers and convert arguments, and the
// text form of result codes. Results of the service are returned unchanged;
// the layer logs nothing and keeps no state.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pcsc/pcsc_api.hpp"
#include "protocol/smartcard_wire.hpp"
#include "wuk/runtime/result.h"

namespace zul::features::smartcard {

// "0x" and eight upper-case hexadecimal digits.
std::string rv_to_string(Rv code);
// Splits at every NUL, drops empty pieces, invalid UTF-8 as U+FFFD.
std::vector<std::string> unpack_multistring(std::span<const std::uint8_t> bytes);

template <class T>
using PcscResult = wuk::Result<T, Rv>;

namespace pcsc_backend {

struct CardStatus {
  ByteVec atr;
  std::uint32_t state = 0;
  std::uint32_t protocol = 0;
};
struct Connected {
  Handle card = 0;
  std::uint32_t active_protocol = 0;
};

PcscResult<Handle> establish_context(PcscApi &api, std::uint32_t scope);
Rv release_context(PcscApi &api, Handle context);
PcscResult<std::vector<std::string>> list_readers(PcscApi &api, Handle context);
// Copies the service's states back into `states` whatever the result.
Rv get_status_change(PcscApi &api, Handle context, std::uint32_t timeout, std::vector<ReaderState> &states);
Rv cancel(PcscApi &api, Handle context);
PcscResult<Connected> connect(PcscApi &api, Handle context, const std::string &reader, std::uint32_t share_mode,
                              std::uint32_t preferred);
PcscResult<std::uint32_t> reconnect(PcscApi &api, Handle card, std::uint32_t share_mode, std::uint32_t preferred,
                                    std::uint32_t initialization);
Rv disconnect(PcscApi &api, Handle card, std::uint32_t disposition);
Rv begin_transaction(PcscApi &api, Handle card);
Rv end_transaction(PcscApi &api, Handle card, std::uint32_t disposition);
PcscResult<CardStatus> status(PcscApi &api, Handle card);
// The protocol number for a Transmit record's protocol field (raw first,
// then T=0, then T=1), none without a known bit.
std::optional<std::uint32_t> protocol_number(std::uint32_t field) noexcept;
// Received length, capped at the receive buffer's size.
PcscResult<std::uint32_t> transmit(PcscApi &api, Handle card, std::uint32_t send_protocol,
                                   std::optional<std::uint32_t> recv_protocol,
                                   std::span<const std::uint8_t> send, std::span<std::uint8_t> recv);
// `code` as the Control record carries it; the service gets 0x42000000 + code.
PcscResult<std::uint32_t> control(PcscApi &api, Handle card, std::uint32_t code, std::span<const std::uint8_t> send,
                                  std::span<std::uint8_t> recv);
PcscResult<std::uint32_t> get_attrib(PcscApi &api, Handle card, std::uint32_t id,
                                     std::optional<std::span<std::uint8_t>> buffer);
Rv set_attrib(PcscApi &api, Handle card, std::uint32_t id, std::span<const std::uint8_t> data);
// Always the built-in icon: the service is not asked.
PcscResult<ByteVec> get_reader_icon(PcscApi &api, Handle card, const std::string &reader);

// A GetAttrib call of the server: 0xFFFFFFFF asks for the attribute's own
// length; buffers are capped at 264 bytes before 1.2 and 65548 from 1.2.
// Answers the result and the attribute (empty on failure).
std::pair<Rv, ByteVec> read_attribute(PcscApi &api, Handle card, std::uint32_t id, std::uint32_t requested_len,
                                      WireVersion version);

}  // namespace pcsc_backend

// A shared owner of one context: the last clone releases it.
class Context {
 public:
  static PcscResult<Context> establish(std::shared_ptr<PcscApi> api, std::uint32_t scope);
  Handle handle() const noexcept { return inner_->context; }
  PcscApi &api() const noexcept { return *inner_->api; }
  const std::shared_ptr<PcscApi> &api_ptr() const noexcept { return inner_->api; }
  // An empty list for "no readers available".
  PcscResult<std::vector<std::string>> list_readers() const;
  Rv get_status_change(std::optional<std::uint32_t> timeout, std::vector<ReaderState> &states) const;
  Rv cancel() const;

 private:
  struct ContextInner {
    std::shared_ptr<PcscApi> api;
    Handle context;
    ~ContextInner();
  };
  explicit Context(std::shared_ptr<ContextInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ContextInner> inner_;
};

// The owner of one card handle: dropping it disconnects with leave-card.
class Card {
 public:
  Card(std::shared_ptr<PcscApi> api, Handle card) noexcept : api_(std::move(api)), card_(card) {}
  Card(Card &&o) noexcept : api_(std::move(o.api_)), card_(o.card_) {}
  Card &operator=(Card &&) = delete;
  ~Card();
  Handle handle() const noexcept { return card_; }
  PcscApi &api() const noexcept { return *api_; }

 private:
  std::shared_ptr<PcscApi> api_;
  Handle card_;
};

// An open transaction on a card it borrows: dropping it ends the
// transaction with leave-card. Drop it before its card.
class Transaction {
 public:
  static PcscResult<std::unique_ptr<Transaction>> begin(const Card &card);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

 private:
  explicit Transaction(const Card &card) noexcept : card_(card) {}
  const Card &card_;
};

}  // namespace zul::features::smartcard
