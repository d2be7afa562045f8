// Decodes captured QUIC datagrams and their decrypted payloads with the
// library and prints the fields the cross-check compares with tshark's
// dissection, as tab-separated, comma-joined lists in the order of FIELDS in
// crosscheck.py.
//
// Input, one datagram a line: <frame number> TAB <UDP payload hex> TAB
// <short-header DCID length> TAB <decrypted payload hex>[,<decrypted payload hex>...]
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quic/connection.h"
#include "quic/frame.h"
#include "quic/packet.h"

using namespace quic;

namespace {

// A trailing odd digit is dropped, so "abc" gives the single byte 0xab. Writing the bound as i + 1
// < size keeps it from wrapping on an empty string, which gives an empty vector.
std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(Bytes b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    // High nibble first, in lower case: 0x4f becomes "4f".
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Keeps empty fields, because main addresses columns by position. An empty string gives no fields
// at all, not one empty field.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  // getline reports no field after a final separator, so it is added here: "a,b," gives "a", "b"
  // and "". Without this, a datagram line whose payload column is empty would have three columns
  // and main would skip it.
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

// This order fixes the output columns. A key passed to Out::add that is not listed here is
// collected but never printed, so a new field needs both.
const std::vector<std::string> kFields = {
    "quic.header_form", "quic.long.packet_type", "quic.dcid", "quic.scid", "quic.token_length", "quic.length",
    "quic.frame_type", "quic.stream.stream_id", "quic.stream.offset", "quic.stream.length",
    "quic.ack.largest_acknowledged", "quic.ack.ack_delay", "quic.ack.ack_range_count", "quic.ack.first_ack_range",
    "quic.ack.gap", "quic.ack.ack_range", "quic.ack.ect0_count", "quic.ack.ect1_count", "quic.ack.ecn_ce_count",
    "quic.crypto.offset", "quic.crypto.length", "quic.nt.length", "quic.nci.sequence", "quic.nci.retire_prior_to",
    "quic.nci.connection_id.length", "quic.md.maximum_data", "quic.msd.stream_id", "quic.msd.maximum_stream_data",
    "quic.cc.error_code", "quic.cc.error_code.app", "quic.cc.frame_type", "quic.cc.reason_phrase.length"};

// Collects the values of one datagram. A key seen in several packets or frames keeps its values in
// the order they were added, and these become the comma-joined list.
struct Out {
  std::map<std::string, std::vector<std::string>> f;
  void add(const std::string &k, uint64_t v) { f[k].push_back(std::to_string(v)); }
  void add(const std::string &k, const std::string &v) { f[k].push_back(v); }
};

// Returns false when the payload fails to decode.
bool dump_frames(Bytes payload, Out &o) {
  DecoderBuffer buf(payload);
  while (!buf.is_empty()) {
    // The type is read from a copy, because decode_frame must still find it at the front of buf.
    // It is needed later for the STREAM flag bits.
    DecoderBuffer peek = buf;
    uint64_t type = peek.take_varint().value().value();
    auto r = frame::decode_frame(buf);
    // Stops at the first undecodable frame. Values of the frames before it stay in o, and main
    // still prints them. The type is added only after this check, so the failed frame leaves no
    // entry.
    if (r.is_err()) {
      std::cerr << "decode error: " << r.error().display() << "\n";
      return false;
    }
    o.add("quic.frame_type", type);
    const frame::Frame &f = r.value().value;
    // A frame kind with no branch below contributes just its type.
    if (auto *s = std::get_if<frame::Stream>(&f)) {
      o.add("quic.stream.stream_id", s->stream_id.value());
      // The low type bits tell which optional fields were on the wire, so an omitted offset is not
      // printed as a value. Type 0x0a has a length but no offset; type 0x0e has both.
      if (type & 0x04) o.add("quic.stream.offset", s->offset.value());
      if (type & 0x02) o.add("quic.stream.length", s->data.size());
    } else if (auto *a = std::get_if<frame::Ack>(&f)) {
      o.add("quic.ack.largest_acknowledged", a->ranges.largest_acknowledged.value());
      o.add("quic.ack.ack_delay", a->ack_delay.value());
      // The wire count leaves out the first range, while range_count includes it: three ranges
      // print as 2.
      o.add("quic.ack.ack_range_count", a->ranges.range_count - 1);
      // Turns absolute ranges back into the relative wire values, going from the highest packet
      // numbers down. Ranges 90-100 and 80-85 give a first range of 10, then a gap of 90 - 85 - 2
      // = 3 and a range of 5. The subtraction relies on descending ranges with at least one
      // missing packet number between them, otherwise it would wrap.
      auto it = a->ranges.ack_ranges();
      bool first = true;
      uint64_t prev_smallest = 0;
      while (auto range = it.next()) {
        uint64_t len = range->largest.value() - range->smallest.value();
        if (first) {
          o.add("quic.ack.first_ack_range", len);
        } else {
          o.add("quic.ack.gap", prev_smallest - range->largest.value() - 2);
          o.add("quic.ack.ack_range", len);
        }
        prev_smallest = range->smallest.value();
        first = false;
      }
      if (a->ecn_counts) {
        o.add("quic.ack.ect0_count", a->ecn_counts->ect_0.value());
        o.add("quic.ack.ect1_count", a->ecn_counts->ect_1.value());
        o.add("quic.ack.ecn_ce_count", a->ecn_counts->ce.value());
      }
    } else if (auto *c = std::get_if<frame::Crypto>(&f)) {
      o.add("quic.crypto.offset", c->offset.value());
      o.add("quic.crypto.length", c->data.size());
    } else if (auto *t = std::get_if<frame::NewToken>(&f)) {
      o.add("quic.nt.length", t->token.size());
    } else if (auto *n = std::get_if<frame::NewConnectionId>(&f)) {
      o.add("quic.nci.sequence", n->sequence_number.value());
      o.add("quic.nci.retire_prior_to", n->retire_prior_to.value());
      o.add("quic.nci.connection_id.length", n->connection_id.size());
    } else if (auto *m = std::get_if<frame::MaxData>(&f)) {
      o.add("quic.md.maximum_data", m->maximum_data.value());
    } else if (auto *m = std::get_if<frame::MaxStreamData>(&f)) {
      o.add("quic.msd.stream_id", m->stream_id.value());
      o.add("quic.msd.maximum_stream_data", m->maximum_stream_data.value());
    } else if (auto *cc = std::get_if<frame::ConnectionClose>(&f)) {
      // Just the transport form of CONNECTION_CLOSE carries a frame type, so its presence selects
      // which of the two error code columns is filled. A missing reason phrase counts as length 0.
      o.add(cc->frame_type ? "quic.cc.error_code" : "quic.cc.error_code.app", cc->error_code.value());
      if (cc->frame_type) o.add("quic.cc.frame_type", cc->frame_type->value());
      o.add("quic.cc.reason_phrase.length", cc->reason ? cc->reason->size() : 0);
    }
    buf = r.value().rest;
  }
  return true;
}

// Peers that negotiated greasing of the fixed bit (RFC 9287) clear it; the
// library does not offer that extension and rejects such packets, so the dump
// sets the bit back before decoding and counts the packets on stderr.
void dump_headers(std::vector<uint8_t> datagram, size_t short_len, Out &o) {
  // The datagram is taken by value, so setting the fixed bit below changes a private copy that buf
  // points into.
  std::span<uint8_t> buf(datagram);
  const ConnectionInfo info{};
  // A short header does not state the length of its connection ID, so the length has to come from
  // the input line.
  const connection::id::Format format(short_len);
  while (!buf.empty()) {
    auto r = decode_packet(buf, info, format);
    if (r.is_err() && (r.error() == DecoderError::invariant("invalid packet") ||
                       r.error() == DecoderError::invariant("invalid version negotiation packet"))) {
      // buf has not moved, so continue decodes the same packet again with the bit set. Bits 4 and
      // 5, which hold the long packet type, are untouched.
      buf[0] |= 0x40;
      std::cerr << "greased fixed bit\n";
      continue;
    }
    if (r.is_err()) break;  // trailing bytes or padding after the last packet
    const ProtectedPacket &p = r.value().value;
    bool is_long = p.kind != ProtectedPacket::Kind::Short;
    o.add("quic.header_form", is_long ? 1 : 0);
    // The type bits are readable here because header protection masks only the low four bits of a
    // long header's first byte: 0xe3 gives 2. Version Negotiation has no type in those bits.
    if (is_long && p.kind != ProtectedPacket::Kind::VersionNegotiation) o.add("quic.long.packet_type", (p.first_byte >> 4) & 3);
    o.add("quic.dcid", hex(p.destination_connection_id()));
    if (is_long) o.add("quic.scid", hex(*p.source_connection_id()));
    if (p.kind == ProtectedPacket::Kind::Initial) o.add("quic.token_length", p.token.len());
    // The remaining kinds have no Length field. The value is recomputed as the bytes after
    // header_len: a 1200-byte packet with a header_len of 18 gives 1182.
    if (p.kind == ProtectedPacket::Kind::Initial || p.kind == ProtectedPacket::Kind::Handshake ||
        p.kind == ProtectedPacket::Kind::ZeroRtt)
      o.add("quic.length", p.packet.size() - p.header_len);
    // Moves on to the next packet coalesced into the same datagram.
    buf = r.value().rest;
  }
}

}  // namespace

// Each line with at least four columns gives one output row, even if decoding fails partway.
// Header values come from the raw datagram and frame values from the decrypted payloads, both
// gathered in one Out. The exit status is 1 if any payload failed to decode; a header that fails
// to decode does not affect it.
int main() {
  std::string line;
  int status = 0;
  while (std::getline(std::cin, line)) {
    auto cols = split(line, '\t');
    if (cols.size() < 4) continue;
    Out o;
    dump_headers(unhex(cols[1]), static_cast<size_t>(std::stoul(cols[2])), o);
    for (const std::string &h : split(cols[3], ',')) {
      if (h.empty()) continue;
      auto payload = unhex(h);
      if (!dump_frames(payload, o)) status = 1;
    }
    std::cout << cols[0];
    for (const auto &k : kFields) {
      std::cout << '\t';
      // operator[] creates an empty list for a field that never occurred, so its column is printed
      // empty and later columns keep their position.
      const auto &v = o.f[k];
      for (size_t i = 0; i < v.size(); ++i) std::cout << (i ? "," : "") << v[i];
    }
    std::cout << '\n';
  }
  return status;
}
