// The "smartcard" channel's server half and the server-side codec of the
// PC/SC call records.
#include <zul/testing/smartcard_channel_server.hpp>

#include <algorithm>
#include <span>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>

#include "protocol/smartcard_protocol.h"

namespace scp = zul::features::smartcard::protocol;

namespace zul::testing {

// Plays the server end of the smartcard channel and, in smartcard_codec, builds and parses the
// call records its payloads carry. The constructor marks the peer as trusted, sends the configured
// statuses and starts reading, and each client message is turned into a record. The send methods
// all pass through sc_server_write, which goes quiet once ended is set. The codec keeps no state:
// requests are appended field by field through ScCodecOut, and read_reply picks fields from fixed
// little-endian offsets. A request reserves zeroed room for the reply's fields, so the two layouts
// must change together.
struct SmartcardChannelServer::State : ChannelServerStream {
  Options options;
  std::vector<SmartcardClientRecord> messages;
  bool ended = false;
};

namespace {

using ScServerStatePtr = std::shared_ptr<SmartcardChannelServer::State>;

// A null payload is passed on as no payload, while an empty vector is passed on as a present but
// empty one. After close the message is dropped silently.
void sc_server_write(const ScServerStatePtr &state, const scp::ServerMessage &message,
                     const SmartcardBytes *payload = nullptr) {
  if (state->ended) return;
  const std::vector<std::uint8_t> body = scp::encode(message);
  write_channel_message(state->stream, state->cancellable, std::string(body.begin(), body.end()),
                        payload != nullptr ? std::optional<std::string>(std::string(payload->begin(), payload->end()))
                                           : std::nullopt);
}

// Each message the client sends, decoded into its record.
void sc_server_read(const ScServerStatePtr &state) {
  read_channel_records(state, [](const ScServerStatePtr &, const std::string &body,
                                 const std::optional<std::string> &payload) {
    // A record is returned whatever happens: an undecodable body sets error, and a decoded body
    // without a known message leaves field at its default. The payload is kept as raw bytes in
    // each case.
    SmartcardClientRecord record;
    if (payload) record.payload = SmartcardBytes(payload->begin(), payload->end());
    const SmartcardBytes body_bytes(body.begin(), body.end());
    auto decoded = scp::kSchema.decode_client(body_bytes);
    if (decoded.is_ok()) {
      // m points into the message that decoded owns, so it may be used only while decoded is
      // alive.
      const auto *m = reinterpret_cast<const scp::ClientMessageC *>(decoded.value().get());
      if (auto v = scp::client_message_from(*m)) {
        record.field = static_cast<std::uint32_t>(m->msg_case);
        if (const auto *r = std::get_if<scp::PcscResponse>(&*v)) {
          record.destination_id = r->destination_id;
          record.command_id = r->command_id;
          record.process_id = r->process_id;
        } else if (const auto *u = std::get_if<scp::AtrCacheUpdate>(&*v)) {
          record.piv = u->piv;
          record.idmp = u->idmp;
        }
      }
    } else {
      record.error = decoded.error();
    }
    return record;
  });
}

}  // namespace

// The stream gets its own reference. The statuses go out in list order before reading starts, so
// they precede whatever the test sends later.
SmartcardChannelServer::SmartcardChannelServer(WukStream *stream, Options options)
    : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  state_->options = std::move(options);
  // Requests and replies carry their call records in payloads, which a
  // stream carries only for a trusted peer.
  wuk_stream_mark_peer_as_trusted(state_->stream);
  for (const auto &[status, cache] : state_->options.statuses) send_status(status, cache);
  sc_server_read(state_);
}

// Cancels the operations started with this cancellable; State itself goes when the last shared_ptr
// to it does.
SmartcardChannelServer::~SmartcardChannelServer() { g_cancellable_cancel(state_->cancellable); }

// This refers to the live vector, so references to its elements may not survive a later message or
// clear_messages. messages_of returns copies instead.
const std::vector<SmartcardClientRecord> &SmartcardChannelServer::messages() const { return state_->messages; }
std::vector<SmartcardClientRecord> SmartcardChannelServer::messages_of(std::uint32_t field) const {
  std::vector<SmartcardClientRecord> out;
  std::copy_if(state_->messages.begin(), state_->messages.end(), std::back_inserter(out),
               [&](const SmartcardClientRecord &r) { return r.field == field; });
  return out;
}
void SmartcardChannelServer::clear_messages() { state_->messages.clear(); }
bool SmartcardChannelServer::ended() const { return state_->ended; }

