// Captures read by tshark and loopback captures by dumpcap.
#include "zul/testing/tshark.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "zul/testing/free_port.hpp"
#include "zul/testing/process.hpp"

namespace zul::testing {

namespace {

// The fields asked of tshark, one column each, in this order.
constexpr const char *kTsharkFields[] = {
    "udp.srcport",           "udp.dstport",        "quic.header_form",       "quic.version",
    "quic.long.packet_type", "quic.frame_type",    "quic.decryption_failed", "quic.remaining_payload",
    "_ws.malformed",         "_ws.expert.severity", "quic.cc.error_code",    "quic.cc.error_code.app",
    "udp.length",            "quic.key_phase",     "quic.stream.stream_id", "frame.number",
    "quic.packet_length",    "quic.dcid",
};
enum TsharkColumn { kSrc, kDst, kForm, kVersion, kLongType, kFrame, kFailed, kRemaining, kMalformed, kSeverity,
                    kCloseCode, kAppCloseCode, kUdpLength, kKeyPhase, kStreamId, kFrameNumber, kPacketLength,
                    kDcid, kColumns };
// A UDP payload above this was sent as a batch by segmentation offload and
// captured before the kernel split it (on loopback): tshark takes it for one
// packet and cannot open the rest.
constexpr std::uint64_t kTsharkLargestDatagram = 1500;
// Wireshark's expert severity of an error (a malformed packet is one).
constexpr unsigned long kTsharkSeverityError = 0x00800000;

std::vector<std::string> tshark_split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return out;
    at = next + 1;
  }
}

// The values of one column (several when a datagram holds several packets
// or frames); none for an empty column.
std::vector<std::string> tshark_values(const std::string &column) {
  if (column.empty()) return {};
  return tshark_split(column, ',');
}

std::uint64_t tshark_number(const std::string &text) { return std::strtoull(text.c_str(), nullptr, 0); }

std::vector<std::uint8_t> tshark_hex(const std::string &text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i] == ':') ++i;
    if (i + 1 >= text.size()) break;
    out.push_back(static_cast<std::uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

// A datagram with a packet tshark could not open that may be a small
// offload batch: where its last (short-header) packet starts, the ID it is
// sent to, and the packets left closed, counted once it is judged.
struct TsharkBatchSuspect {
  std::uint64_t frame = 0;
  std::size_t short_at = 0;
  std::vector<std::uint8_t> dcid;
  std::size_t closed = 0;
  bool after_close = false;
};

bool tshark_run(const std::vector<std::string> &argv, std::string &out, std::string &error) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  gchar *o = nullptr, *e = nullptr;
  gint status = 0;
  GError *err = nullptr;
  const bool ran = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &o, &e, &status,
                                &err);
  if (!ran) {
    error = std::string("cannot run ") + argv[0] + ": " + err->message;
    g_error_free(err);
    return false;
  }
  out = o ? o : "";
  const std::string diagnostics = e ? e : "";
  g_free(o);
  g_free(e);
  if (!g_spawn_check_wait_status(status, nullptr)) {
    error = argv[0] + " failed: " + diagnostics;
    return false;
  }
  return true;
}

}  // namespace

bool have_tshark() {
  if (!have_program("tshark")) return false;
  std::string out, error;
  return tshark_run({"tshark", "--version"}, out, error);
}

std::size_t QuicCapture::count(std::initializer_list<std::uint64_t> types) const {
  std::size_t n = 0;
  for (const std::uint64_t t : types) {
    auto it = frames.find(t);
    if (it != frames.end()) n += it->second;
  }
  return n;
}

std::string QuicCapture::describe() const {
  std::ostringstream s;
  s << "datagrams " << datagrams << ", packets " << packets << ", malformed " << malformed << ", undecrypted "
    << undecrypted << " (" << undecrypted_after_close << " after a close), offload batches " << offload_batches << " (" << small_offload_batches
    << " small), large datagrams " << large_datagrams << ", versions";
  for (const auto v : versions) s << " 0x" << std::hex << v << std::dec;
  s << ", long types";
  for (const auto &[t, n] : long_types) s << " " << t << ":" << n;
  s << ", frames";
  for (const auto &[t, n] : frames) s << " 0x" << std::hex << t << std::dec << ":" << n;
  if (!transport_close_codes.empty() || !application_close_codes.empty()) {
    s << ", closes";
    for (const auto code : transport_close_codes) s << " 0x" << std::hex << code << std::dec;
    for (const auto code : application_close_codes) s << " application 0x" << std::hex << code << std::dec;
  }
  if (!error.empty()) s << ", error: " << error;
  return s.str();
}

