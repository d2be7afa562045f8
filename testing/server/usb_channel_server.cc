// The "usb" channel's server half.
#include <zul/testing/usb_channel_server.hpp>

#include <algorithm>
#include <span>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>

#include "protocol/usb_protocol.h"

namespace usbp = zul::features::usb::protocol;

namespace zul::testing {

// Plays the server end of the usb channel: it records what the client sends and can answer device
// requests by itself. An incoming message is decoded, stored, answered as the options say and then
// reported to on_message. Outgoing messages are encoded by usb_server_write and sent by
// usb_server_write_body, which drops them once ended is set. State is shared with the read
// callbacks, so it outlives the server object while they are held.
struct UsbChannelServer::State : ChannelServerStream {
  Options options;
  std::vector<UsbClientRecord> messages;
  bool ended = false;
};

namespace {

using UsbServerStatePtr = std::shared_ptr<UsbChannelServer::State>;

// A null payload sends none, while an empty vector sends an empty one. g_bytes_new copies both
// buffers, so the caller's vectors may go as soon as this returns.
void usb_server_write_body(const UsbServerStatePtr &state, const UsbBytes &body, const UsbBytes *payload) {
  if (state->ended) return;
  GBytes *p = payload != nullptr ? g_bytes_new(payload->data(), payload->size()) : nullptr;
  WukMessage *out = wuk_message_new(g_bytes_new(body.data(), body.size()), p, WUK_DELIVERY_STRATEGY_RELIABLE);
  wuk_stream_write_async(state->stream, out, state->cancellable,
                         +[](GObject *s, GAsyncResult *r, gpointer) { wuk_stream_write_finish(WUK_STREAM(s), r, nullptr); },
                         nullptr);
}

void usb_server_write(const UsbServerStatePtr &state, const usbp::ServerMessage &message,
                      const UsbBytes *payload = nullptr) {
  usb_server_write_body(state, usbp::encode_server(message), payload);
}

// Fills the record from its own body. If decoding fails only error is set, and if no known message
// is found field keeps its default, so usb_server_answer stays silent.
void usb_server_record(UsbClientRecord &record) {
  auto decoded = usbp::kSchema.decode_client(record.body);
  if (!decoded.is_ok()) {
    record.error = decoded.error();
    return;
  }
  // m points into the message owned by decoded and must not be used after it.
  const auto *m = reinterpret_cast<const usbp::ClientMessageC *>(decoded.value().get());
  const auto v = usbp::client_message_from(*m);
  if (!v) return;
  record.field = static_cast<std::uint32_t>(m->msg_case);
  if (const auto *d = std::get_if<usbp::DataPacket>(&*v)) {
    record.id = d->id;
  } else if (const auto *a = std::get_if<usbp::AddVirtualDeviceRequest>(&*v)) {
    record.id = a->id;
    record.device_name = a->device_name;
    record.vendor_id = a->vendor_id;
    record.product_id = a->product_id;
    record.base_class = a->base_class;
    record.sub_class = a->sub_class;
    record.protocol = a->protocol;
  } else {
    // std::get throws if the variant holds something else, so a new kind of client message needs
    // its own branch before this one.
    record.id = std::get<usbp::RemoveVirtualDevice>(*v).id;
  }
}

void usb_server_answer(const UsbServerStatePtr &state, const UsbClientRecord &record) {
  if (record.field == ZUL__USB__CLIENT_MESSAGE__MSG_ADD_VIRTUAL_DEVICE_REQUEST) {
    // Without a decide callback the device is accepted with result 0 and no error text. When
    // decide returns nullopt nothing is sent, and the test can answer later through
    // send_add_response.
    std::optional<std::pair<std::int32_t, std::string>> answer = std::pair<std::int32_t, std::string>{0, ""};
    if (state->options.decide) answer = state->options.decide(record);
    if (answer) usb_server_write(state, usbp::AddVirtualDeviceResponse{record.id, answer->first, answer->second});
  } else if (record.field == ZUL__USB__CLIENT_MESSAGE__MSG_REMOVE_VIRTUAL_DEVICE && state->options.answer_removals) {
    usb_server_write(state, usbp::RemoveVirtualDeviceResponse{record.id, state->options.removal_result, ""});
  }
}

void usb_server_read(const UsbServerStatePtr &state) {
  read_channel_messages(
      state->stream, state->cancellable,
      [state](std::string body, std::optional<std::string> payload) {
        UsbClientRecord record;
        record.body = UsbBytes(body.begin(), body.end());
        if (payload) record.payload = UsbBytes(payload->begin(), payload->end());
        usb_server_record(record);
        state->messages.push_back(record);
        // The answer is handed to the stream before on_message runs, so a message sent from that
        // callback comes after it.
        usb_server_answer(state, record);
        if (state->options.on_message) state->options.on_message(state->messages.back());
        return !state->ended;
      },
      [state] { state->ended = true; });
}

}  // namespace

UsbChannelServer::UsbChannelServer(WukStream *stream, Options options) : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  state_->options = std::move(options);
  // Request blocks travel in payloads, which a stream carries only for a
  // trusted peer.
  wuk_stream_mark_peer_as_trusted(state_->stream);
  // Sent before reading starts, so it goes ahead of answers to client messages. An allowlist that
  // is set but empty is still sent; an unset one is not.
  if (state_->options.allowlist) send_allowlist(*state_->options.allowlist);
  usb_server_read(state_);
}