void SmartcardChannelServer::send_status(std::int32_t status, bool enable_cache) {
  sc_server_write(state_, scp::StatusUpdate{status, enable_cache});
}
void SmartcardChannelServer::send_handshake_start(std::uint64_t negotiation_id) {
  sc_server_write(state_, scp::HandshakeStart{negotiation_id});
}
void SmartcardChannelServer::send_request(std::uint32_t source_id, std::uint32_t command_id, std::uint64_t process_id,
                                          const SmartcardBytes &record) {
  sc_server_write(state_, scp::PcscRequest{source_id, command_id, process_id}, &record);
}
void SmartcardChannelServer::send_app_disconnected(std::uint32_t source_id, std::uint64_t process_id) {
  sc_server_write(state_, scp::PcscAppDisconnected{source_id, process_id});
}
// ended is set first so that later sends are dropped. The close gets no cancellable, because the
// one in State has just been cancelled and would stop it too.
void SmartcardChannelServer::close() {
  state_->ended = true;
  g_cancellable_cancel(state_->cancellable);
  wuk_stream_close_async(state_->stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
}

namespace smartcard_codec {
namespace {

// Size of a reader name field, with its closing zero: at most 127 bytes of text.
constexpr std::size_t kScCodecName = 128;
constexpr std::size_t kScCodecArea = 264;
constexpr std::size_t kScCodecAtr = 33;

// Builds a record by chaining, so the calls read in wire order. Numbers go low byte first with no
// padding: u32(0x00010203) appends 03 02 01 00.
struct ScCodecOut {
  SmartcardBytes b;
  ScCodecOut &u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  ScCodecOut &handle(std::int32_t h) {
    // Handles are signed and fill eight bytes, so the sign is extended first: -2 becomes FE
    // followed by seven FF bytes. read_reply takes the low four bytes, which gives -2 back.
    const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(h));
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  ScCodecOut &zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  ScCodecOut &name(const std::string &s) {
    SmartcardBytes area(kScCodecName, 0);
    // Copies at most 127 bytes, so the last byte of the area stays zero and a longer name is cut.
    std::copy_n(s.begin(), std::min(s.size(), kScCodecName - 1), area.begin());
    b.insert(b.end(), area.begin(), area.end());
    return *this;
  }
  ScCodecOut &raw(const SmartcardBytes &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

// Does not check the range: the caller must make sure that at + 4 bytes are present.
std::uint32_t sc_codec_u32(const SmartcardBytes &b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// Stops at the first zero or after 128 bytes, so a name that fills the whole field needs no
// terminator.
std::string sc_codec_name(const SmartcardBytes &b, std::size_t at) {
  const auto *p = reinterpret_cast<const char *>(b.data() + at);
  return std::string(p, strnlen(p, kScCodecName));
}

}  // namespace

// 4 + 12 = 16 bytes, the size read_reply expects for command 1; the zeros lie where the reply
// holds its handle (4 to 11) and rv (12 to 15).
SmartcardBytes establish_context(std::uint32_t scope) { return ScCodecOut{}.u32(scope).zeros(12).b; }
SmartcardBytes release_context(std::int32_t context) { return ScCodecOut{}.handle(context).zeros(4).b; }
SmartcardBytes list_readers(std::int32_t context) { return ScCodecOut{}.handle(context).zeros(8).b; }
// 8 + 128 + 4 + 4 + 16 = 160 bytes. The zeros start at 144, where the reply to command 4 has its
// handle, then the protocol at 152 and rv at 156.
SmartcardBytes connect(std::int32_t context, const std::string &reader, std::uint32_t share_mode,
                       std::uint32_t preferred_protocols) {
  return ScCodecOut{}.handle(context).name(reader).u32(share_mode).u32(preferred_protocols).zeros(16).b;
}
SmartcardBytes disconnect(std::int32_t card, std::uint32_t disposition) {
  return ScCodecOut{}.handle(card).u32(disposition).zeros(4).b;
}
// The head is 28 bytes and the APDU follows it, so a 5-byte APDU gives a 33-byte record. The APDU
// length sits at offset 12.
SmartcardBytes transmit(std::int32_t card, std::uint32_t send_protocol, const SmartcardBytes &apdu,
                        std::uint32_t recv_protocol, std::uint32_t recv_len) {
  return ScCodecOut{}
      .handle(card)
      .u32(send_protocol)
      .u32(static_cast<std::uint32_t>(apdu.size()))
      .u32(recv_protocol)
      .u32(recv_len)
      .zeros(4)
      .raw(apdu)
      .b;
}
// 8 + 8 + 264 + 8 = 288 bytes, the exact size read_reply wants for command 11.
SmartcardBytes status(std::int32_t card) { return ScCodecOut{}.handle(card).zeros(8 + kScCodecArea + 8).b; }
SmartcardBytes get_attrib(std::int32_t card, std::uint32_t attr_id, std::uint32_t requested_len) {
  return ScCodecOut{}.handle(card).u32(attr_id).zeros(kScCodecArea).u32(requested_len).zeros(4).b;
}
SmartcardBytes cancel(std::int32_t context) { return ScCodecOut{}.handle(context).zeros(4).b; }
// A 20-byte head, then 128 + 4 + 41 = 173 bytes for each reader, so two readers make 366 bytes.
SmartcardBytes get_status_change(std::int32_t context, std::uint32_t timeout_ms,
                                 const std::vector<RequestReader> &readers) {
  ScCodecOut out;
  out.handle(context).u32(timeout_ms).u32(static_cast<std::uint32_t>(readers.size())).zeros(4);
  for (const auto &r : readers) out.name(r.name).u32(r.current_state).zeros(4 + 4 + kScCodecAtr);
  return out.b;
}

// Returns nullopt for an unknown command or a size that does not fit it. Sizes are checked before
// the fields behind them are read. Fields a command does not carry keep their defaults, and
// legacy_attrib matters for command 15 alone.
std::optional<Reply> read_reply(std::uint32_t command_id, const SmartcardBytes &b, bool legacy_attrib) {
  Reply r;
  switch (command_id) {
    case 1:
      if (b.size() != 16) return std::nullopt;
      r.handle = static_cast<std::int32_t>(sc_codec_u32(b, 4));
      r.rv = sc_codec_u32(b, 12);
      return r;
    case 2:
    case 7:
    case 13:
      if (b.size() != 12) return std::nullopt;
      r.rv = sc_codec_u32(b, 8);
      return r;
    case 3: {
      // The minimum size is tested first, because the unsigned subtraction would wrap on a shorter
      // record. The rest must then match the length stored at offset 8.
      if (b.size() < 16 || b.size() - 16 != sc_codec_u32(b, 8)) return std::nullopt;
      r.rv = sc_codec_u32(b, 12);
      std::string current;
      // The names form a list closed by zeros: "A", 0, "B", 0, 0 gives A and B, and the extra zero
      // adds nothing.
      for (std::size_t i = 16; i < b.size(); ++i) {
        if (b[i] == 0) {
          if (!current.empty()) r.readers.push_back(current);
          current.clear();
        } else {
          current.push_back(static_cast<char>(b[i]));
        }
      }
      return r;
    }
    case 4:
      if (b.size() != 160) return std::nullopt;
      r.handle = static_cast<std::int32_t>(sc_codec_u32(b, 144));
      r.protocol = sc_codec_u32(b, 152);
      r.rv = sc_codec_u32(b, 156);
      return r;
    case 6:
    case 8:
      if (b.size() != 16) return std::nullopt;
      r.rv = sc_codec_u32(b, 12);
      return r;
    case 9: {
      if (b.size() < 28 || b.size() - 28 != sc_codec_u32(b, 20)) return std::nullopt;
      r.rv = sc_codec_u32(b, 24);
      r.data.assign(b.begin() + 28, b.end());
      return r;
    }
    case 11: {
      if (b.size() != 8 + 8 + kScCodecArea + 8) return std::nullopt;
      r.state = sc_codec_u32(b, 8);
      r.protocol = sc_codec_u32(b, 12);
      // The stated length is capped at the area, so a value of 300 yields 264 bytes and the copy
      // stays inside the record.
      const std::uint32_t len = std::min<std::uint32_t>(sc_codec_u32(b, 16 + kScCodecArea), kScCodecArea);
      r.data.assign(b.begin() + 16, b.begin() + 16 + len);
      r.rv = sc_codec_u32(b, 20 + kScCodecArea);
      return r;
    }
    case 12: {
      if (b.size() < 20) return std::nullopt;
      r.rv = sc_codec_u32(b, 16);
      const std::size_t count = sc_codec_u32(b, 12);
      const std::size_t record = kScCodecName + 12 + kScCodecAtr;
      // A bare 20-byte head is accepted whatever count says; otherwise the records must fill the
      // rest exactly. With two readers that is 20 + 2 * 173 = 366.
      if (b.size() != 20 && b.size() != 20 + count * record) return std::nullopt;
      for (std::size_t i = 0, at = 20; at < b.size(); ++i, at += record) {
        Reply::State s;
        s.name = sc_codec_name(b, at);
        s.current_state = sc_codec_u32(b, at + kScCodecName);
        s.event_state = sc_codec_u32(b, at + kScCodecName + 4);
        // Capped at the 33 bytes reserved for the ATR, so a larger stated length cannot reach into
        // the next reader's record.
        const std::uint32_t len = std::min<std::uint32_t>(sc_codec_u32(b, at + kScCodecName + 8), kScCodecAtr);
        s.atr.assign(b.begin() + static_cast<std::ptrdiff_t>(at + kScCodecName + 12),
                     b.begin() + static_cast<std::ptrdiff_t>(at + kScCodecName + 12 + len));
        r.states.push_back(std::move(s));
      }
      return r;
    }
    case 15: {
      const std::size_t head = 8 + 4 + kScCodecArea + 8;
      if (b.size() < head) return std::nullopt;
      const std::uint32_t len = sc_codec_u32(b, 12 + kScCodecArea);
      r.rv = sc_codec_u32(b, 16 + kScCodecArea);
      // In the legacy form the value lies inside the fixed area at offset 12 and the record is
      // exactly 284 bytes. Otherwise it follows the head: a 10-byte value makes 294 bytes.
      if (legacy_attrib) {
        if (b.size() != head || len > kScCodecArea) return std::nullopt;
        r.data.assign(b.begin() + 12, b.begin() + 12 + len);
      } else {
        if (b.size() != head + len) return std::nullopt;
        r.data.assign(b.begin() + static_cast<std::ptrdiff_t>(head), b.end());
      }
      return r;
    }
    default: return std::nullopt;
  }
}

}  // namespace smartcard_codec
}  // namespace zul::testing
