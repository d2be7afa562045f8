// Captures checked by an independent dissector: Wireshark's tshark reads a
// pcap of QUIC traffic (decrypting it with an NSS key log the test asked a
// peer to write) and says what it found, and dumpcap records a loopback
// UDP port for runs that have no relay to write a capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zul::testing {

class Process;

// tshark is installed and runs.
bool have_tshark();

// What tshark saw in the QUIC datagrams of a capture.
struct QuicCapture {
  std::string error;             // empty when tshark read the capture
  std::size_t datagrams = 0;     // UDP datagrams dissected as QUIC
  std::size_t packets = 0;       // QUIC packets in them (coalesced ones counted apart)
  std::size_t malformed = 0;     // datagrams tshark marked malformed or with an error
  std::size_t undecrypted = 0;   // packets whose payload stayed closed (batches aside)
  // The same once a CONNECTION_CLOSE was seen: a peer that has dropped the
  // connection answers what still comes with a stateless reset, which no
  // key opens.
  std::size_t undecrypted_after_close = 0;
  // Datagrams longer than 1500 bytes with a packet left closed:
  // segmentation-offload batches a loopback capture sees before the kernel
  // splits them. tshark takes each for one packet, so their packets after
  // the first are not dissected (and not counted as undecrypted); a relay's
  // capture has none.
  std::size_t offload_batches = 0;
  // Datagrams longer than 1500 bytes whose packets all opened: what a path
  // with a larger MTU (loopback) carries.
  std::size_t large_datagrams = 0;
  // Batches no longer than a path carries (a few small datagrams sent
  // together), known by their layout: the packet tshark could not open has
  // a short header and runs across a segment boundary, and every boundary
  // starts a packet to the same connection ID (see offload_batch_segment).
  // Not counted as undecrypted; any other packet that stays closed is.
  std::size_t small_offload_batches = 0;
  std::set<std::uint32_t> versions;                 // of the long headers, Version Negotiation's 0 included
  std::map<unsigned, std::size_t> long_types;       // long packet type (0 Initial .. 3 Retry) -> packets
  std::map<std::uint64_t, std::size_t> frames;      // frame type -> frames
  std::vector<std::uint64_t> transport_close_codes;  // CONNECTION_CLOSE 0x1c error codes
  std::vector<std::uint64_t> application_close_codes;  // CONNECTION_CLOSE 0x1d error codes
  std::set<std::uint64_t> streams;                  // IDs of the STREAM frames
  std::set<bool> key_phases;                        // of the short headers
  std::set<std::uint16_t> ports;                    // UDP ports seen (both ends)

  // Frames of any of the types.
  std::size_t count(std::initializer_list<std::uint64_t> types) const;
  // The counts above in one line, for failure messages.
  std::string describe() const;
};

// The segment size of the segmentation-offload batch `payload` (a UDP
// payload as captured before the kernel split it), 0 when it is not one:
// the packet at `short_at` has a short header with the destination ID
// `dcid` and tshark took it to run to the payload's end, and some size S
// puts a boundary inside it such that each boundary k*S starts a packet
// (long or short header) to `dcid` and the last segment is at most S.
std::size_t offload_batch_segment(const std::vector<std::uint8_t> &payload, std::size_t short_at,
                                  const std::vector<std::uint8_t> &dcid);

// Reads `capture`, decrypting with the key log `key_log` (empty: none), over
// the packets the display filter `filter` keeps (empty: every QUIC one).
// Datagrams to or from `quic_port` (the server's) are decoded as QUIC
// whatever protocol Wireshark registers for the number (an ephemeral port
// can be one), so that no run depends on the port it happened to get.
QuicCapture read_quic_capture(const std::filesystem::path &capture, const std::filesystem::path &key_log,
                              std::uint16_t quic_port, const std::string &filter = "");

// One QUIC packet of a capture as tshark dissected it, in capture order
// (the packets of a coalesced datagram one after the other).
struct QuicPacket {
  std::size_t datagram = 0;      // index of its datagram among those kept, from 0
  std::uint16_t src_port = 0;    // UDP ports of its datagram
  std::uint16_t dst_port = 0;
  int long_type = -1;            // long packet type (0 Initial .. 3 Retry); -1 for a short header
  bool has_number = false;       // tshark recovered the packet number
  std::uint64_t number = 0;      // the full packet number, when has_number
  bool decrypted = false;        // the payload opened with the key log
  std::vector<std::uint64_t> frames;  // frame types in the packet's order (a run of PADDING is one)
};

struct QuicPackets {
  std::string error;  // empty when tshark read the capture
  std::vector<QuicPacket> packets;
};

// The packets of `capture` one by one, with their numbers and frame
// sequences; the arguments are those of read_quic_capture (a filter such as
// "udp.srcport==N" keeps one direction). The dissection is far more verbose
// than read_quic_capture's: meant for captures of modest size.
QuicPackets read_quic_packets(const std::filesystem::path &capture, const std::filesystem::path &key_log,
                              std::uint16_t quic_port, const std::string &filter = "");

// dumpcap recording the loopback interface's UDP datagrams to or from one
// port into `file`, from construction until stop(). Capturing needs the
// right to open the interface; error() says why there is no capture.
class LoopbackCapture {
 public:
  LoopbackCapture(const std::filesystem::path &file, std::uint16_t port);
  ~LoopbackCapture();
  LoopbackCapture(const LoopbackCapture &) = delete;
  LoopbackCapture &operator=(const LoopbackCapture &) = delete;
  // Empty once dumpcap is capturing.
  const std::string &error() const { return error_; }
  // Ends the capture; the file is complete afterwards.
  void stop();

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Process> proc_;
  std::string error_;
  int fd_ = -1;
  std::uint16_t sentinel_port_ = 0;
};

}  // namespace zul::testing
