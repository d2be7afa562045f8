#include "protocol/usb_protocol.h"

#include <zul/core/enum_text.hpp>
#include <zul/core/utf8.hpp>

namespace zul::features::usb::protocol {
namespace {

std::vector<std::uint8_t> usb_proto_pack(const ProtobufCMessage *envelope) {
  std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(envelope));
  if (!bytes.empty()) protobuf_c_message_pack(envelope, bytes.data());
  return bytes;
}

// protobuf-c's string fields are not const; it never writes through them
// while packing.
char *usb_proto_text(const std::string &s) { return const_cast<char *>(s.c_str()); }

std::string usb_proto_string(const char *s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

AddVirtualDeviceRequest add_request_for(std::int32_t id, const UsbDeviceInfo &info) {
  return AddVirtualDeviceRequest{id, info.name, info.vendor_id, info.product_id, info.base_class, info.sub_class,
                                 info.protocol};
}

void with_envelope(const ClientMessage &message, const std::function<void(const ProtobufCMessage *)> &use) {
  ClientMessageC envelope = ZUL__USB__CLIENT_MESSAGE__INIT;
  Zul__Usb__DataPacket data = ZUL__USB__DATA_PACKET__INIT;
  Zul__Usb__AddVirtualDeviceRequest add = ZUL__USB__ADD_VIRTUAL_DEVICE_REQUEST__INIT;
  Zul__Usb__RemoveVirtualDevice remove = ZUL__USB__REMOVE_VIRTUAL_DEVICE__INIT;
  if (const auto *d = std::get_if<DataPacket>(&message)) {
    data.id = d->id;
    envelope.msg_case = ZUL__USB__CLIENT_MESSAGE__MSG_DATA_PACKET;
    envelope.data_packet = &data;
  } else if (const auto *a = std::get_if<AddVirtualDeviceRequest>(&message)) {
    add.id = a->id;
    add.device_name = usb_proto_text(a->device_name);
    add.vendor_id = a->vendor_id;
    add.product_id = a->product_id;
    add.base_class = a->base_class;
    add.sub_class = a->sub_class;
    add.protocol = a->protocol;
    envelope.msg_case = ZUL__USB__CLIENT_MESSAGE__MSG_ADD_VIRTUAL_DEVICE_REQUEST;
    envelope.add_virtual_device_request = &add;
  } else {
    remove.id = std::get<RemoveVirtualDevice>(message).id;
    envelope.msg_case = ZUL__USB__CLIENT_MESSAGE__MSG_REMOVE_VIRTUAL_DEVICE;
    envelope.remove_virtual_device = &remove;
  }
  use(&envelope.base);
}

std::vector<std::uint8_t> encode(const ClientMessage &message) {
  std::vector<std::uint8_t> out;
  with_envelope(message, [&](const ProtobufCMessage *envelope) { out = usb_proto_pack(envelope); });
  return out;
}

const char *message_name(const ClientMessage &message) noexcept {
  // By the alternative's index in ClientMessage.
  static constexpr auto kClientMessageTexts = zul::enum_texts<std::size_t>({
      {0, "DataPacket"},
      {1, "AddVirtualDeviceRequest"},
      {2, "RemoveVirtualDevice"},
  });
  static_assert(kClientMessageTexts.size() == std::variant_size_v<ClientMessage>);
  return kClientMessageTexts.c_str(message.index(), "RemoveVirtualDevice");
}

std::optional<ClientMessage> client_message_from(const ClientMessageC &envelope) {
  switch (envelope.msg_case) {
    case ZUL__USB__CLIENT_MESSAGE__MSG_DATA_PACKET: return DataPacket{envelope.data_packet->id};
    case ZUL__USB__CLIENT_MESSAGE__MSG_ADD_VIRTUAL_DEVICE_REQUEST: {
      const auto *a = envelope.add_virtual_device_request;
      return AddVirtualDeviceRequest{a->id,         usb_proto_string(a->device_name), a->vendor_id, a->product_id,
                                     a->base_class, a->sub_class,                     a->protocol};
    }
    case ZUL__USB__CLIENT_MESSAGE__MSG_REMOVE_VIRTUAL_DEVICE: return RemoveVirtualDevice{envelope.remove_virtual_device->id};
    default: return std::nullopt;
  }
}

std::vector<std::uint8_t> encode_server(const ServerMessage &message) {
  ServerMessageC envelope = ZUL__USB__SERVER_MESSAGE__INIT;
  Zul__Usb__HandshakeStart handshake = ZUL__USB__HANDSHAKE_START__INIT;
  Zul__Usb__Allowlist allowlist = ZUL__USB__ALLOWLIST__INIT;
  std::vector<Zul__Usb__DeviceInfo> infos;
  std::vector<Zul__Usb__DeviceInfo *> info_ptrs;
  Zul__Usb__DataPacket data = ZUL__USB__DATA_PACKET__INIT;
  Zul__Usb__AddVirtualDeviceResponse added = ZUL__USB__ADD_VIRTUAL_DEVICE_RESPONSE__INIT;
  Zul__Usb__RemoveVirtualDeviceResponse removed = ZUL__USB__REMOVE_VIRTUAL_DEVICE_RESPONSE__INIT;
  std::visit(
      [&](const auto &m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, HandshakeStart>) {
          handshake.negotiation_id = m.negotiation_id;
          envelope.msg_case = ZUL__USB__SERVER_MESSAGE__MSG_HANDSHAKE_START;
          envelope.handshake_start = &handshake;
        } else if constexpr (std::is_same_v<T, Allowlist>) {
          infos.reserve(m.entries.size());
          for (const UsbDeviceInfo &e : m.entries) {
            Zul__Usb__DeviceInfo d = ZUL__USB__DEVICE_INFO__INIT;
            d.name = usb_proto_text(e.name);
            d.base_class = static_cast<std::int32_t>(e.base_class);
            d.sub_class = static_cast<std::int32_t>(e.sub_class);
            d.protocol = static_cast<std::int32_t>(e.protocol);
            d.vendor_id = static_cast<std::int32_t>(e.vendor_id);
            d.product_id = static_cast<std::int32_t>(e.product_id);
            d.supports_automatic_share = e.supports_automatic_share ? 1 : 0;
            d.skip_reset = e.skip_reset ? 1 : 0;
            infos.push_back(d);
          }
          for (auto &d : infos) info_ptrs.push_back(&d);
          allowlist.n_device_info = info_ptrs.size();
          allowlist.device_info = info_ptrs.data();
          envelope.msg_case = ZUL__USB__SERVER_MESSAGE__MSG_ALLOWLIST;
          envelope.allowlist = &allowlist;
        } else if constexpr (std::is_same_v<T, DataPacket>) {
          data.id = m.id;
          envelope.msg_case = ZUL__USB__SERVER_MESSAGE__MSG_DATA_PACKET;
          envelope.data_packet = &data;
        } else if constexpr (std::is_same_v<T, AddVirtualDeviceResponse>) {
          added.id = m.id;
          added.result = m.result;
          added.error = usb_proto_text(m.error);
          envelope.msg_case = ZUL__USB__SERVER_MESSAGE__MSG_ADD_VIRTUAL_DEVICE_RESPONSE;
          envelope.add_virtual_device_response = &added;
        } else if constexpr (std::is_same_v<T, RemoveVirtualDeviceResponse>) {
          removed.id = m.id;
          removed.result = m.result;
          removed.error = usb_proto_text(m.error);
          envelope.msg_case = ZUL__USB__SERVER_MESSAGE__MSG_REMOVE_VIRTUAL_DEVICE_RESPONSE;
          envelope.remove_virtual_device_response = &removed;
        }
      },
      message);
  return usb_proto_pack(&envelope.base);
}

ServerMessage server_message_from(const ServerMessageC &envelope) {
  switch (envelope.msg_case) {
    case ZUL__USB__SERVER_MESSAGE__MSG_HANDSHAKE_START: return HandshakeStart{envelope.handshake_start->negotiation_id};
    case ZUL__USB__SERVER_MESSAGE__MSG_ALLOWLIST: {
      Allowlist out;
      const Zul__Usb__Allowlist *a = envelope.allowlist;
      out.entries.reserve(a->n_device_info);
      for (std::size_t i = 0; i < a->n_device_info; ++i) {
        const Zul__Usb__DeviceInfo *d = a->device_info[i];
        out.entries.push_back(UsbDeviceInfo{usb_proto_string(d->name), static_cast<std::uint32_t>(d->base_class),
                                            static_cast<std::uint32_t>(d->sub_class),
                                            static_cast<std::uint32_t>(d->protocol),
                                            static_cast<std::uint32_t>(d->vendor_id),
                                            static_cast<std::uint32_t>(d->product_id),
                                            d->supports_automatic_share != 0, d->skip_reset != 0});
      }
      return out;
    }
    case ZUL__USB__SERVER_MESSAGE__MSG_DATA_PACKET: return DataPacket{envelope.data_packet->id};
    case ZUL__USB__SERVER_MESSAGE__MSG_ADD_VIRTUAL_DEVICE_RESPONSE: {
      const auto *r = envelope.add_virtual_device_response;
      return AddVirtualDeviceResponse{r->id, r->result, usb_proto_string(r->error)};
    }
    case ZUL__USB__SERVER_MESSAGE__MSG_REMOVE_VIRTUAL_DEVICE_RESPONSE: {
      const auto *r = envelope.remove_virtual_device_response;
      return RemoveVirtualDeviceResponse{r->id, r->result, usb_proto_string(r->error)};
    }
    default: return NoMember{};
  }
}

}  // namespace zul::features::usb::protocol
