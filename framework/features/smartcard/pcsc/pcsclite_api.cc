// PcscApi on pcsclite. pcsclite's handles are `long`s that hold 32-bit
// values (for example 0x57828ec0): they travel as the low 32 bits and are
// widened back the same way; a handle outside 32 bits is released and the
// call fails with an internal error rather than being cut.
#include <PCSC/reader.h>
#include <PCSC/winscard.h>

#include <limits>
#include <vector>

#include "pcsc/pcsc_api.hpp"

namespace zul::features::smartcard {

namespace {

bool pcsclite_fits(long v) noexcept { return v >= 0 && v <= long(std::numeric_limits<std::uint32_t>::max()); }
Handle pcsclite_in(long v) noexcept { return static_cast<Handle>(static_cast<std::uint32_t>(v)); }
long pcsclite_out(Handle h) noexcept { return static_cast<long>(static_cast<std::uint32_t>(h)); }
Rv pcsclite_rv(LONG r) noexcept { return static_cast<Rv>(static_cast<std::uint32_t>(r)); }

const SCARD_IO_REQUEST *pcsclite_pci(std::uint32_t protocol) noexcept {
  switch (protocol) {
    case kProtocolT0: return &g_rgSCardT0Pci;
    case kProtocolT1: return &g_rgSCardT1Pci;
    case kProtocolRaw: return &g_rgSCardRawPci;
    default: return nullptr;
  }
}

class PcscliteApi final : public PcscApi {
 public:
  Rv establish_context(std::uint32_t scope, Handle *context) override {
    SCARDCONTEXT ctx = 0;
    LONG r = SCardEstablishContext(scope, nullptr, nullptr, &ctx);
    if (r != SCARD_S_SUCCESS) return pcsclite_rv(r);
    if (!pcsclite_fits(ctx)) {
      SCardReleaseContext(ctx);
      return rv::kInternalError;
    }
    *context = pcsclite_in(ctx);
    return rv::kSuccess;
  }
  Rv release_context(Handle context) override { return pcsclite_rv(SCardReleaseContext(pcsclite_out(context))); }
  Rv list_readers(Handle context, std::uint8_t *buffer, std::uint32_t *len) override {
    DWORD n = *len;
    LONG r = SCardListReaders(pcsclite_out(context), nullptr, reinterpret_cast<char *>(buffer), &n);
    *len = static_cast<std::uint32_t>(std::min<DWORD>(n, std::numeric_limits<std::uint32_t>::max()));
    return pcsclite_rv(r);
  }
  Rv get_status_change(Handle context, std::uint32_t timeout, RawReaderState *states, std::uint32_t count) override {
    std::vector<SCARD_READERSTATE> raw(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      raw[i].szReader = states[i].reader_name;
      raw[i].pvUserData = nullptr;
      raw[i].dwCurrentState = states[i].current_state;
      raw[i].dwEventState = states[i].event_state;
      raw[i].cbAtr = states[i].atr_len;
      std::copy(states[i].atr, states[i].atr + kMaxAtrSize, raw[i].rgbAtr);
    }
    LONG r = SCardGetStatusChange(pcsclite_out(context), timeout, count ? raw.data() : nullptr, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      states[i].current_state = static_cast<std::uint32_t>(raw[i].dwCurrentState);
      states[i].event_state = static_cast<std::uint32_t>(raw[i].dwEventState);
      states[i].atr_len = static_cast<std::uint32_t>(std::min<DWORD>(raw[i].cbAtr, kMaxAtrSize));
      std::copy(raw[i].rgbAtr, raw[i].rgbAtr + kMaxAtrSize, states[i].atr);
    }
    return pcsclite_rv(r);
  }
  Rv cancel(Handle context) override { return pcsclite_rv(SCardCancel(pcsclite_out(context))); }
  Rv connect(Handle context, const char *reader, std::uint32_t share_mode, std::uint32_t preferred, Handle *card,
             std::uint32_t *active_protocol) override {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG r = SCardConnect(pcsclite_out(context), reader, share_mode, preferred, &h, &proto);
    if (r != SCARD_S_SUCCESS) return pcsclite_rv(r);
    if (!pcsclite_fits(h)) {
      SCardDisconnect(h, SCARD_LEAVE_CARD);
      return rv::kInternalError;
    }
    *card = pcsclite_in(h);
    *active_protocol = static_cast<std::uint32_t>(proto);
    return rv::kSuccess;
  }
  Rv reconnect(Handle card, std::uint32_t share_mode, std::uint32_t preferred, std::uint32_t initialization,
               std::uint32_t *active_protocol) override {
    DWORD proto = 0;
    LONG r = SCardReconnect(pcsclite_out(card), share_mode, preferred, initialization, &proto);
    *active_protocol = static_cast<std::uint32_t>(proto);
    return pcsclite_rv(r);
  }
  Rv disconnect(Handle card, std::uint32_t disposition) override {
    return pcsclite_rv(SCardDisconnect(pcsclite_out(card), disposition));
  }
  Rv begin_transaction(Handle card) override { return pcsclite_rv(SCardBeginTransaction(pcsclite_out(card))); }
  Rv end_transaction(Handle card, std::uint32_t disposition) override {
    return pcsclite_rv(SCardEndTransaction(pcsclite_out(card), disposition));
  }
  Rv status(Handle card, std::uint32_t *state, std::uint32_t *protocol, std::uint8_t *atr,
            std::uint32_t *atr_len) override {
    DWORD st = 0, proto = 0, n = *atr_len;
    LONG r = SCardStatus(pcsclite_out(card), nullptr, nullptr, &st, &proto, atr, &n);
    // pcsclite puts the reader's event counter in the upper 16 bits of the
    // state (seen: 0x10034 for a powered, negotiable card after one
    // insertion); the card's state is the lower bits, which is all a
    // remote application's SCardStatus reports.
    *state = static_cast<std::uint32_t>(st) & 0xFFFFu;
    *protocol = static_cast<std::uint32_t>(proto);
    *atr_len = static_cast<std::uint32_t>(std::min<DWORD>(n, *atr_len));
    return pcsclite_rv(r);
  }
  Rv transmit(Handle card, std::uint32_t send_protocol, const std::uint8_t *send, std::uint32_t send_len,
              std::optional<std::uint32_t> recv_protocol, std::uint8_t *recv, std::uint32_t *recv_len) override {
    const SCARD_IO_REQUEST *send_pci = pcsclite_pci(send_protocol);
    if (!send_pci) return rv::kInvalidValue;
    SCARD_IO_REQUEST send_copy = *send_pci, recv_copy{};
    SCARD_IO_REQUEST *recv_pci = nullptr;
    if (recv_protocol) {
      const SCARD_IO_REQUEST *p = pcsclite_pci(*recv_protocol);
      if (!p) return rv::kInvalidValue;
      recv_copy = *p;
      recv_pci = &recv_copy;
    }
    DWORD n = *recv_len;
    LONG r = SCardTransmit(pcsclite_out(card), &send_copy, send, send_len, recv_pci, recv, &n);
    *recv_len = static_cast<std::uint32_t>(std::min<DWORD>(n, *recv_len));
    return pcsclite_rv(r);
  }
  Rv control(Handle card, std::uint32_t code, const std::uint8_t *send, std::uint32_t send_len, std::uint8_t *recv,
             std::uint32_t recv_size, std::uint32_t *returned) override {
    DWORD n = 0;
    LONG r = SCardControl(pcsclite_out(card), code, send, send_len, recv, recv_size, &n);
    *returned = static_cast<std::uint32_t>(std::min<DWORD>(n, recv_size));
    return pcsclite_rv(r);
  }
  Rv get_attrib(Handle card, std::uint32_t id, std::uint8_t *buffer, std::uint32_t *len) override {
    DWORD n = *len;
    LONG r = SCardGetAttrib(pcsclite_out(card), id, buffer, &n);
    *len = static_cast<std::uint32_t>(std::min<DWORD>(n, std::numeric_limits<std::uint32_t>::max()));
    return pcsclite_rv(r);
  }
  Rv set_attrib(Handle card, std::uint32_t id, const std::uint8_t *data, std::uint32_t len) override {
    return pcsclite_rv(SCardSetAttrib(pcsclite_out(card), id, data, len));
  }
};

}  // namespace

std::shared_ptr<PcscApi> pcsclite_api() {
  static const std::shared_ptr<PcscApi> api = std::make_shared<PcscliteApi>();
  return api;
}

}  // namespace zul::features::smartcard