std::size_t offload_batch_segment(const std::vector<std::uint8_t> &payload, std::size_t short_at,
                                  const std::vector<std::uint8_t> &dcid) {
  const std::size_t n = payload.size();
  if (dcid.empty() || short_at >= n) return 0;
  // A packet to `dcid` begins at `at`: a short header is followed by the ID
  // itself, a long one (version 1) by its length and the ID.
  auto starts_packet = [&](std::size_t at) {
    if (at >= n || (payload[at] & 0x40) == 0) return false;
    std::size_t id_at = at + 1;
    if (payload[at] & 0x80) {
      if (at + 6 > n || payload[at + 1] != 0 || payload[at + 2] != 0 || payload[at + 3] != 0 || payload[at + 4] != 1 ||
          payload[at + 5] != dcid.size())
        return false;
      id_at = at + 6;
    }
    return id_at + dcid.size() <= n && std::equal(dcid.begin(), dcid.end(), payload.begin() + id_at);
  };
  // The short packet's header and an AEAD tag at least lie before the first
  // boundary inside it.
  for (std::size_t size = short_at + 1 + dcid.size() + 17; size < n; ++size) {
    bool all = true;
    for (std::size_t at = size; at < n && all; at += size) all = starts_packet(at);
    if (all) return size;
  }
  return 0;
}

QuicCapture read_quic_capture(const std::filesystem::path &capture, const std::filesystem::path &key_log,
                              std::uint16_t quic_port, const std::string &filter) {
  QuicCapture c;
  std::vector<std::string> argv{"tshark", "-n", "-r", capture.string(), "-d",
                                "udp.port==" + std::to_string(quic_port) + ",quic"};
  if (!key_log.empty()) argv.insert(argv.end(), {"-o", "tls.keylog_file:" + key_log.string()});
  // Dissecting the HTTP/3 bodies the peers' tests fetch would triple the
  // time and says nothing about QUIC.
  argv.insert(argv.end(), {"--disable-protocol", "http3"});
  argv.insert(argv.end(), {"-Y", filter.empty() ? "quic" : "quic && (" + filter + ")", "-T", "fields", "-E",
                           "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"});
  for (const char *f : kTsharkFields) argv.insert(argv.end(), {"-e", f});
  std::string out;
  if (!tshark_run(argv, out, c.error)) return c;
  std::istringstream lines(out);
  std::string line;
  std::vector<TsharkBatchSuspect> suspects;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto cols = tshark_split(line, '|');
    if (cols.size() < kColumns) continue;
    ++c.datagrams;
    for (const int p : {kSrc, kDst})
      for (const auto &v : tshark_values(cols[p])) c.ports.insert(static_cast<std::uint16_t>(tshark_number(v)));
    c.packets += tshark_values(cols[kForm]).size();
    for (const auto &v : tshark_values(cols[kVersion])) c.versions.insert(static_cast<std::uint32_t>(tshark_number(v)));
    for (const auto &v : tshark_values(cols[kLongType])) ++c.long_types[static_cast<unsigned>(tshark_number(v))];
    for (const auto &v : tshark_values(cols[kFrame])) ++c.frames[tshark_number(v)];
    const std::size_t closed_packets = tshark_values(cols[kFailed]).size() + tshark_values(cols[kRemaining]).size();
    const bool after_close = !c.transport_close_codes.empty() || !c.application_close_codes.empty();
    const auto forms = tshark_values(cols[kForm]);
    const auto lengths = tshark_values(cols[kPacketLength]);
    const auto dcids = tshark_values(cols[kDcid]);
    const bool large = tshark_number(cols[kUdpLength]) > kTsharkLargestDatagram + 8;
    if (large && closed_packets == 0 && !forms.empty()) {
      // Every packet in it opened: one datagram of a path that carries
      // more than 1500 bytes (loopback), not a batch.
      ++c.large_datagrams;
    } else if (large) {
      ++c.offload_batches;
    } else if (closed_packets > 0 && !forms.empty() && forms.back() == "0" && lengths.size() == forms.size() &&
               dcids.size() == forms.size()) {
      // Judged below, on the datagram's bytes.
      TsharkBatchSuspect b;
      b.frame = tshark_number(cols[kFrameNumber]);
      for (std::size_t i = 0; i + 1 < lengths.size(); ++i) b.short_at += tshark_number(lengths[i]);
      b.dcid = tshark_hex(dcids.back());
      b.closed = closed_packets;
      b.after_close = after_close;
      suspects.push_back(std::move(b));
    } else {
      (after_close ? c.undecrypted_after_close : c.undecrypted) += closed_packets;
    }
    bool bad = !cols[kMalformed].empty();
    for (const auto &v : tshark_values(cols[kSeverity]))
      if (tshark_number(v) >= kTsharkSeverityError) bad = true;
    if (bad) ++c.malformed;
    for (const auto &v : tshark_values(cols[kStreamId])) c.streams.insert(tshark_number(v));
    for (const auto &v : tshark_values(cols[kKeyPhase])) c.key_phases.insert(v == "1" || v == "True");
    for (const auto &v : tshark_values(cols[kCloseCode])) c.transport_close_codes.push_back(tshark_number(v));
    for (const auto &v : tshark_values(cols[kAppCloseCode])) c.application_close_codes.push_back(tshark_number(v));
  }
  if (suspects.empty()) return c;
  // The bytes of the suspects, asked of tshark apart: every datagram's would
  // make the first pass's output as large as the capture.
  std::string frames;
  for (const auto &b : suspects) frames += (frames.empty() ? "" : " ") + std::to_string(b.frame);
  std::string payloads;
  if (!tshark_run({"tshark", "-n", "-r", capture.string(), "-Y", "frame.number in {" + frames + "}", "-T", "fields",
                   "-E", "separator=|", "-e", "frame.number", "-e", "udp.payload"},
                  payloads, c.error))
    return c;
  std::map<std::uint64_t, std::vector<std::uint8_t>> bytes;
  std::istringstream rows(payloads);
  while (std::getline(rows, line)) {
    const auto cols = tshark_split(line, '|');
    if (cols.size() >= 2) bytes[tshark_number(cols[0])] = tshark_hex(cols[1]);
  }
  for (const auto &b : suspects) {
    if (offload_batch_segment(bytes[b.frame], b.short_at, b.dcid) > 0)
      ++c.small_offload_batches;
    else
      (b.after_close ? c.undecrypted_after_close : c.undecrypted) += b.closed;
  }
  return c;
}

