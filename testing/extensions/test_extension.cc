// zul-test-extension: a scripted extension program for the host's tests.
//
// The script is the file named by $ZUL_TEST_EXTENSION_SCRIPT, else
// "<argv[0]>.script"; what it receives goes, one line per message, to
// $ZUL_TEST_EXTENSION_REPORT, else "<argv[0]>.report". One command a line:
//
//   send HEX                 raw bytes on standard output
//   request ID KIND [ARGS]   one request: info, manifest, setup NAME [PID],
//                            close NAME, cursor X Y, cursor-empty, views,
//                            inside X Y, metric NAME OP VALUE, kind12
//   flood N                  N info requests at once
//   expect-response ID       read until the response to ID
//   expect-event ready|closed NAME
//   connect NAME [TOKENHEX]  connect to NAME's relay and send its token
//                            (or the given bytes)
//   exchange NAME COUNT      write COUNT pattern bytes to the relay while
//                            reading COUNT back; reports whether they match
//   relay-write NAME COUNT   write COUNT pattern bytes
//   relay-read NAME COUNT    read COUNT bytes and report them
//   relay-close NAME
//   env NAME                 report the environment variable NAME
//   sleep MS | close-stdout | close-stdin | ignore-sigint | ignore-sigterm | exit CODE
//
// Report lines: "response ID STATUS CASE NAME", "event ready|closed NAME",
// "setup NAME PATH TOKENLEN", "exchange NAME ok|mismatch N", "read NAME N",
// "stdin closed", "env NAME VALUE" ("env NAME" when unset).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zul/extensions.pb-c.h"

