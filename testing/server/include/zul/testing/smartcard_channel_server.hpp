// The server's half of the "smartcard" channel, for tests and the demo
// server: status updates, PC/SC requests of remote applications (records
// written by the server-side codec below), application disconnects and
// handshake starts; it decodes every client message (Attach, Release,
// PcscResponse with its reply record, AtrCacheUpdate) into records the test
// reads. Runs on the thread-default main context of the thread that creates
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wuk/wuk-stream.h>

namespace zul::testing {

using SmartcardBytes = std::vector<std::uint8_t>;

// One client message as the server read it.
struct SmartcardClientRecord {
  std::uint32_t field = 0;  // 10 Attach, 20 Release, 30 PcscResponse, 40 AtrCacheUpdate; 0 none or undecodable
  std::uint32_t destination_id = 0, command_id = 0;
  std::uint64_t process_id = 0;
  SmartcardBytes payload;                  // the reply record of a PcscResponse
  std::vector<SmartcardBytes> piv, idmp;   // AtrCacheUpdate
  std::string error;                       // the decode error, if any
};

class SmartcardChannelServer {
 public:
  struct Options {
    // StatusUpdate (service status, enable cache) pairs sent at start.
    std::vector<std::pair<std::int32_t, bool>> statuses;
    std::function<void(const SmartcardClientRecord &)> on_message;
  };

  SmartcardChannelServer(WukStream *stream, Options options);
  ~SmartcardChannelServer();
  SmartcardChannelServer(const SmartcardChannelServer &) = delete;
  SmartcardChannelServer &operator=(const SmartcardChannelServer &) = delete;

  const std::vector<SmartcardClientRecord> &messages() const;
  std::vector<SmartcardClientRecord> messages_of(std::uint32_t field) const;
  void clear_messages();
  bool ended() const;

  void send_status(std::int32_t status, bool enable_cache);
  void send_handshake_start(std::uint64_t negotiation_id);
  void send_request(std::uint32_t source_id, std::uint32_t command_id, std::uint64_t process_id,
                    const SmartcardBytes &record);
  void send_app_disconnected(std::uint32_t source_id, std::uint64_t process_id);
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The server's side of the PC/SC call records: requests as a remote
// application's stub writes them, replies read back (little-endian, handles
// in 8 bytes, names in 128-byte areas).
namespace smartcard_codec {

SmartcardBytes establish_context(std::uint32_t scope);
SmartcardBytes release_context(std::int32_t context);
SmartcardBytes list_readers(std::int32_t context);
SmartcardBytes connect(std::int32_t context, const std::string &reader, std::uint32_t share_mode,
                       std::uint32_t preferred_protocols);
SmartcardBytes disconnect(std::int32_t card, std::uint32_t disposition);
SmartcardBytes transmit(std::int32_t card, std::uint32_t send_protocol, const SmartcardBytes &apdu,
                        std::uint32_t recv_protocol, std::uint32_t recv_len);
SmartcardBytes status(std::int32_t card);
SmartcardBytes get_attrib(std::int32_t card, std::uint32_t attr_id, std::uint32_t requested_len);
SmartcardBytes cancel(std::int32_t context);
struct RequestReader {
  std::string name;
  std::uint32_t current_state = 0;
};
SmartcardBytes get_status_change(std::int32_t context, std::uint32_t timeout_ms,
                                 const std::vector<RequestReader> &readers);

// The fields of a reply the tests look at; nothing when the record is not
// of the call's size.
struct Reply {
  std::uint32_t rv = 0;
  std::int32_t handle = 0;          // the context (establish) or the card (connect)
  std::uint32_t protocol = 0;       // active protocol (connect), protocol (status)
  std::uint32_t state = 0;          // status
  std::vector<std::string> readers; // list
  SmartcardBytes data;              // transmit's received bytes, status's ATR, get_attrib's attribute
  struct State {
    std::string name;
    std::uint32_t current_state = 0, event_state = 0;
    SmartcardBytes atr;
  };
  std::vector<State> states;        // get_status_change
};
std::optional<Reply> read_reply(std::uint32_t command_id, const SmartcardBytes &record, bool legacy_attrib = false);

}  // namespace smartcard_codec

}  // namespace zul::testing
