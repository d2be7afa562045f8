#include "protocol/smartcard_protocol.h"

#include <cstring>

#include <zul/core/enum_text.hpp>
#include <zul/core/utf8.hpp>

namespace zul::features::smartcard::protocol {
namespace {

// protobuf-c's byte fields point at our owned vectors while an envelope is
// packed; it never writes through them.
ProtobufCBinaryData smartcard_proto_bytes(const std::vector<std::uint8_t> &bytes) {
  return ProtobufCBinaryData{bytes.size(), const_cast<std::uint8_t *>(bytes.data())};
}

std::vector<std::vector<std::uint8_t>> smartcard_proto_list(std::size_t n, const ProtobufCBinaryData *items) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(items[i].data, items[i].data + items[i].len);
  return out;
}

std::vector<std::uint8_t> smartcard_proto_pack(const ProtobufCMessage *envelope) {
  std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(envelope));
  if (!bytes.empty()) protobuf_c_message_pack(envelope, bytes.data());
  return bytes;
}

}  // namespace

std::optional<ServiceStatus> service_status_from_wire(std::int32_t value) noexcept {
  if (value < 0 || value > 3) return std::nullopt;
  return static_cast<ServiceStatus>(value);
}

namespace {

constexpr auto kServiceStatusTexts = zul::enum_texts<ServiceStatus>({
    {ServiceStatus::NotAvailable, "NotAvailable"},
    {ServiceStatus::Available, "Available"},
    {ServiceStatus::Active, "Active"},
    {ServiceStatus::Busy, "Busy"},
});
static_assert(kServiceStatusTexts.covers(ServiceStatus::NotAvailable, ServiceStatus::Busy));

// By the envelope's alternative.
constexpr auto kClientMessageTexts = zul::enum_texts<std::size_t>({
    {0, "Attach"},
    {1, "Release"},
    {2, "PcscResponse"},
    {3, "AtrCacheUpdate"},
});
static_assert(kClientMessageTexts.size() == std::variant_size_v<ClientMessage>);

}  // namespace

const char *service_status_name(ServiceStatus status) noexcept {
  return kServiceStatusTexts.c_str(status, "NotAvailable");
}

bool version_at_least(std::uint32_t major, std::uint32_t minor, std::uint32_t want_major,
                      std::uint32_t want_minor) noexcept {
  return major != want_major ? major > want_major : minor >= want_minor;
}

std::uint64_t application_id(std::uint32_t major, std::uint32_t minor, std::uint32_t source_id,
                             std::uint64_t process_id) noexcept {
  return version_at_least(major, minor, 1, 2) ? process_id : static_cast<std::uint64_t>(source_id);
}

void with_envelope(const ClientMessage &message, const std::function<void(const ProtobufCMessage *)> &use) {
  ClientMessageC envelope = ZUL__SMARTCARD__CLIENT_MESSAGE__INIT;
  std::visit(
      [&](const auto &m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Attach>) {
          Zul__Smartcard__Attach attach = ZUL__SMARTCARD__ATTACH__INIT;
          envelope.msg_case = ZUL__SMARTCARD__CLIENT_MESSAGE__MSG_ATTACH;
          envelope.attach = &attach;
          use(&envelope.base);
        } else if constexpr (std::is_same_v<T, Release>) {
          Zul__Smartcard__Release release = ZUL__SMARTCARD__RELEASE__INIT;
          envelope.msg_case = ZUL__SMARTCARD__CLIENT_MESSAGE__MSG_RELEASE;
          envelope.release = &release;
          use(&envelope.base);
        } else if constexpr (std::is_same_v<T, PcscResponse>) {
          Zul__Smartcard__PcscResponse r = ZUL__SMARTCARD__PCSC_RESPONSE__INIT;
          r.destination_id = m.destination_id;
          r.command_id = m.command_id;
          r.process_id = m.process_id;
          envelope.msg_case = ZUL__SMARTCARD__CLIENT_MESSAGE__MSG_PCSC_RESPONSE;
          envelope.pcsc_response = &r;
          use(&envelope.base);
        } else {
          std::vector<ProtobufCBinaryData> piv, idmp;
          for (const auto &atr : m.piv) piv.push_back(smartcard_proto_bytes(atr));
          for (const auto &atr : m.idmp) idmp.push_back(smartcard_proto_bytes(atr));
          Zul__Smartcard__AtrCacheUpdate u = ZUL__SMARTCARD__ATR_CACHE_UPDATE__INIT;
          u.n_piv = piv.size();
          u.piv = piv.data();
          u.n_idmp = idmp.size();
          u.idmp = idmp.data();
          envelope.msg_case = ZUL__SMARTCARD__CLIENT_MESSAGE__MSG_ATR_CACHE_UPDATE;
          envelope.atr_cache_update = &u;
          use(&envelope.base);
        }
      },
      message);
}

std::vector<std::uint8_t> encode(const ClientMessage &message) {
  std::vector<std::uint8_t> bytes;
  with_envelope(message, [&](const ProtobufCMessage *envelope) { bytes = smartcard_proto_pack(envelope); });
  return bytes;
}

