#include "pcsc/pcsc_backend.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "pcsc/reader_icon.hpp"
#include "zul/core/utf8.hpp"

namespace zul::features::smartcard {

std::string rv_to_string(Rv code) { return fmt::format("0x{:08X}", code); }

std::vector<std::string> unpack_multistring(std::span<const std::uint8_t> bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == 0) {
      if (i > start)
        out.push_back(zul::utf8_lossy(std::string_view(reinterpret_cast<const char *>(bytes.data()) + start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

namespace pcsc_backend {

namespace {

std::uint32_t backend_len(std::size_t n) noexcept {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

PcscResult<Handle> establish_context(PcscApi &api, std::uint32_t scope) {
  Handle h = 0;
  Rv r = api.establish_context(scope, &h);
  if (r != rv::kSuccess) return wuk::err(r);
  return h;
}

Rv release_context(PcscApi &api, Handle context) { return api.release_context(context); }

PcscResult<std::vector<std::string>> list_readers(PcscApi &api, Handle context) {
  std::vector<std::uint8_t> buffer(2048, 0);
  std::uint32_t len = 2048;
  Rv r = api.list_readers(context, buffer.data(), &len);
  if (r != rv::kSuccess) return wuk::err(r);
  return unpack_multistring(std::span<const std::uint8_t>(buffer.data(), std::min<std::size_t>(len, 2048)));
}

Rv get_status_change(PcscApi &api, Handle context, std::uint32_t timeout, std::vector<ReaderState> &states) {
  std::vector<std::string> names;
  names.reserve(states.size());
  std::vector<RawReaderState> raw(states.size());
  for (const auto &s : states) {
    if (s.reader_name.find('\0') != std::string::npos || s.atr.size() > kMaxAtrSize) return rv::kInvalidValue;
    names.push_back(s.reader_name);
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    raw[i].reader_name = names[i].c_str();
    raw[i].current_state = states[i].current_state;
    raw[i].event_state = states[i].event_state;
    raw[i].atr_len = backend_len(states[i].atr.size());
    std::copy(states[i].atr.begin(), states[i].atr.end(), raw[i].atr);
  }
  Rv r = api.get_status_change(context, timeout, raw.data(), backend_len(raw.size()));
  for (std::size_t i = 0; i < states.size(); ++i) {
    states[i].current_state = raw[i].current_state;
    states[i].event_state = raw[i].event_state;
    states[i].atr.assign(raw[i].atr, raw[i].atr + std::min<std::size_t>(raw[i].atr_len, kMaxAtrSize));
  }
  return r;
}

Rv cancel(PcscApi &api, Handle context) { return api.cancel(context); }

PcscResult<Connected> connect(PcscApi &api, Handle context, const std::string &reader, std::uint32_t share_mode,
                              std::uint32_t preferred) {
  if (reader.find('\0') != std::string::npos) return wuk::err(rv::kInvalidValue);
  Connected c;
  Rv r = api.connect(context, reader.c_str(), share_mode, preferred, &c.card, &c.active_protocol);
  if (r != rv::kSuccess) return wuk::err(r);
  return c;
}

PcscResult<std::uint32_t> reconnect(PcscApi &api, Handle card, std::uint32_t share_mode, std::uint32_t preferred,
                                    std::uint32_t initialization) {
  std::uint32_t proto = 0;
  Rv r = api.reconnect(card, share_mode, preferred, initialization, &proto);
  if (r != rv::kSuccess) return wuk::err(r);
  return proto;
}

Rv disconnect(PcscApi &api, Handle card, std::uint32_t disposition) { return api.disconnect(card, disposition); }
Rv begin_transaction(PcscApi &api, Handle card) { return api.begin_transaction(card); }
Rv end_transaction(PcscApi &api, Handle card, std::uint32_t disposition) {
  return api.end_transaction(card, disposition);
}

PcscResult<CardStatus> status(PcscApi &api, Handle card) {
  CardStatus s;
  std::uint8_t atr[kMaxBufferSize] = {};
  std::uint32_t len = kMaxBufferSize;
  Rv r = api.status(card, &s.state, &s.protocol, atr, &len);
  if (r != rv::kSuccess) return wuk::err(r);
  s.atr.assign(atr, atr + std::min<std::size_t>(len, kMaxBufferSize));
  return s;
}

std::optional<std::uint32_t> protocol_number(std::uint32_t field) noexcept {
  if (field & kProtocolRaw) return kProtocolRaw;
  if (field & kProtocolT0) return kProtocolT0;
  if (field & kProtocolT1) return kProtocolT1;
  return std::nullopt;
}

PcscResult<std::uint32_t> transmit(PcscApi &api, Handle card, std::uint32_t send_protocol,
                                   std::optional<std::uint32_t> recv_protocol, std::span<const std::uint8_t> send,
                                   std::span<std::uint8_t> recv) {
  auto known = [](std::uint32_t n) { return n == kProtocolT0 || n == kProtocolT1 || n == kProtocolRaw; };
  if (!known(send_protocol) || (recv_protocol && !known(*recv_protocol))) return wuk::err(rv::kInvalidValue);
  std::uint32_t len = backend_len(recv.size());
  Rv r = api.transmit(card, send_protocol, send.empty() ? nullptr : send.data(), backend_len(send.size()),
                      recv_protocol, recv.empty() ? nullptr : recv.data(), &len);
  if (r != rv::kSuccess) return wuk::err(r);
  return std::min<std::uint32_t>(len, backend_len(recv.size()));
}

PcscResult<std::uint32_t> control(PcscApi &api, Handle card, std::uint32_t code, std::span<const std::uint8_t> send,
                                  std::span<std::uint8_t> recv) {
  std::uint32_t returned = 0;
  Rv r = api.control(card, 0x42000000u + code, send.empty() ? nullptr : send.data(), backend_len(send.size()),
                     recv.empty() ? nullptr : recv.data(), backend_len(recv.size()), &returned);
  if (r != rv::kSuccess) return wuk::err(r);
  return std::min<std::uint32_t>(returned, backend_len(recv.size()));
}

PcscResult<std::uint32_t> get_attrib(PcscApi &api, Handle card, std::uint32_t id,
                                     std::optional<std::span<std::uint8_t>> buffer) {
  std::uint32_t len = buffer ? backend_len(buffer->size()) : 0;
  Rv r = api.get_attrib(card, id, buffer && !buffer->empty() ? buffer->data() : nullptr, &len);
  if (r != rv::kSuccess) return wuk::err(r);
  return len;
}

Rv set_attrib(PcscApi &api, Handle card, std::uint32_t id, std::span<const std::uint8_t> data) {
  return api.set_attrib(card, id, data.empty() ? nullptr : data.data(), backend_len(data.size()));
}

PcscResult<ByteVec> get_reader_icon(PcscApi &, Handle, const std::string &) { return builtin_reader_icon(); }

std::pair<Rv, ByteVec> read_attribute(PcscApi &api, Handle card, std::uint32_t id, std::uint32_t requested_len,
                                      WireVersion version) {
  std::size_t cap = version.legacy_attrib() ? kMaxBufferSize : kMaxExtendedBufferSize;
  std::size_t size = 0;
  if (requested_len == kInfinite) {
    auto len = get_attrib(api, card, id, std::nullopt);
    if (len.is_err()) return {len.error(), {}};
    if (len.value() > cap) return {rv::kInternalError, {}};
    size = len.value();
  } else {
    size = std::min<std::size_t>(requested_len, cap);
  }
  ByteVec buffer(size, 0);
  auto got = get_attrib(api, card, id, std::span<std::uint8_t>(buffer));
  if (got.is_err()) return {got.error(), {}};
  buffer.resize(std::min<std::size_t>(got.value(), buffer.size()));
  return {rv::kSuccess, std::move(buffer)};
}

}  // namespace pcsc_backend

Context::ContextInner::~ContextInner() { (void)api->release_context(context); }

PcscResult<Context> Context::establish(std::shared_ptr<PcscApi> api, std::uint32_t scope) {
  auto h = pcsc_backend::establish_context(*api, scope);
  if (h.is_err()) return wuk::err(h.error());
  // Built in place: a moved-from copy would release the context twice.
  return Context(std::shared_ptr<ContextInner>(new ContextInner{std::move(api), h.value()}));
}

PcscResult<std::vector<std::string>> Context::list_readers() const {
  auto r = pcsc_backend::list_readers(*inner_->api, inner_->context);
  if (r.is_err() && r.error() == rv::kNoReadersAvailable) return std::vector<std::string>{};
  return r;
}

Rv Context::get_status_change(std::optional<std::uint32_t> timeout, std::vector<ReaderState> &states) const {
  return pcsc_backend::get_status_change(*inner_->api, inner_->context, timeout.value_or(kInfinite), states);
}

Rv Context::cancel() const { return pcsc_backend::cancel(*inner_->api, inner_->context); }

Card::~Card() {
  if (api_) (void)api_->disconnect(card_, kLeaveCard);
}

PcscResult<std::unique_ptr<Transaction>> Transaction::begin(const Card &card) {
  Rv r = card.api().begin_transaction(card.handle());
  if (r != rv::kSuccess) return wuk::err(r);
  return std::unique_ptr<Transaction>(new Transaction(card));
}

Transaction::~Transaction() { (void)card_.api().end_transaction(card_.handle(), kLeaveCard); }

}  // namespace zul::features::smartcard
