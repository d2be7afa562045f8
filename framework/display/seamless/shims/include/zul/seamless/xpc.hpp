// Local message connections between the viewer, the seamless broker and the
// shims: a Unix-domain stream socket carrying one message per frame, a
// GVariant tree behind a 4-byte little-endian length. A message is a tree of
// values (dictionaries, arrays, scalars); reading a frame checks its length,
// the nesting depth and every data payload before anything is allocated.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "wuk/runtime/result.h"

typedef struct _GVariant GVariant;

namespace zul::seamless {

// The kinds of a message value (numbers as the peers know them).
enum class XpcType : std::uint8_t {
  Activity = 0,
  Array = 1,
  Boolean = 2,  // not "Bool": X11 headers define that name
  Connection = 3,
  Data = 4,
  Date = 5,
  Dictionary = 6,
  Double = 7,
  Endpoint = 8,
  Error = 9,
  FileDescriptor = 10,
  Int64 = 11,
  Null = 12,
  SharedMemory = 13,
  String = 14,
  Uint64 = 15,
  Uuid = 16,
  Unknown = 17,
};

enum class MessageError : std::uint8_t { ConnectionInterrupted, ConnectionInvalid };
const char *message_error_name(MessageError e);

// Limits of what a peer may send.
inline constexpr int kXpcMaxDepth = 64;                          // containers at depth 64 read as null
inline constexpr std::size_t kXpcMaxData = 64u * 1024 * 1024;    // larger data payloads read as null
inline constexpr std::size_t kXpcMaxFrame = kXpcMaxData + 1024;  // larger frames drop the connection

class XpcClient;
class XpcListener;

class Message {
 public:
  using Dictionary = std::map<std::string, Message>;
  using Array = std::vector<Message>;
  using Date = std::chrono::sys_time<std::chrono::nanoseconds>;
  using Uuid = std::array<std::uint8_t, 16>;
  struct Fd {
    int fd = -1;
    friend bool operator==(const Fd &, const Fd &) = default;
  };
  struct Data {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Data &, const Data &) = default;
  };

  Message() = default;  // null
  static Message null() { return {}; }
  static Message boolean(bool b) { return Message(V(std::in_place_index<1>, b)); }
  static Message client(std::shared_ptr<XpcClient> c) { return Message(V(std::in_place_index<2>, std::move(c))); }
  static Message date(Date d) { return Message(V(std::in_place_index<3>, d)); }
  static Message date_ns(std::int64_t ns) { return date(Date(std::chrono::nanoseconds(ns))); }
  static Message real(double d) { return Message(V(std::in_place_index<4>, d)); }
  static Message fd(int f) { return Message(V(std::in_place_index<5>, Fd{f})); }
  static Message listener(std::shared_ptr<XpcListener> l) { return Message(V(std::in_place_index<6>, std::move(l))); }
  static Message int64(std::int64_t v) { return Message(V(std::in_place_index<7>, v)); }
  static Message string(std::string s) { return Message(V(std::in_place_index<8>, std::move(s))); }
  static Message dictionary(Dictionary d = {}) { return Message(V(std::in_place_index<9>, std::move(d))); }
  static Message array(Array a = {}) { return Message(V(std::in_place_index<10>, std::move(a))); }
  static Message data(std::vector<std::uint8_t> b) { return Message(V(std::in_place_index<11>, Data{std::move(b)})); }
  static Message uint64(std::uint64_t v) { return Message(V(std::in_place_index<12>, v)); }
  static Message uuid(Uuid u) { return Message(V(std::in_place_index<13>, u)); }
  static Message error(MessageError e) { return Message(V(std::in_place_index<14>, e)); }

  XpcType kind() const;
  bool is_null() const { return v_.index() == 0; }
  const bool *as_bool() const { return std::get_if<1>(&v_); }
  const std::shared_ptr<XpcClient> *as_client() const { return std::get_if<2>(&v_); }
  const Date *as_date() const { return std::get_if<3>(&v_); }
  const double *as_double() const { return std::get_if<4>(&v_); }
  const Fd *as_fd() const { return std::get_if<5>(&v_); }
  const std::int64_t *as_int64() const { return std::get_if<7>(&v_); }
  const std::string *as_string() const { return std::get_if<8>(&v_); }
  const Dictionary *as_dictionary() const { return std::get_if<9>(&v_); }
  Dictionary *as_dictionary() { return std::get_if<9>(&v_); }
  const Array *as_array() const { return std::get_if<10>(&v_); }
  const Data *as_data() const { return std::get_if<11>(&v_); }
  const std::uint64_t *as_uint64() const { return std::get_if<12>(&v_); }
  const Uuid *as_uuid() const { return std::get_if<13>(&v_); }
  const MessageError *as_error() const { return std::get_if<14>(&v_); }

  friend bool operator==(const Message &a, const Message &b) { return a.v_ == b.v_; }