namespace {

// main sets this before the first te_line call and falls back to stderr, so te_line can write
// without a null check.
FILE *te_report = nullptr;

// What a successful setup response told us about one relay, plus the socket that te_connect opens
// to it. fd is -1 until then and again after relay-close, so reads and writes on it fail instead
// of reaching another descriptor.
struct TeRelay {
  std::string path;
  std::vector<std::uint8_t> token;
  int fd = -1;
};
// Keyed by channel name, with "-" for the empty name, both in scripts and in the responses stored
// here. Lookups use operator[], so an unknown name creates an entry with no path, no token and fd
// -1.
std::map<std::string, TeRelay> te_relays;

// Flushes after each line, so a test that watches the report sees a step as soon as it is done and
// a killed process loses no finished line.
void te_line(const std::string &text) {
  std::fprintf(te_report, "%s\n", text.c_str());
  std::fflush(te_report);
}

// write may take only part of the buffer, so the loop moves on by what was taken. A signal is
// retried; another error returns false, and bytes already written stay written.
bool te_write_all(int fd, const void *data, std::size_t n) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// False also means that the input ended after some of the n bytes had come; the caller cannot tell
// how many. With n of 0 it returns true without reading.
bool te_read_all(int fd, void *data, std::size_t n) {
  auto *p = static_cast<std::uint8_t *>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Takes two digits at a time and drops an odd last one: "0a1" gives the single byte 0x0a. An empty
// string gives no bytes.
std::vector<std::uint8_t> te_hex(const std::string &hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Wraps the request in the outer message and sends it as one frame: a four-byte length, then the
// packed message. The structs only borrow their strings and bodies, so whatever r points to must
// live until this returns.
void te_send_request(Zul__Extensions__Request &r) {
  Zul__Extensions__ExtensionMessage m = ZUL__EXTENSIONS__EXTENSION_MESSAGE__INIT;
  m.msg_case = ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG_REQUEST;
  m.request = &r;
  // The pack call writes without knowing the buffer's size, so the size has to be asked first and
  // the frame made to fit.
  const std::size_t n = zul__extensions__extension_message__get_packed_size(&m);
  std::vector<std::uint8_t> frame(4 + n);
  // Low byte first: a message of 300 bytes (0x12c) gets the prefix 2c 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = std::uint8_t(n >> (8 * i));
  zul__extensions__extension_message__pack(&m, frame.data() + 4);
  // The result is ignored, so a script goes on to its next command after close-stdout or after the
  // host has closed the pipe.
  te_write_all(1, frame.data(), frame.size());
}

// Reads ID and KIND, fills the one body that KIND selects and sends it through te_send_request. An
// unknown KIND selects no body, so the request goes out with its ID alone.
void te_request(std::istringstream &in) {
  std::string id, kind;
  in >> id >> kind;
  Zul__Extensions__Request r = ZUL__EXTENSIONS__REQUEST__INIT;
  r.request_id = id.data();
  // The bodies are declared here and not in their branches because r keeps a pointer to one of
  // them until the send at the end.
  Zul__Extensions__GetZulInfoRequest info = ZUL__EXTENSIONS__GET_ZUL_INFO_REQUEST__INIT;
  Zul__Extensions__GetManifestRequest manifest = ZUL__EXTENSIONS__GET_MANIFEST_REQUEST__INIT;
  Zul__Extensions__SetupVirtualChannelRequest setup = ZUL__EXTENSIONS__SETUP_VIRTUAL_CHANNEL_REQUEST__INIT;
  Zul__Extensions__CloseVirtualChannelRequest close = ZUL__EXTENSIONS__CLOSE_VIRTUAL_CHANNEL_REQUEST__INIT;
  Zul__Extensions__SetCursorPointRequest cursor = ZUL__EXTENSIONS__SET_CURSOR_POINT_REQUEST__INIT;
  Zul__Extensions__GetStreamingViewsRequest views = ZUL__EXTENSIONS__GET_STREAMING_VIEWS_REQUEST__INIT;
  Zul__Extensions__IsPointInsideStreamingViewsRequest inside = ZUL__EXTENSIONS__IS_POINT_INSIDE_STREAMING_VIEWS_REQUEST__INIT;
  Zul__Extensions__UpdateMetricRequest metric = ZUL__EXTENSIONS__UPDATE_METRIC_REQUEST__INIT;
  Zul__Extensions__Point point = ZUL__EXTENSIONS__POINT__INIT;
  std::string name;
  if (kind == "info") {
    r.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_GET_ZUL_INFO_REQUEST;
    r.get_zul_info_request = &info;
  } else if (kind == "manifest") {
    r.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_GET_MANIFEST_REQUEST;
    r.get_manifest_request = &manifest;
  } else if (kind == "setup") {
    in >> name;
    // Words are read with >>, which cannot yield an empty one, so "-" stands for the empty channel
    // name.
    if (name == "-") name.clear();
    // When the line has no PID, the extraction fails before it touches pid and the process's own
    // id stays.
    long long pid = ::getpid();
    in >> pid;
    setup.virtual_channel_name = name.data();
    setup.relay_client_process_id = pid;
    r.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_SETUP_VIRTUAL_CHANNEL_REQUEST;
    r.setup_virtual_channel_request = &setup;
  } else if (kind == "close") {
    in >> name;
    if (name == "-") name.clear();
    close.virtual_channel_name = name.data();
    r.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_CLOSE_VIRTUAL_CHANNEL_REQUEST;
    r.close_virtual_channel_request = &close;
  } else if (kind == "cursor" || kind == "cursor-empty") {
    // cursor-empty leaves cursor.point null, so the host receives a cursor request without a
    // point.
    if (kind == "cursor") {
      in >> point.x >> point.y;
      cursor.point = &point;
    }
    r.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_SET_CURSOR_POINT_REQUEST;
    r.set_cursor_point_request = &cursor;
  } else if (kind == "views") {
    r.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_GET_STREAMING_VIEWS_REQUEST;
    r.get_streaming_views_request = &views;
  } else if (kind == "inside") {
    in >> point.x >> point.y;
    inside.point = &point;
    r.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_IS_POINT_INSIDE_STREAMING_VIEWS_REQUEST;
    r.is_point_inside_streaming_views_request = &inside;
  } else if (kind == "metric") {
    // The operation is a plain number in the script and is cast unchecked, so values that the enum
    // does not list can be sent too.
    int op = 0;
    in >> name >> op >> metric.value;
    metric.name = name.data();
    metric.operation = static_cast<Zul__Extensions__UpdateMetricRequest__Operation>(op);
    r.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_UPDATE_METRIC_REQUEST;
    r.update_metric_request = &metric;
  } else if (kind == "kind12") {
    // A case number the schema does not assign: written by hand.
    std::vector<std::uint8_t> body{0x0a};
    // The lengths are single bytes, which protobuf reads as such only below 128, so the ID may
    // have at most 123 characters. For ID "k", req becomes 0a 01 6b 62 00, body becomes 0a 05 and
    // those five bytes, and the frame's length is 7.
    std::vector<std::uint8_t> req{0x0a, std::uint8_t(id.size())};
    req.insert(req.end(), id.begin(), id.end());
    req.push_back(0x62);  // field 12, length-delimited
    req.push_back(0x00);
    body.push_back(std::uint8_t(req.size()));
    body.insert(body.end(), req.begin(), req.end());
    std::vector<std::uint8_t> frame{std::uint8_t(body.size()), 0, 0, 0};
    frame.insert(frame.end(), body.begin(), body.end());
    te_write_all(1, frame.data(), frame.size());
    // Leaves before te_send_request, which would send a second request with the same ID.
    return;
  }
  te_send_request(r);
}

// Reads host frames until `done` accepts one; false at end of input.
template <typename F>
bool te_read_until(F done) {
  // Frames that `done` refuses are still reported, and their setup data is kept, but they are used
  // up. If a script waits for ID 2 and the response to ID 1 comes first, a later wait for ID 1
  // will not find it.
  for (;;) {
    std::uint8_t header[4];
    // The end of input between two frames and in the middle of a header both give the line "eof".
    if (!te_read_all(0, header, 4)) {
      te_line("eof");
      return false;
    }
    // The top byte is made unsigned before the shift, because 0x80 or more shifted by 24 would not
    // fit in an int.
    const std::uint32_t n = header[0] | header[1] << 8 | header[2] << 16 | std::uint32_t(header[3]) << 24;
    std::vector<std::uint8_t> body(n);
    if (!te_read_all(0, body.data(), n)) {
      te_line("eof");
      return false;
    }
    Zul__Extensions__ZulMessage *m = zul__extensions__zul_message__unpack(nullptr, n, body.data());
    // The length prefix has already brought the input to the next frame, so one that does not
    // decode can be reported and passed over.
    if (m == nullptr) {
      te_line("undecodable");
      continue;
    }
    // Carries the answer of `done` past the release of m at the end of the pass.
    bool matched = false;
    if (m->msg_case == ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_RESPONSE) {
      const auto &r = *m->response;
      // A placeholder, so that the report line keeps its number of words when the response has no
      // name.
      std::string name = "-";
      if (r.response_case == ZUL__EXTENSIONS__RESPONSE__RESPONSE_SETUP_VIRTUAL_CHANNEL_RESPONSE) {
        const auto &s = *r.setup_virtual_channel_response;
        if (s.virtual_channel_name != nullptr && *s.virtual_channel_name) name = s.virtual_channel_name;
        if (r.status == ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS) {
          // A second setup of the same name replaces path and token but leaves an open fd as it
          // is.
          TeRelay &relay = te_relays[name];
          relay.path = s.relay_path != nullptr ? s.relay_path : "";
          // The token is copied because m, which owns these bytes, is freed at the end of this
          // pass.
          relay.token.assign(s.virtual_channel_auth_token.data,
                             s.virtual_channel_auth_token.data + s.virtual_channel_auth_token.len);
          te_line("setup " + name + " " + relay.path + " " + std::to_string(relay.token.size()));
        }
      } else if (r.response_case == ZUL__EXTENSIONS__RESPONSE__RESPONSE_CLOSE_VIRTUAL_CHANNEL_RESPONSE) {
        const auto &c = *r.close_virtual_channel_response;
        if (c.virtual_channel_name != nullptr && *c.virtual_channel_name) name = c.virtual_channel_name;
      } else if (r.response_case == ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_MANIFEST_RESPONSE) {
        name = r.get_manifest_response->manifest_path != nullptr ? r.get_manifest_response->manifest_path : "-";
      } else if (r.response_case == ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_ZUL_INFO_RESPONSE) {
        const auto &i = *r.get_zul_info_response;
        // Joined with commas and without spaces, so all of it stays one word of the report line.
        name = "role=" + std::to_string(i.zul_role) + ",pid=" + std::to_string(i.zul_process_id) + ",sdk=" +
               (i.ext_sdk_version != nullptr ? std::to_string(i.ext_sdk_version->major) + "." +
                                                   std::to_string(i.ext_sdk_version->minor) + "." +
                                                   std::to_string(i.ext_sdk_version->revision)
                                             : std::string("none"));
      } else if (r.response_case == ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_STREAMING_VIEWS_RESPONSE) {
        const auto *v = r.get_streaming_views_response->streaming_views;
        name = "views=" + std::to_string(v != nullptr ? v->n_streaming_view : 0);
      }
      // Written before `done` is asked, so the report also shows responses that the script was not
      // waiting for.
      te_line("response " + std::string(r.request_id != nullptr ? r.request_id : "") + " " +
              std::to_string(r.status) + " " + std::to_string(r.response_case) + " " + name);
      matched = done(m);
    } else if (m->msg_case == ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_EVENT) {
      const auto &e = *m->event;
      if (e.event_case == ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_READY_EVENT)
        te_line(std::string("event ready ") + e.virtual_channel_ready_event->virtual_channel_name);
      else if (e.event_case == ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_CLOSED_EVENT)
        te_line(std::string("event closed ") + e.virtual_channel_closed_event->virtual_channel_name);
      else if (e.event_case == ZUL__EXTENSIONS__EVENT__EVENT_STREAMING_VIEWS_CHANGED_EVENT)
        te_line("event views " + std::to_string(e.streaming_views_changed_event->streaming_views != nullptr
                                                     ? e.streaming_views_changed_event->streaming_views->n_streaming_view
                                                     : 0));
      matched = done(m);
    }
    // From here on pointers into m are dead, so `done` must not keep one.
    zul__extensions__zul_message__free_unpacked(m, nullptr);
    if (matched) return true;
  }
}

// The (i >> 8) term shifts the pattern by one every 256 bytes: position 0 gives 0, position 1
// gives 7 and position 256 gives 1, not 0. A lost or doubled block of 256 bytes therefore shows up
// as a mismatch. The pattern repeats after 65536 bytes.
std::uint8_t te_pattern(std::size_t i) { return std::uint8_t((i * 7 + (i >> 8)) & 0xff); }

// Needs an earlier setup response for the name, since te_read_until stores the path and token used
// here. A failed connect is reported and the script goes on.
void te_connect(const std::string &name, const std::string &token_hex) {
  TeRelay &relay = te_relays[name];
  relay.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf ends the path with a NUL and cuts one that is longer than sun_path.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", relay.path.c_str());
  if (::connect(relay.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    te_line("connect " + name + " failed");
    return;
  }
  // Bytes given in the script replace the stored token, so a wrong or short token can be tried.
  const std::vector<std::uint8_t> token = token_hex.empty() ? relay.token : te_hex(token_hex);
  te_write_all(relay.fd, token.data(), token.size());
  te_line("connect " + name + " sent " + std::to_string(token.size()));
}

// Writes and reads take turns under poll with the socket set to non-blocking. Writing all of COUNT
// first could hang: once the buffers in both directions are full, neither side could go on.
void te_exchange(const std::string &name, std::size_t count) {
  TeRelay &relay = te_relays[name];
  ::fcntl(relay.fd, F_SETFL, ::fcntl(relay.fd, F_GETFL) | O_NONBLOCK);
  // Both counters are also positions in the pattern, which is how it runs on unbroken across
  // chunks of any size.
  std::size_t sent = 0, got = 0;
  bool same = true;
  std::vector<std::uint8_t> out(65536), in(65536);
  while (got < count) {
    // POLLOUT is asked for only while bytes are left to send; later the writable socket would wake
    // poll again and again.
    pollfd p{relay.fd, short(POLLIN | (sent < count ? POLLOUT : 0)), 0};
    // Thirty seconds without an event end the exchange, which then reports what has arrived so
    // far.
    if (::poll(&p, 1, 30000) <= 0) break;
    if ((p.revents & POLLOUT) && sent < count) {
      // With COUNT 100000 the first chunk is 65536 bytes. If the socket takes only 40000 of them,
      // the next pass builds its chunk again from position 40000.
      const std::size_t n = std::min(out.size(), count - sent);
      for (std::size_t i = 0; i < n; ++i) out[i] = te_pattern(sent + i);
      const ssize_t w = ::write(relay.fd, out.data(), n);
      if (w > 0) sent += std::size_t(w);
    }
    // A hang-up is read as well, because data may still be waiting in front of the end.
    if (p.revents & (POLLIN | POLLHUP)) {
      const ssize_t r = ::read(relay.fd, in.data(), in.size());
      if (r <= 0) break;
      for (ssize_t i = 0; i < r; ++i) same = same && in[std::size_t(i)] == te_pattern(got + std::size_t(i));
      got += std::size_t(r);
    }
  }
  ::fcntl(relay.fd, F_SETFL, ::fcntl(relay.fd, F_GETFL) & ~O_NONBLOCK);
  // "ok" needs matching bytes and exactly COUNT of them, so an early end and surplus bytes both
  // count as a mismatch. COUNT 0 gives "ok 0".
  te_line("exchange " + name + " " + (same && got == count ? "ok" : "mismatch") + " " + std::to_string(got));
}

// Runs the commands strictly in order and returns the process's exit code: CODE from exit, 3 when
// the input ends during an expect command, 0 at the end of the script.
int te_run(std::istream &script) {
  std::string text;
  while (std::getline(script, text)) {
    std::istringstream in(text);
    std::string cmd;
    in >> cmd;
    if (cmd.empty() || cmd[0] == '#') continue;
    if (cmd == "send") {
      std::string hex;
      in >> hex;
      // No length prefix is added here: the script spells out the whole frame, and so can also
      // send a broken one.
      auto bytes = te_hex(hex);
      te_write_all(1, bytes.data(), bytes.size());
    } else if (cmd == "request") {
      te_request(in);
    } else if (cmd == "flood") {
      int n = 0;
      in >> n;
      // Sends IDs f0, f1 and so on without reading in between; the responses wait in the pipe
      // until an expect command reads them.
      for (int i = 0; i < n; ++i) {
        std::istringstream one("f" + std::to_string(i) + " info");
        te_request(one);
      }
    } else if (cmd == "expect-response") {
      std::string id;
      in >> id;
      if (!te_read_until([&](Zul__Extensions__ZulMessage *m) {
            return m->msg_case == ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_RESPONSE && m->response->request_id == id;
          }))
        return 3;
    } else if (cmd == "expect-event") {
      std::string kind, name;
      in >> kind >> name;
      if (!te_read_until([&](Zul__Extensions__ZulMessage *m) {
            if (m->msg_case != ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_EVENT) return false;
            const auto &e = *m->event;
            if (kind == "ready" && e.event_case == ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_READY_EVENT)
              return name == e.virtual_channel_ready_event->virtual_channel_name;
            if (kind == "closed" && e.event_case == ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_CLOSED_EVENT)
              return name == e.virtual_channel_closed_event->virtual_channel_name;
            // "views" accepts the next change event whatever it holds; no name is compared.
            return kind == "views" && e.event_case == ZUL__EXTENSIONS__EVENT__EVENT_STREAMING_VIEWS_CHANGED_EVENT;
          }))
        return 3;
    } else if (cmd == "connect") {
      std::string name, token;
      in >> name >> token;
      te_connect(name, token);
    } else if (cmd == "exchange") {
      std::string name;
      std::size_t count = 0;
      in >> name >> count;
      te_exchange(name, count);
    } else if (cmd == "relay-write") {
      std::string name;
      std::size_t count = 0;
      in >> name >> count;
      std::vector<std::uint8_t> out(count);
      // Each relay-write starts the pattern at position 0 again and does not continue the one
      // before.
      for (std::size_t i = 0; i < count; ++i) out[i] = te_pattern(i);
      te_write_all(te_relays[name].fd, out.data(), out.size());
    } else if (cmd == "relay-read") {
      std::string name;
      std::size_t count = 0;
      in >> name >> count;
      std::vector<std::uint8_t> buf(count);
      // Blocks until COUNT bytes have come or the relay ends. The bytes themselves are not
      // compared with the pattern.
      const bool ok = te_read_all(te_relays[name].fd, buf.data(), count);
      te_line("read " + name + " " + (ok ? std::to_string(count) : std::string("eof")));
    } else if (cmd == "relay-close") {
      std::string name;
      in >> name;
      ::close(te_relays[name].fd);
      // The system may give the closed number to another file, so it must not stay in the entry.
      te_relays[name].fd = -1;
    } else if (cmd == "sleep") {
      int ms = 0;
      in >> ms;
      ::usleep(static_cast<useconds_t>(ms) * 1000);
    } else if (cmd == "close-stdout") {
      ::close(1);
    } else if (cmd == "close-stdin") {
      ::close(0);
      te_line("stdin closed");
    } else if (cmd == "ignore-sigint") {
      ::signal(SIGINT, SIG_IGN);
    } else if (cmd == "ignore-sigterm") {
      ::signal(SIGTERM, SIG_IGN);
      // Reported after the signal is ignored, so a test that waits for this line can send SIGTERM
      // without ending the process.
      te_line("ignoring SIGTERM");
    } else if (cmd == "env") {
      // What the host handed over in the environment: "env NAME VALUE",
      // "env NAME" when unset.
      std::string name;
      in >> name;
      const char *value = std::getenv(name.c_str());
      te_line("env " + name + (value != nullptr ? std::string(" ") + value : std::string()));
    } else if (cmd == "exit") {
      int code = 0;
      in >> code;
      return code;
    } else {
      te_line("unknown command " + cmd);
    }
  }
  return 0;
}

}  // namespace

int main(int, char **argv) {
  const char *script_env = std::getenv("ZUL_TEST_EXTENSION_SCRIPT");
  const char *report_env = std::getenv("ZUL_TEST_EXTENSION_REPORT");
  const std::string script_path = script_env != nullptr ? script_env : std::string(argv[0]) + ".script";
  const std::string report_path = report_env != nullptr ? report_env : std::string(argv[0]) + ".report";
  // A relay that closed is seen as a failed write, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Opened for appending, so a program started again adds to the report of its earlier runs.
  te_report = std::fopen(report_path.c_str(), "a");
  if (te_report == nullptr) te_report = stderr;
  // A script that cannot be opened reads as an empty one: the report gets "started" and "exit 0".
  std::ifstream script(script_path);
  te_line("started " + std::to_string(::getpid()));
  const int code = te_run(script);
  te_line("exit " + std::to_string(code));
  return code;
}