namespace {

// The value of the PDML attribute show="..." of one line; empty when absent.
std::string tshark_pdml_show(const std::string &line) {
  const auto at = line.find(" show=\"");
  if (at == std::string::npos) return {};
  const auto from = at + 7;
  const auto to = line.find('"', from);
  return to == std::string::npos ? std::string() : line.substr(from, to - from);
}

// The line is a PDML field element of this name.
bool tshark_pdml_is(const std::string &line, const char *name) {
  return line.find(std::string("<field name=\"") + name + "\"") != std::string::npos;
}

}  // namespace

QuicPackets read_quic_packets(const std::filesystem::path &capture, const std::filesystem::path &key_log,
                              std::uint16_t quic_port, const std::string &filter) {
  QuicPackets result;
  std::vector<std::string> argv{"tshark", "-n", "-r", capture.string(), "-d",
                                "udp.port==" + std::to_string(quic_port) + ",quic"};
  if (!key_log.empty()) argv.insert(argv.end(), {"-o", "tls.keylog_file:" + key_log.string()});
  argv.insert(argv.end(), {"--disable-protocol", "http3"});
  // The packet tree in PDML, one field a line: only there do the frames
  // stay with the packet of a coalesced datagram they came in. Only the UDP
  // and QUIC layers are written out in full.
  argv.insert(argv.end(), {"-Y", filter.empty() ? "quic" : "quic && (" + filter + ")", "-T", "pdml", "-J", "udp quic"});
  std::string out;
  if (!tshark_run(argv, out, result.error)) return result;
  std::istringstream lines(out);
  std::string line;
  std::size_t datagram = 0;
  bool in_datagram = false;
  std::uint16_t src = 0, dst = 0;
  QuicPacket *packet = nullptr;
  bool failed = false;
  auto finish = [&] {
    if (packet) packet->decrypted = !failed && !packet->frames.empty();
    packet = nullptr;
    failed = false;
  };
  while (std::getline(lines, line)) {
    if (line.find("<packet>") != std::string::npos) {
      finish();
      if (in_datagram) ++datagram;
      in_datagram = true;
      src = dst = 0;
    } else if (line.find("<proto name=\"quic\"") != std::string::npos) {
      finish();
      QuicPacket p;
      p.datagram = datagram;
      p.src_port = src;
      p.dst_port = dst;
      result.packets.push_back(p);
      packet = &result.packets.back();
    } else if (!packet && tshark_pdml_is(line, "udp.srcport")) {
      if (!src) src = static_cast<std::uint16_t>(tshark_number(tshark_pdml_show(line)));
    } else if (!packet && tshark_pdml_is(line, "udp.dstport")) {
      if (!dst) dst = static_cast<std::uint16_t>(tshark_number(tshark_pdml_show(line)));
    } else if (!packet) {
      continue;
    } else if (tshark_pdml_is(line, "quic.long.packet_type")) {
      packet->long_type = static_cast<int>(tshark_number(tshark_pdml_show(line)));
    } else if (tshark_pdml_is(line, "quic.packet_number")) {
      if (!packet->has_number) {
        packet->has_number = true;
        packet->number = tshark_number(tshark_pdml_show(line));
      }
    } else if (tshark_pdml_is(line, "quic.frame_type")) {
      packet->frames.push_back(tshark_number(tshark_pdml_show(line)));
    } else if (tshark_pdml_is(line, "quic.decryption_failed") || tshark_pdml_is(line, "quic.remaining_payload")) {
      failed = true;
    }
  }
  finish();
  return result;
}