// Cancels pending operations and does not wait for them; their callbacks keep State alive through
// their own shared_ptr.
UsbChannelServer::~UsbChannelServer() { g_cancellable_cancel(state_->cancellable); }

const std::vector<UsbClientRecord> &UsbChannelServer::messages() const { return state_->messages; }
// Returns copies that stay valid as more messages arrive, unlike references into messages().
std::vector<UsbClientRecord> UsbChannelServer::messages_of(std::uint32_t field) const {
  std::vector<UsbClientRecord> out;
  std::copy_if(state_->messages.begin(), state_->messages.end(), std::back_inserter(out),
               [&](const UsbClientRecord &r) { return r.field == field; });
  return out;
}
void UsbChannelServer::clear_messages() { state_->messages.clear(); }
bool UsbChannelServer::ended() const { return state_->ended; }

void UsbChannelServer::send_allowlist(const std::vector<zul::features::usb::UsbDeviceInfo> &entries) {
  usb_server_write(state_, usbp::Allowlist{entries});
}
void UsbChannelServer::send_handshake_start(std::uint64_t negotiation_id) {
  usb_server_write(state_, usbp::HandshakeStart{negotiation_id});
}
void UsbChannelServer::send_data_packet(std::int32_t id, const UsbBytes *payload) {
  usb_server_write(state_, usbp::DataPacket{id}, payload);
}
// The id must be the one from the client's request, since usb_server_answer also replies with
// record.id.
void UsbChannelServer::send_add_response(std::int32_t id, std::int32_t result, const std::string &error) {
  usb_server_write(state_, usbp::AddVirtualDeviceResponse{id, result, error});
}
void UsbChannelServer::send_remove_response(std::int32_t id, std::int32_t result, const std::string &error) {
  usb_server_write(state_, usbp::RemoveVirtualDeviceResponse{id, result, error});
}
// Skips the encoder, so a test can send bytes that do not form a valid message.
void UsbChannelServer::send_body(const UsbBytes &body, const UsbBytes *payload) {
  usb_server_write_body(state_, body, payload);
}
void UsbChannelServer::close() {
  // Set first so that later sends are dropped. The close below gets no cancellable, because the
  // shared one is cancelled just before it.
  state_->ended = true;
  g_cancellable_cancel(state_->cancellable);
  wuk_stream_close_async(state_->stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
}

}  // namespace zul::testing