const char *message_name(const ClientMessage &message) noexcept {
  return kClientMessageTexts.c_str(message.index(), "AtrCacheUpdate");
}

std::optional<ClientMessage> client_message_from(const ClientMessageC &envelope) {
  switch (envelope.msg_case) {
    case ZUL__SMARTCARD__CLIENT_MESSAGE__MSG_ATTACH: return ClientMessage{Attach{}};
    case ZUL__SMARTCARD__CLIENT_MESSAGE__MSG_RELEASE: return ClientMessage{Release{}};
    case ZUL__SMARTCARD__CLIENT_MESSAGE__MSG_PCSC_RESPONSE: {
      const auto &r = *envelope.pcsc_response;
      return ClientMessage{PcscResponse{r.destination_id, r.command_id, r.process_id}};
    }
    case ZUL__SMARTCARD__CLIENT_MESSAGE__MSG_ATR_CACHE_UPDATE: {
      const auto &u = *envelope.atr_cache_update;
      return ClientMessage{AtrCacheUpdate{smartcard_proto_list(u.n_piv, u.piv), smartcard_proto_list(u.n_idmp, u.idmp)}};
    }
    default: return std::nullopt;
  }
}

void with_envelope(const ServerMessage &message, const std::function<void(const ProtobufCMessage *)> &use) {
  ServerMessageC envelope = ZUL__SMARTCARD__SERVER_MESSAGE__INIT;
  std::visit(
      [&](const auto &m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, HandshakeStart>) {
          Zul__Smartcard__HandshakeStart h = ZUL__SMARTCARD__HANDSHAKE_START__INIT;
          h.negotiation_id = m.negotiation_id;
          envelope.msg_case = ZUL__SMARTCARD__SERVER_MESSAGE__MSG_HANDSHAKE_START;
          envelope.handshake_start = &h;
          use(&envelope.base);
        } else if constexpr (std::is_same_v<T, StatusUpdate>) {
          Zul__Smartcard__StatusUpdate s = ZUL__SMARTCARD__STATUS_UPDATE__INIT;
          // Any number travels, also one outside the enumeration: copied as
          // the int it is stored as, never converted to the enum type.
          std::memcpy(&s.smartcard, &m.smartcard, sizeof m.smartcard);
          s.enable_cache = m.enable_cache;
          envelope.msg_case = ZUL__SMARTCARD__SERVER_MESSAGE__MSG_STATUS_UPDATE;
          envelope.status_update = &s;
          use(&envelope.base);
        } else if constexpr (std::is_same_v<T, PcscRequest>) {
          Zul__Smartcard__PcscRequest r = ZUL__SMARTCARD__PCSC_REQUEST__INIT;
          r.source_id = m.source_id;
          r.command_id = m.command_id;
          r.process_id = m.process_id;
          envelope.msg_case = ZUL__SMARTCARD__SERVER_MESSAGE__MSG_PCSC_REQUEST;
          envelope.pcsc_request = &r;
          use(&envelope.base);
        } else if constexpr (std::is_same_v<T, PcscAppDisconnected>) {
          Zul__Smartcard__PcscAppDisconnected d = ZUL__SMARTCARD__PCSC_APP_DISCONNECTED__INIT;
          d.source_id = m.source_id;
          d.process_id = m.process_id;
          envelope.msg_case = ZUL__SMARTCARD__SERVER_MESSAGE__MSG_PCSC_APP_DISCONNECTED;
          envelope.pcsc_app_disconnected = &d;
          use(&envelope.base);
        } else {
          use(&envelope.base);
        }
      },
      message);
}

std::vector<std::uint8_t> encode(const ServerMessage &message) {
  std::vector<std::uint8_t> bytes;
  with_envelope(message, [&](const ProtobufCMessage *envelope) { bytes = smartcard_proto_pack(envelope); });
  return bytes;
}

ServerMessage server_message_from(const ServerMessageC &envelope) {
  switch (envelope.msg_case) {
    case ZUL__SMARTCARD__SERVER_MESSAGE__MSG_HANDSHAKE_START:
      return HandshakeStart{envelope.handshake_start->negotiation_id};
    case ZUL__SMARTCARD__SERVER_MESSAGE__MSG_STATUS_UPDATE: {
      std::int32_t status = 0;
      static_assert(sizeof envelope.status_update->smartcard == sizeof status);
      std::memcpy(&status, &envelope.status_update->smartcard, sizeof status);
      return StatusUpdate{status, envelope.status_update->enable_cache != 0};
    }
    case ZUL__SMARTCARD__SERVER_MESSAGE__MSG_PCSC_REQUEST: {
      const auto &r = *envelope.pcsc_request;
      return PcscRequest{r.source_id, r.command_id, r.process_id};
    }
    case ZUL__SMARTCARD__SERVER_MESSAGE__MSG_PCSC_APP_DISCONNECTED:
      return PcscAppDisconnected{envelope.pcsc_app_disconnected->source_id,
                                 envelope.pcsc_app_disconnected->process_id};
    default: return NoMember{};
  }
}

}  // namespace zul::features::smartcard::protocol