namespace {

// The number of the last "Packets: N" line dumpcap wrote (0 before any).
std::size_t capture_count(const std::filesystem::path &log, std::string *text = nullptr) {
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  const std::string s = all.str();
  if (text) *text = s;
  const auto at = s.rfind("Packets: ");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(s.c_str() + at + 9, nullptr, 10));
}

// A one-byte datagram to the sentinel port: no QUIC packet starts with 0 (the
// fixed bit is clear), so tshark's QUIC dissection passes it by.
void capture_sentinel(int fd, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const std::uint8_t zero = 0;
  (void)sendto(fd, &zero, 1, 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
}

}  // namespace

LoopbackCapture::LoopbackCapture(const std::filesystem::path &file, std::uint16_t port) {
  if (!have_program("dumpcap")) {
    error_ = "dumpcap (Debian package tshark) not installed";
    return;
  }
  // dumpcap's own output goes beside the capture, in a folder of its own.
  dir_ = file.parent_path() / (file.filename().string() + ".dumpcap");
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sentinel_port_ = free_port();
  // A large kernel buffer: a bulk transfer on loopback must not outrun it.
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"dumpcap", "-i", "lo", "-B", "64", "-f",
                               "udp port " + std::to_string(port) + " or udp port " + std::to_string(sentinel_port_),
                               "-w", file.string()},
      dir_);
  // dumpcap says it is capturing before its ring is running: capturing has
  // begun once a sentinel datagram is counted.
  const auto log = dir_ / "dumpcap.out";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    capture_sentinel(fd_, sentinel_port_);
    std::string text;
    if (capture_count(log, &text) > 0) return;
    if (!proc_->running()) {
      error_ = "dumpcap cannot capture on lo: " + text;
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      error_ = "dumpcap did not start capturing within 20 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  proc_.reset();
}

void LoopbackCapture::stop() {
  if (!proc_) return;
  // What was captured before a later sentinel has been written once that
  // sentinel is counted. dumpcap reports its count from time to time, and
  // the count read first may be older than the last datagrams it has
  // read: one rise may only bring those, and the datagrams after them
  // still wait in the kernel's buffer (lost when dumpcap ends). Two rises
  // while sentinels keep coming are two reports after this call began.
  const auto log = dir_ / "dumpcap.out";
  std::size_t seen = capture_count(log);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int rises = 0; rises < 2 && std::chrono::steady_clock::now() < end && proc_->running();) {
    capture_sentinel(fd_, sentinel_port_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = capture_count(log);
    if (now > seen) {
      seen = now;
      ++rises;
    }
  }
  // dumpcap writes out what it holds as it ends: on a loaded machine that
  // can take longer than the second Process gives a program before it is
  // killed (which would cut the file short).
  if (!proc_->terminate(std::chrono::seconds(10)) && error_.empty())
    error_ = "dumpcap did not end within 10 s of being asked: the capture may be incomplete";
  proc_.reset();
}

LoopbackCapture::~LoopbackCapture() {
  proc_.reset();
  if (fd_ >= 0) close(fd_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace zul::testing