 private:
  using V = std::variant<std::monostate, bool, std::shared_ptr<XpcClient>, Date, double, Fd,
                         std::shared_ptr<XpcListener>, std::int64_t, std::string, Dictionary, Array, Data,
                         std::uint64_t, Uuid, MessageError>;
  explicit Message(V v) : v_(std::move(v)) {}
  V v_;
};

// A readable rendering for logs and test failures.
std::string describe(const Message &m);

// The kind a wire node says it holds (Unknown for a value that is no node).
XpcType variant_to_xpctype(GVariant *node);
// A message as a new wire node (full reference). Error values cannot be
// sent: "Cannot convert error to `xpc` object!". Connections, listeners and
// descriptors cannot cross the socket and go as null.
wuk::Result<GVariant *, std::string> message_to_variant(const Message &m);
// A wire node (from a peer: never trusted) as a message; containers at
// depth 64 or more and data above 64 MiB read as null.
Message variant_to_message(GVariant *node);
Message variant_to_message_at_depth(GVariant *node, int depth);

// Frames: 4-byte little-endian length, then the node's serialised bytes.
wuk::Result<std::vector<std::uint8_t>, std::string> encode_frame(const Message &m);
Message decode_frame_payload(std::vector<std::uint8_t> payload);

// Splits a byte stream into frame payloads; a length above the frame cap
// fails the stream before anything is allocated.
class FrameReader {
 public:
  // Bytes in; complete payloads out through `on_frame`. False once the
  // stream is refused (and from then on).
  bool feed(const std::uint8_t *data, std::size_t size,
            const std::function<void(std::vector<std::uint8_t> &&)> &on_frame);
  bool failed() const { return failed_; }
  std::size_t announced() const { return announced_; }

 private:
  std::array<std::uint8_t, 4> header_{};
  std::size_t header_have_ = 0;
  std::size_t announced_ = 0;
  std::vector<std::uint8_t> body_;
  bool failed_ = false;
};

// The peer of a connected socket as the kernel reports it.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// One message connection. Inbound messages queue in arrival order; a
// reader thread fills the queue. The stream ends (next_message gives none)
// when the peer closes, the connection fails or a frame is refused; an
// interruption would be a message of its own.
class XpcClient : public std::enable_shared_from_this<XpcClient> {
 public:
  // Connects to a socket path; a connection that cannot be made is a
  // client whose stream has already ended.
  static std::shared_ptr<XpcClient> connect(const std::string &socket_path);
  // Takes a connected socket.
  static std::shared_ptr<XpcClient> from_fd(int fd);
  ~XpcClient();
  XpcClient(const XpcClient &) = delete;
  XpcClient &operator=(const XpcClient &) = delete;

  // Called (from the reader thread) after each message is queued and when
  // the stream ends; set before messages matter.
  void set_wakeup(std::function<void()> wakeup);
  // The next message if one is queued; none when nothing is queued (see
  // ended()).
  std::optional<Message> try_next();
  // Blocks until a message or the end (none), at most `limit`.
  std::optional<Message> next_message(std::chrono::milliseconds limit = std::chrono::hours(24));
  bool ended();
  bool handler_running() const;

  // False when the message cannot be converted or written.
  bool send_message(const Message &m);

  // The peer's pid, effective uid and gid (SO_PEERCRED).
  std::optional<PeerCredentials> peer() const;
  pid_t get_pid() const;
  uid_t get_euid() const;
  // 32 bytes: uid, gid, pid and zeros (what the peer's identity is checked by).
  std::array<std::uint8_t, 32> audit_token() const;

  // Shuts the socket down and waits for the reader thread to finish.
  void cancel_and_wait();

 private:
  XpcClient() = default;
  void start(int fd);
  void reader_loop();
  void push(Message m);

  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_, write_mutex_;
  std::condition_variable cv_;
  std::deque<Message> inbound_;
  bool ended_ = false;
  bool running_ = false;
  std::function<void()> wakeup_;
};

// The listening end: accepted peers queue as clients.
class XpcListener {
 public:
  // Listens on a socket path (an old socket file there is replaced).
  static wuk::Result<std::shared_ptr<XpcListener>, std::string> listen(const std::string &socket_path);
  ~XpcListener();
  XpcListener(const XpcListener &) = delete;
  XpcListener &operator=(const XpcListener &) = delete;
  void set_wakeup(std::function<void()> wakeup);
  std::shared_ptr<XpcClient> try_accept();
  std::shared_ptr<XpcClient> accept(std::chrono::milliseconds limit);
  const std::string &path() const { return path_; }
  void cancel_and_wait();

 private:
  XpcListener() = default;
  void accept_loop();
  int fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::string path_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<XpcClient>> accepted_;
  bool running_ = false;
  std::function<void()> wakeup_;
};

}  // namespace zul::seamless
