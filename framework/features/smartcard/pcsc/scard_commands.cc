/*
 * Turns one request payload into a reply: handle_command picks a case by command id, and
 * commands_run takes it through decode, log, run, log and encode. Each case supplies the decoder,
 * the encoder and a body that calls pcsc_backend, the cache or the context map, or gives a fixed
 * answer. A body that hands a context or card handle to the backend first finds it in the
 * application's map and answers kInvalidHandle if it is missing. The map's mutex is not held
 * during the backend calls made here, so a Cancel from another thread can get in while one blocks.
 */
#include "pcsc/scard_commands.hpp"

#include <fmt/format.h>

#include "pcsc/pcsc_backend.hpp"
#include "pcsc/scard_status_change.hpp"
#include "protocol/smartcard_wire_deserializer.hpp"
#include "protocol/smartcard_wire_serializer.hpp"
#include "zul/log.hpp"

namespace zul::features::smartcard {

namespace {

constexpr const char *kCommandsLog = "ZUL:smartcard";
// Tested as one bit of the card state, whereas kCommandsSpecific replaces the whole state value.
constexpr std::uint32_t kCommandsNegotiable = 0x20;
constexpr std::uint32_t kCommandsSpecific = 0x40;
// The fixed answer to GetDeviceTypeId. It equals kCommandsNegotiable in value but has nothing to
// do with the card state.
constexpr std::uint32_t kCommandsUsbReader = 0x20;
// Marks a Transmit request that names no receive protocol. It must be tested before the value is
// translated as a protocol.
constexpr std::uint32_t kCommandsNoRecvProtocol = 0xFFFFFFFF;

using CommandResult = wuk::Result<wuk::Bytes, std::string>;

// Decodes, logs the in-parameters, runs `run` (which fills the record's
// results and rv) unless calls are refused, logs the out-parameters and
// encodes the reply.
template <class Record, class Decode, class Run, class Encode>
CommandResult commands_run(const CommandEnv &env, std::uint32_t command_id, const std::string &tag, Decode decode,
                           Run run, Encode encode) {
  // Decoding comes before the calls_allowed test, so a malformed payload is an error even while
  // calls are refused.
  auto decoded = decode();
  if (decoded.is_err())
    return wuk::err(std::string(wire_in::decode_error_prefix(static_cast<CallId>(command_id))) + decoded.error());
  Record record = std::move(decoded.value());
  // Not null here, because handle_command has already turned away ids without a name.
  const char *name = command_name(command_id);
  ZUL_LOG_DEBUG(kCommandsLog, "({}) {}, IN-PARAMS: {}", tag, name, debug_text(record));
  // A null flag means calls are allowed. The flag is read once per command, so clearing it does
  // not stop a body that is already running.
  if (env.calls_allowed && !env.calls_allowed->load()) {
    // The body is skipped but the encoder still runs, so the server gets an ordinary reply record
    // carrying the refusal code.
    record.rv = env.refusal;
  } else {
    // A body puts a PC/SC error in record.rv and leaves this empty. Text written here discards the
    // record and ends the command without a reply.
    std::string failure;
    run(record, failure);
    if (!failure.empty()) return wuk::err(std::move(failure));
  }
  ZUL_LOG_DEBUG(kCommandsLog, "({}) {}, OUT-PARAMS: {}", tag, name, debug_text(record));
  return encode(SmartcardWireSerializer(env.version), record);
}

// Takes the map's mutex itself, so it must not be called with that mutex held: std::mutex is not
// recursive. Bodies that go on to use the map under one lock call holds_context directly instead.
bool commands_owns_context(const CommandEnv &env, Handle context) {
  std::lock_guard lock(env.contexts->mutex);
  return env.contexts->map.holds_context(context);
}

// Ownership is per application, not per connection: a card connected on connection 1 passes this
// test for a request that arrives on connection 2. The mutex is free again on return, so the
// backend call that follows may block.
bool commands_owns_card(const CommandEnv &env, Handle card) {
  std::lock_guard lock(env.contexts->mutex);
  return env.contexts->map.holds_card(card);
}

}  // namespace

const char *command_name(std::uint32_t command_id) noexcept {
  return kCallIdTexts.c_str(static_cast<CallId>(command_id), nullptr);
}

// Bytes are printed in array order without swapping, so the decoder must already have put the GUID
// in standard order. ReadCache and WriteCache both build their key here; a change in the format on
// one side alone would make every lookup miss.
std::string cache_card_id(const Guid &g) {
  std::string out;
  // 16 bytes give 32 digits, and four hyphens make 36.
  out.reserve(36);
  for (std::size_t i = 0; i < g.size(); ++i) {
    // The hyphen goes in before the byte at i, so bytes 0 to 3 form the first group of 8 digits
    // and bytes 10 to 15 the last group of 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02X}", g[i]);
  }
  return out;
}

// app_id serves only the log tag; the application's state comes in through env. connection_id
// matters more: it selects which local context a call uses and which entry a card is recorded
// under.
CommandResult handle_command(const CommandEnv &env, std::uint64_t app_id, std::uint32_t connection_id,
                             std::uint32_t command_id, std::span<const std::uint8_t> payload) {
  // Must precede the switch, since commands_run passes the name to the log as a C string.
  if (command_name(command_id) == nullptr) return wuk::err(fmt::format("smartcard command '{}' unrecognized", command_id));
  // Application 1, connection 2 and command 20 give the tag "1 2 20", which ties the IN-PARAMS and
  // OUT-PARAMS records of one call together.
  const std::string tag = fmt::format("{} {} {}", app_id, connection_id, command_id);
  PcscApi &api = *env.api;
  using S = SmartcardWireSerializer;

  // There is no default case; an id that matches none of the cases falls through to the error
  // after the switch.
  switch (static_cast<CallId>(command_id)) {
    case CallId::EstablishContext:
      return commands_run<EstablishContext>(
          env, command_id, tag, [&] { return wire_in::establish_context(payload); },
          [&](EstablishContext &r, std::string &) {
            // Runs before the mutex is taken, so a slow service does not hold up the application's
            // other calls.
            auto c = pcsc_backend::establish_context(api, r.scope);
            if (c.is_err()) {
              r.rv = c.error();
              return;
            }
            r.context = c.value();
            r.rv = rv::kSuccess;
            // The handle is registered before the reply is encoded, so the server cannot use it
            // before the map knows it. If free_all_resources has already run, insert releases the
            // context instead, and later calls with this handle get kInvalidHandle.
            std::lock_guard lock(env.contexts->mutex);
            env.contexts->map.insert(r.context, connection_id);
          },
          [](const S &s, const EstablishContext &r) { return s.establish_context(r); });

    case CallId::ReleaseContext:
      return commands_run<ReleaseContext>(
          env, command_id, tag, [&] { return wire_in::release_context(payload); },
          [&](ReleaseContext &r, std::string &) {
            if (!commands_owns_context(env, r.context)) {
              r.rv = rv::kInvalidHandle;
              return;
            }
            r.rv = pcsc_backend::release_context(api, r.context);
            // The entry is forgotten only once the service has released the context. After a
            // failure it stays, so the application can try again. The map's release then frees the
            // contexts made for other connections and skips this one.
            if (r.rv == rv::kSuccess) {
              std::lock_guard lock(env.contexts->mutex);
              env.contexts->map.release(r.context);
            }
          },
          [](const S &s, const ReleaseContext &r) { return s.release_context(r); });

    case CallId::ListReaders:
      return commands_run<ListReaders>(
          env, command_id, tag, [&] { return wire_in::list_readers(payload); },
          [&](ListReaders &r, std::string &) {
            if (!commands_owns_context(env, r.context)) {
              r.rv = rv::kInvalidHandle;
              return;
            }
            // The remote handle is the value the service itself gave out in EstablishContext, so
            // it can be passed on as it is. Connect and GetStatusChange instead use the
            // connection's own context.
            auto readers = pcsc_backend::list_readers(api, r.context);
            if (readers.is_err()) {
              r.rv = readers.error();
              return;
            }
            r.readers = std::move(readers.value());
            r.rv = rv::kSuccess;
          },
          [](const S &s, const ListReaders &r) { return s.list_readers(r); });

    case CallId::Connect:
      return commands_run<Connect>(
          env, command_id, tag, [&] { return wire_in::connect(payload); },
          [&](Connect &r, std::string &failure) {
            // The context this connection really uses. It differs from r.context when another
            // connection established that one.
            Handle local = 0;
            {
              std::lock_guard lock(env.contexts->mutex);
              // Tested ahead of get, which also fails for an unknown context but as failure text:
              // that would leave the server without a reply instead of giving it kInvalidHandle.
              // Both steps share one lock, so the context cannot vanish between them.
              if (!env.contexts->map.holds_context(r.context)) {
                r.rv = rv::kInvalidHandle;
                return;
              }
              // May establish a context on first use. If context 5 was established on connection 1
              // and this request comes on connection 2, get might create context 9; the card is
              // then connected through 9 while the server goes on naming 5.
              auto use = env.contexts->map.get(r.context, connection_id);
              if (use.is_err()) {
                failure = "Failed to get output context: " + use.error();
                return;
              }
              local = use.value().context;
            }
            auto c = pcsc_backend::connect(api, local, r.reader_name, r.share_mode, r.preferred_protocols);
            if (c.is_err()) {
              r.rv = c.error();
              return;
            }
            r.card = c.value().card;
            r.active_protocol = c.value().active_protocol;
            r.rv = rv::kSuccess;
            std::lock_guard lock(env.contexts->mutex);
            // Recorded under the remote context, the map's outer key, not under the local one. If
            // disconnect_all_cards ran while connect was in progress, associate_card disconnects
            // the new card at once.
            env.contexts->map.associate_card(r.context, connection_id, r.card);
          },
          [](const S &s, const Connect &r) { return s.connect(r); });

    case CallId::Reconnect:
      return commands_run<Reconnect>(
          env, command_id, tag, [&] { return wire_in::reconnect(payload); },
          [&](Reconnect &r, std::string &) {
            if (!commands_owns_card(env, r.card)) {
              r.rv = rv::kInvalidHandle;
              return;
            }
            auto p = pcsc_backend::reconnect(api, r.card, r.share_mode, r.preferred_protocols, r.initialization);
            if (p.is_err()) {
              r.rv = p.error();
              return;
            }
            // The handle stays the same across a reconnect, so the map needs no update.
            r.active_protocol = p.value();
            r.rv = rv::kSuccess;
          },
          [](const S &s, const Reconnect &r) { return s.reconnect(r); });

    case CallId::Disconnect:
      return commands_run<Disconnect>(
          env, command_id, tag, [&] { return wire_in::disconnect(payload); },
          [&](Disconnect &r, std::string &) {
            if (!commands_owns_card(env, r.card)) {
              r.rv = rv::kInvalidHandle;
              return;
            }
            r.rv = pcsc_backend::disconnect(api, r.card, r.disposition);
            // A card whose disconnect failed stays in the map, so the application can still use
            // the handle or try again.
            if (r.rv == rv::kSuccess) {
              std::lock_guard lock(env.contexts->mutex);
              env.contexts->map.dissociate_card(connection_id, r.card);
            }
          },
          [](const S &s, const Disconnect &r) { return s.disconnect(r); });

    case CallId::BeginTransaction:
      return commands_run<BeginTransaction>(
          env, command_id, tag, [&] { return wire_in::begin_transaction(payload); },
          [&](BeginTransaction &r, std::string &) {
            // The ownership test has released the mutex before begin_transaction starts, so
            // waiting for another holder of the card does not block the map.
            r.rv = commands_owns_card(env, r.card) ? pcsc_backend::begin_transaction(api, r.card) : rv::kInvalidHandle;
          },
          [](const S &s, const BeginTransaction &r) { return s.begin_transaction(r); });

    case CallId::EndTransaction:
      return commands_run<EndTransaction>(
          env, command_id, tag, [&] { return wire_in::end_transaction(payload); },
          [&](EndTransaction &r, std::string &) {
            r.rv = commands_owns_card(env, r.card) ? pcsc_backend::end_transaction(api, r.card, r.disposition)
                                                   : rv::kInvalidHandle;
          },
          [](const S &s, const EndTransaction &r) { return s.end_transaction(r); });

    case CallId::Transmit:
      return commands_run<Transmit>(
          env, command_id, tag, [&] { return wire_in::transmit(payload); },
          [&](Transmit &r, std::string &) {
            // The decoded receive buffer has the size the request allowed, so without the clear an
            // error reply would carry that many meaningless bytes. An absent buffer stays absent.
            auto fail = [&](Rv rv) {
              r.rv = rv;
              if (r.recv_buffer) r.recv_buffer->clear();
            };
            if (!commands_owns_card(env, r.card)) return fail(rv::kInvalidHandle);
            const auto send_protocol = pcsc_backend::protocol_number(r.io_send_pci_protocol);
            std::optional<std::uint32_t> recv_protocol;
            // The marker leaves recv_protocol empty, which is valid and is passed on as such. Any
            // other value must translate, or the call is refused before it reaches the card.
            if (r.io_recv_pci_protocol != kCommandsNoRecvProtocol) {
              recv_protocol = pcsc_backend::protocol_number(r.io_recv_pci_protocol);
              if (!recv_protocol) return fail(rv::kInvalidValue);
            }
            if (!send_protocol) return fail(rv::kInvalidValue);
            // Gives the conditional below an lvalue for its second arm, so `send` binds to the
            // request's buffer without a copy.
            static const ByteVec kNoBytes;
            const ByteVec &send = r.send_buffer ? *r.send_buffer : kNoBytes;
            // Stays empty if the request has no receive buffer; otherwise its size is the most the
            // backend may write.
            std::span<std::uint8_t> recv;
            if (r.recv_buffer) recv = std::span<std::uint8_t>(r.recv_buffer->data(), r.recv_buffer->size());
            auto n = pcsc_backend::transmit(api, r.card, *send_protocol, recv_protocol, send, recv);
            if (n.is_err()) return fail(n.error());
            // Cuts the buffer down to what the card returned: with room for 258 bytes and an
            // answer of 2, the reply carries 2.
            if (r.recv_buffer) r.recv_buffer->resize(n.value());
            r.rv = rv::kSuccess;
          },
          [](const S &s, const Transmit &r) { return s.transmit(r); });

    case CallId::Control:
      return commands_run<Control>(
          env, command_id, tag, [&] { return wire_in::control(payload); },
          [&](Control &r, std::string &) {
            // The receive buffer keeps the size the request asked for: the
            // reply tells it beside the bytes returned, which alone follow.
            if (!commands_owns_card(env, r.card)) {
              r.rv = rv::kInvalidHandle;
              r.bytes_returned = 0;
              return;
            }
            static const ByteVec kNoBytes;
            const ByteVec &send = r.send_buffer ? *r.send_buffer : kNoBytes;
            std::span<std::uint8_t> recv;
            if (r.recv_buffer) recv = std::span<std::uint8_t>(r.recv_buffer->data(), r.recv_buffer->size());
            // Writes straight into the record's buffer through the span. Unlike in Transmit, the
            // buffer is not resized afterwards: with 256 bytes asked for and 10 returned, it keeps
            // 256 and bytes_returned is 10.
            auto n = pcsc_backend::control(api, r.card, r.control_code, send, recv);
            if (n.is_err()) {
              r.rv = n.error();
              r.bytes_returned = 0;
              return;
            }
            r.bytes_returned = n.value();
            r.rv = rv::kSuccess;
          },
          [](const S &s, const Control &r) { return s.control(r); });

    case CallId::Status:
      return commands_run<Status>(
          env, command_id, tag, [&] { return wire_in::status(payload); },
          [&](Status &r, std::string &) {
            if (!commands_owns_card(env, r.card)) {
              r.rv = rv::kInvalidHandle;
              return;
            }
            auto st = pcsc_backend::status(api, r.card);
            if (st.is_err()) {
              r.rv = st.error();
              return;
            }
            // Taken as the service reports it, then adjusted for old servers below. At version
            // 1.3, state 0x20 with protocol 2 becomes 0x40; with protocol 0 it stays 0x20.
            r.state = st.value().state;
            r.protocol = st.value().protocol;
            r.atr = std::move(st.value().atr);
            // Before 1.4 the server does not know "negotiable" with an
            // active protocol: the card is in its specific mode then.
            if (!env.version.at_least(1, 4) && (r.state & kCommandsNegotiable) != 0 && r.protocol != 0)
              r.state = kCommandsSpecific;
            r.rv = rv::kSuccess;
          },
          [](const S &s, const Status &r) { return s.status(r); });

    case CallId::GetStatusChange:
      return commands_run<GetStatusChange>(
          env, command_id, tag, [&] { return wire_in::get_status_change(payload); },
          [&](GetStatusChange &r, std::string &failure) {
            // Declared outside the locked block because the wait needs it later. Its shared
            // pointer keeps the wait control alive even if the context is released meanwhile.
            ContextUse use{};
            {
              std::lock_guard lock(env.contexts->mutex);
              if (!env.contexts->map.holds_context(r.context)) {
                r.rv = rv::kInvalidHandle;
                return;
              }
              auto got = env.contexts->map.get(r.context, connection_id);
              if (got.is_err()) {
                failure = "Failed to get output context: " + got.error();
                return;
              }
              use = got.value();
              // Set under the same lock as the lookup, before the wait starts. A Cancel that gets
              // the mutex afterwards finds the mark and sets the stop flag; without the mark,
              // cancel would pass over this connection.
              env.contexts->map.set_cancel_required(r.context, connection_id, true);
            }
            // Waits without the map's mutex. Cancel needs that mutex to reach this connection, so
            // holding it here would make the wait impossible to interrupt.
            auto rv = handle_get_status_change(env.api, r, use.context, r.timeout, use.wait);
            {
              std::lock_guard lock(env.contexts->mutex);
              // Done on success and failure alike, before the result is looked at. It also clears
              // the stop flag, so that a Cancel meant for this wait does not end the next one.
              env.contexts->map.set_cancel_required(r.context, connection_id, false);
            }
            if (rv.is_err()) {
              failure = rv.error();
              return;
            }
            r.rv = rv.value();
          },
          [](const S &s, const GetStatusChange &r) { return s.get_status_change(r); });

    case CallId::Cancel:
      return commands_run<Cancel>(
          env, command_id, tag, [&] { return wire_in::cancel(payload); },
          [&](Cancel &r, std::string &) {
            // Holds the mutex throughout, as the map requires. An unknown context, or one with
            // nothing waiting, is also answered with success, since the map's cancel returns
            // nothing.
            std::lock_guard lock(env.contexts->mutex);
            env.contexts->map.cancel(r.context);
            r.rv = rv::kSuccess;
          },
          [](const S &s, const Cancel &r) { return s.cancel(r); });

    case CallId::GetAttrib:
      return commands_run<GetAttrib>(
          env, command_id, tag, [&] { return wire_in::get_attrib(payload); },
          [&](GetAttrib &r, std::string &) {
            if (!commands_owns_card(env, r.card)) {
              r.rv = rv::kInvalidHandle;
              return;
            }
            // The code and the attribute come as a pair, and both go into the record whatever the
            // code says.
            auto [rv, attr] = pcsc_backend::read_attribute(api, r.card, r.attr_id, r.requested_len, env.version);
            r.rv = rv;
            r.attr = std::move(attr);
          },
          [](const S &s, const GetAttrib &r) { return s.get_attrib(r); });

    case CallId::SetAttrib:
      // The one decoder here that is given the negotiated version.
      return commands_run<SetAttrib>(
          env, command_id, tag, [&] { return wire_in::set_attrib(payload, env.version); },
          [&](SetAttrib &r, std::string &) {
            r.rv = commands_owns_card(env, r.card) ? pcsc_backend::set_attrib(api, r.card, r.attr_id, r.attr)
                                                   : rv::kInvalidHandle;
          },
          [](const S &s, const SetAttrib &r) { return s.set_attrib(r); });

    case CallId::GetTransmitCount:
      return commands_run<GetTransmitCount>(
          env, command_id, tag, [&] { return wire_in::get_transmit_count(payload); },
          [&](GetTransmitCount &r, std::string &) {
            // Answered without asking the service or testing the card handle; the count is always
            // zero.
            r.transmit_count = 0;
            r.rv = rv::kSuccess;
          },
          [](const S &s, const GetTransmitCount &r) { return s.get_transmit_count(r); });

    case CallId::GetDeviceTypeId:
      return commands_run<GetDeviceTypeId>(
          env, command_id, tag, [&] { return wire_in::get_device_type_id(payload); },
          [&](GetDeviceTypeId &r, std::string &) {
            // The same answer for every reader, given without testing the handle.
            r.device_type_id = kCommandsUsbReader;
            r.rv = rv::kSuccess;
          },
          [](const S &s, const GetDeviceTypeId &r) { return s.get_device_type_id(r); });

    case CallId::ReadCache:
      return commands_run<ReadWriteCache>(
          env, command_id, tag, [&] { return wire_in::read_cache(payload); },
          [&](ReadWriteCache &r, std::string &) {
            // The cache is keyed by card and lookup name, so no context is tested and the service
            // is not called. The outcome is one of three: no entry, an entry with another
            // freshness counter, or the bytes.
            auto found = env.cache->get(cache_card_id(r.guid), r.freshness_counter, r.lookup_name);
            if (std::holds_alternative<CacheNotFound>(found)) {
              r.rv = rv::kCacheItemNotFound;
            } else if (std::holds_alternative<CacheStale>(found)) {
              r.rv = rv::kCacheItemStale;
            } else {
              const auto &stored = std::get<wuk::Bytes>(found);
              // Copied into the record. `found` holds its own share of the bytes, so they stay
              // valid even if another thread drops the entry meanwhile.
              r.value.assign(stored.data(), stored.data() + stored.size());
              r.rv = rv::kSuccess;
            }
          },
          [](const S &s, const ReadWriteCache &r) { return s.read_cache(r); });

    case CallId::WriteCache:
      return commands_run<ReadWriteCache>(
          env, command_id, tag, [&] { return wire_in::write_cache(payload); },
          [&](ReadWriteCache &r, std::string &) {
            // add reports nothing back, so the reply is success even for a value above the entry
            // limit, and a later read then answers not found. The bytes are copied because the
            // record keeps its own value for the OUT-PARAMS log.
            env.cache->add(cache_card_id(r.guid), r.freshness_counter, r.lookup_name,
                           wuk::Bytes::copy_from(r.value.data(), r.value.size()));
            r.rv = rv::kSuccess;
          },
          [](const S &s, const ReadWriteCache &r) { return s.write_cache(r); });

    case CallId::GetReaderIcon:
      return commands_run<GetReaderIcon>(
          env, command_id, tag, [&] { return wire_in::get_reader_icon(payload); },
          [&](GetReaderIcon &r, std::string &) {
            // The field is called card, but here it is tested as a context handle and passed to
            // the backend as such.
            if (!commands_owns_context(env, r.card)) {
              r.rv = rv::kInvalidHandle;
              return;
            }
            auto icon = pcsc_backend::get_reader_icon(api, r.card, r.reader_name);
            if (icon.is_err()) {
              r.rv = icon.error();
              return;
            }
            r.icon = std::move(icon.value());
            r.rv = rv::kSuccess;
          },
          [](const S &s, const GetReaderIcon &r) { return s.get_reader_icon(r); });
  }
  // Reached by an id that has a name but no case above; the text matches the one for unnamed ids.
  return wuk::err(fmt::format("smartcard command '{}' unrecognized", command_id));
}

}  // namespace zul::features::smartcard
