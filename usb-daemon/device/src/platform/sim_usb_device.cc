/*
 * Simulates a USB device in memory, built from a text script, that answers control, bulk,
 * interrupt and isochronous transfers without hardware. The parser fills one shared State with
 * descriptors and interfaces, and the public methods then lock its mutex and work on it. OUT data
 * goes to the current setting's function, which queues reply chunks on its interface; serviceIn
 * pairs those chunks with waiting IN transfers. Asynchronous results go through a serial queue and
 * are not called under the lock. Before bulk, interrupt or isochronous traffic works, a caller
 * must set the configuration and then claim the interface. The bus class at the end maps port
 * paths to such devices.
 */
#include "ivo/platform/sim_usb_device.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <glib.h>

#include "ivo/serial_queue.hpp"

namespace ivo::platform {

namespace {

// Chosen per alternate setting, so one interface can change its behaviour when the host selects
// another setting.
enum class Function { Loopback, MassStorage, Keyboard, AudioSource };

constexpr std::uint32_t kCbwSignature = 0x43425355, kCswSignature = 0x53425355;
constexpr std::size_t kCbwSize = 31, kCswSize = 13;

// The HID boot keyboard's report descriptor (8-byte input report).
constexpr std::uint8_t kKeyboardReport[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
    0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,
    0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,
    0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

// One alternate setting: its descriptor fields and endpoints, plus the behaviour behind them.
struct Alt {
  InterfaceInfo info;
  Function function = Function::Loopback;
};

// An IN transfer with no data yet. The span is only a view, so the submitter's buffer must stay
// alive until `done` has run.
struct PendingIn {
  std::span<std::uint8_t> data;
  TransferDone done;
};

// The RAM disk and the bulk-only protocol state of one interface. The tag, the byte counts and the
// write range are filled in only when a WRITE(10) enters DataOut, and they describe that one
// command. The sense values hold the last failure until a REQUEST SENSE reads them; a command that
// succeeds in between does not clear them.
struct MassStorage {
  std::uint32_t blocks = 2048, blockSize = 512;
  std::vector<std::uint8_t> disk;
  enum class Phase { Command, DataOut } phase = Phase::Command;
  std::uint32_t tag = 0, expected = 0, received = 0;
  std::uint64_t writeAt = 0, writeLength = 0;
  std::uint8_t senseKey = 0, asc = 0;
};

// What one IN transfer reads: bytes of its own, or a range of the RAM disk
// (a READ(10)), which goes from the disk straight into the transfer's
// buffer; a transfer smaller than the chunk leaves the rest for the next.
struct InChunk {
  std::vector<std::uint8_t> bytes;
  // Points into MassStorage::disk, so that vector must not be resized while a chunk is queued. It
  // gets its size once, while the script is read.
  const std::uint8_t *from = nullptr;  // the disk range, else `bytes`
  // Must stay declared after `bytes`: members are initialized in declaration order, and the vector
  // constructor takes `size` from `bytes` once the argument has been moved into it.
  std::size_t at = 0, size = 0;        // the unread part
  // Not explicit: the scripts' replies and status blocks are byte vectors.
  InChunk(std::vector<std::uint8_t> b) : bytes(std::move(b)), size(bytes.size()) {}
  InChunk(const std::uint8_t *range, std::size_t n) : from(range), size(n) {}
  const std::uint8_t *data() const { return (from ? from : bytes.data()) + at; }
  bool empty() const { return size == 0; }
};

// An interface with its settings and the traffic queued for the host. `current` is a position in
// `alts`, not an alternate number, and `alts` must hold at least one entry before alt() is called.
// `busy` is how many coming claims are still to be refused; `attempts` counts the refused claims
// too.
struct Interface {
  std::uint8_t number = 0;
  std::vector<Alt> alts;
  std::size_t current = 0;
  bool claimed = false;
  int busy = 0, attempts = 0;
  std::deque<InChunk> inQueue;  // one chunk per IN transfer
  MassStorage msc;
  const Alt &alt() const { return alts[current]; }
};

// The characters of a script's text: UTF-8 decoded; a byte that starts no
// well-formed sequence stands for itself (as Latin-1).
std::vector<std::uint32_t> sim_utf8_characters(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const gunichar c = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out.push_back(static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(g_utf8_skip[static_cast<unsigned char>(text[i])]);
  }
  return out;
}

// Low byte first, the order USB descriptors use.
void put16(std::vector<std::uint8_t> &v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
// High byte first, the order SCSI uses in its command blocks and replies, unlike the USB fields
// around them.
void put32be(std::uint8_t *p, std::uint32_t x) {
  p[0] = static_cast<std::uint8_t>(x >> 24);
  p[1] = static_cast<std::uint8_t>(x >> 16);
  p[2] = static_cast<std::uint8_t>(x >> 8);
  p[3] = static_cast<std::uint8_t>(x);
}
std::uint32_t get32be(const std::uint8_t *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// Everything the device knows. No method here takes the mutex: the public SimUsbDevice methods
// lock it and then call in, and since it is not recursive, a lock taken here as well would
// deadlock.
struct SimUsbDevice::State {
  // Descriptors.
  std::uint16_t vid = 0, pid = 0, bcdUsb = 0x0200, bcdDevice = 0x0100;
  std::uint8_t devClass = 0, devSubClass = 0, devProtocol = 0, maxPacket0 = 64;
  std::vector<std::string> strings;  // index 1.. (0 is the language list)
  std::uint8_t iManufacturer = 0, iProduct = 0, iSerial = 0;
  std::uint32_t location = 0x01100000;
  std::uint8_t configValue = 1, configAttributes = 0x80, maxPower = 50;
  std::vector<Interface> interfaces;
  // Interface numbers in the order the script wants them listed. It may name only some of them;
  // interfaces() appends the rest.
  std::vector<std::uint8_t> order;

  std::mutex mutex;
  std::uint8_t configuration = 0;
  bool unplugged = false;
  // Keyed by endpoint address, direction bit included, so 0x01 and 0x81 halt separately. Looking
  // up an address not seen before enters it as not halted.
  std::map<std::uint8_t, bool> halted;
  // Only IN transfers wait here, oldest first. OUT transfers are consumed when they are submitted.
  std::map<std::uint8_t, std::deque<PendingIn>> pending;
  std::vector<SetupPacket> requests;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::unique_ptr<SerialQueue> queue = std::make_unique<SerialQueue>("sim-usb");

  // The pointer goes into the `interfaces` vector, so adding an interface makes it stale. After
  // parsing, the vector no longer changes.
  Interface *interfaceByNumber(std::uint8_t n) {
    for (auto &i : interfaces)
      if (i.number == n) return &i;
    return nullptr;
  }
  // The interface whose current setting has the endpoint (configured only).
  Interface *owner(std::uint8_t ep, const EndpointInfo **info = nullptr) {
    if (configuration == 0) return nullptr;
    for (auto &i : interfaces)
      for (const auto &e : i.alt().info.endpoints)
        if (e.address == ep) {
          if (info) *info = &e;
          return &i;
        }
    return nullptr;
  }
  // The first IN endpoint of the current setting, or 0 if it has none. Zero works as "none"
  // because an IN address has bit 7 set.
  std::uint8_t inEndpoint(const Interface &i) const {
    for (const auto &e : i.alt().info.endpoints)
      if (e.address & 0x80) return e.address;
    return 0;
  }

  // Callers hold the mutex, so the completion is queued instead of called here; one that submits
  // its next transfer would otherwise lock the mutex a second time. An empty `done` is dropped.
  void post(TransferDone done, IOReturn status, std::uint32_t n) {
    // Run by the submitting thread after its job when that thread is a
    // source group's waiter (a real device's completion thread wakes
    // anyway; this one need not).
    if (done) queue->asyncAfterCaller([done = std::move(done), status, n] { done(status, n); });
  }

  // Hands queued IN chunks to waiting IN transfers.
  void serviceIn(Interface &i) {
    std::uint8_t ep = inEndpoint(i);
    if (ep == 0 || halted[ep]) return;
    auto &waiting = pending[ep];
    while (!waiting.empty() && !i.inQueue.empty()) {
      PendingIn p = std::move(waiting.front());
      waiting.pop_front();
      auto &chunk = i.inQueue.front();
      std::size_t n = std::min(chunk.size, p.data.size());
      if (n) std::memcpy(p.data.data(), chunk.data(), n);
      chunk.at += n;
      chunk.size -= n;
      if (chunk.empty()) i.inQueue.pop_front();
      post(std::move(p.done), 0, static_cast<std::uint32_t>(n));
    }
  }

  // Completes all the waiting transfers of one endpoint with `status` and no data. The list is
  // emptied in place and the map entry stays, so callers may run this while iterating over
  // `pending`.
  void failPending(std::uint8_t ep, IOReturn status) {
    auto waiting = std::move(pending[ep]);
    pending[ep].clear();
    for (auto &p : waiting) post(std::move(p.done), status, 0);
  }

  std::vector<std::uint8_t> deviceDescriptor() const {
    std::vector<std::uint8_t> d{18, 1};
    put16(d, bcdUsb);
    d.insert(d.end(), {devClass, devSubClass, devProtocol, maxPacket0});
    put16(d, vid);
    put16(d, pid);
    put16(d, bcdDevice);
    // String indexes, where 0 means that there is no such string, then the number of
    // configurations.
    d.insert(d.end(), {iManufacturer, iProduct, iSerial, 1});
    return d;
  }

  // Builds the whole tree the host reads in one request: the configuration, then for each setting
  // its interface descriptor, the HID descriptor of a keyboard, and the endpoints. That order
  // matters, since a host attaches each descriptor to the interface that precedes it.
  std::vector<std::uint8_t> configDescriptor() const {
    std::vector<std::uint8_t> d{9, 2, 0, 0, static_cast<std::uint8_t>(interfaces.size()), configValue, 0,
                                configAttributes, maxPower};
    for (const auto &i : interfaces)
      for (const auto &a : i.alts) {
        d.insert(d.end(), {9, 4, a.info.number, a.info.alternate, static_cast<std::uint8_t>(a.info.endpoints.size()),
                           a.info.interfaceClass, a.info.subClass, a.info.protocol, 0});
        if (a.function == Function::Keyboard) {
          d.insert(d.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22});
          put16(d, sizeof kKeyboardReport);
        }
        for (const auto &e : a.info.endpoints) {
          d.insert(d.end(), {7, 5, e.address, e.attributes});
          put16(d, e.maxPacketSize);
          d.push_back(e.interval);
        }
      }
    // The total length is known only now, so it replaces the two zero bytes set above. One
    // interface with two bulk endpoints gives 9 + 9 + 2 * 7 = 32.
    d[2] = static_cast<std::uint8_t>(d.size());
    d[3] = static_cast<std::uint8_t>(d.size() >> 8);
    return d;
  }

  // An index past the last string returns an empty vector, which control() turns into a stall.
  std::vector<std::uint8_t> stringDescriptor(std::uint8_t index) const {
    if (index == 0) return {4, 3, 0x09, 0x04};
    if (index > strings.size()) return {};
    // The script's UTF-8 as a device writes its strings, in UTF-16 (a
    // character beyond the first plane as its surrogate pair), cut at a
    // character at the descriptor's 254 bytes. Each byte was one unit, so a
    // non-ASCII name reached the daemon as a run of "?".
    std::vector<std::uint8_t> d{0, 3};
    for (std::uint32_t c : sim_utf8_characters(strings[index - 1])) {
      const std::size_t units = c > 0xFFFF ? 2 : 1;
      if (d.size() + 2 * units > 254) break;
      if (units == 2) {
        // For example U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and is written as
        // D83D DE00.
        c -= 0x10000;
        put16(d, static_cast<std::uint16_t>(0xD800 + (c >> 10)));
        put16(d, static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
      } else {
        put16(d, static_cast<std::uint16_t>(c));
      }
    }
    d[0] = static_cast<std::uint8_t>(d.size());
    return d;
  }

  // Puts each interface back to unclaimed, its first setting, an empty IN queue and the command
  // phase, even when the value equals the current one. Waiting transfers are aborted on the
  // endpoints of all settings, not just the selected one. The caller checks `value` first.
  void doSetConfiguration(std::uint8_t value) {
    for (auto &i : interfaces) {
      i.claimed = false;
      i.current = 0;
      i.inQueue.clear();
      i.msc.phase = MassStorage::Phase::Command;
      for (const auto &a : i.alts)
        for (const auto &e : a.info.endpoints) failPending(e.address, io::kAborted);
    }
    configuration = value;
  }

  // A standard, class or vendor request on the default pipe; false stalls it.
  bool control(const SetupPacket &s, std::vector<std::uint8_t> &answer) {
    // Bits 5 and 6 hold the request type, the low five bits the recipient: 0 device, 1 interface,
    // 2 endpoint.
    std::uint8_t type = s.bmRequestType & 0x60, recipient = s.bmRequestType & 0x1F;
    if (type == 0) {
      switch (s.bRequest) {
        case 0:  // GET_STATUS
          // Endpoint status reports the halt; device status reports self-powered, taken from bit 6
          // of the configuration attributes.
          if (recipient == 2) answer = {static_cast<std::uint8_t>(halted[static_cast<std::uint8_t>(s.wIndex)]), 0};
          else answer = {static_cast<std::uint8_t>(recipient == 0 && (configAttributes & 0x40) ? 1 : 0), 0};
          return true;
        case 1:  // CLEAR_FEATURE
        case 3:  // SET_FEATURE
          // Feature 0 of an endpoint is its halt. Other features are accepted for the device, with
          // no effect, and stall for the remaining recipients.
          if (recipient == 2 && s.wValue == 0) {
            auto ep = static_cast<std::uint8_t>(s.wIndex);
            if (!owner(ep)) return false;
            halted[ep] = s.bRequest == 3;
            // Chunks may have been queued while the endpoint was halted, such as the status block
            // of a failed command, and a read may be waiting for them, so delivery has to restart
            // here.
            if (s.bRequest == 1)
              if (Interface *i = owner(ep)) serviceIn(*i);
            return true;
          }
          return recipient == 0;
        case 6: {  // GET_DESCRIPTOR
          // The high byte is the descriptor type and the low byte the index: wValue 0x0302 asks
          // for string 2. A request that matches no branch leaves the answer empty and stalls.
          std::uint8_t kind = s.wValue >> 8, index = s.wValue & 0xFF;
          if (recipient == 0 && kind == 1) answer = deviceDescriptor();
          else if (recipient == 0 && kind == 2 && index == 0) answer = configDescriptor();
          else if (recipient == 0 && kind == 3) answer = stringDescriptor(index);
          else if (recipient == 1 && kind == 0x22) answer.assign(std::begin(kKeyboardReport), std::end(kKeyboardReport));
          return !answer.empty();
        }
        case 8:  // GET_CONFIGURATION
          answer = {configuration};
          return true;
        case 9: {  // SET_CONFIGURATION
          auto v = static_cast<std::uint8_t>(s.wValue);
          if (v != 0 && v != configValue) return false;
          doSetConfiguration(v);
          return true;
        }
        case 10: {  // GET_INTERFACE
          Interface *i = configuration ? interfaceByNumber(static_cast<std::uint8_t>(s.wIndex)) : nullptr;
          if (!i) return false;
          answer = {i->alt().info.alternate};
          return true;
        }
        case 11:  // SET_INTERFACE
          return selectAlt(static_cast<std::uint8_t>(s.wIndex), static_cast<std::uint8_t>(s.wValue)) == 0;
        default:
          return false;
      }
    }
    // Class requests to an interface, answered according to the function of its current setting.
    if (type == 0x20 && recipient == 1) {
      Interface *i = configuration ? interfaceByNumber(static_cast<std::uint8_t>(s.wIndex)) : nullptr;
      if (!i) return false;
      Function f = i->alt().function;
      if (f == Function::MassStorage && s.bRequest == 0xFE && s.in()) {  // Get Max LUN
        // The reply is the highest unit number, so 0 means one unit.
        answer = {0};
        return true;
      }
      if (f == Function::MassStorage && s.bRequest == 0xFF && !s.in()) {  // bulk-only reset
        // Returns to waiting for a command block and drops replies not yet read. Halted endpoints
        // stay halted; the host clears them with separate requests.
        i->msc.phase = MassStorage::Phase::Command;
        i->inQueue.clear();
        return true;
      }
      // SET_IDLE, SET_PROTOCOL and SET_REPORT are acknowledged without any effect, so reports keep
      // the 8-byte boot layout.
      if (f == Function::Keyboard && (s.bRequest == 0x0A || s.bRequest == 0x0B || s.bRequest == 0x09)) return true;
    }
    return false;
  }

  // Needs a configured device. An unknown alternate number returns an error and leaves the current
  // setting and its transfers as they were.
  IOReturn selectAlt(std::uint8_t number, std::uint8_t alternate) {
    Interface *i = configuration ? interfaceByNumber(number) : nullptr;
    if (!i) return io::kUsbInterfaceNotFound;
    for (std::size_t k = 0; k < i->alts.size(); ++k)
      if (i->alts[k].info.alternate == alternate) {
        // Must run before `current` changes, because alt() still has to name the old setting's
        // endpoints.
        for (const auto &e : i->alt().info.endpoints) failPending(e.address, io::kAborted);
        i->current = k;
        return 0;
      }
    return io::kBadArgument;
  }

  // Bulk-only transport: an OUT transfer on the mass-storage interface.
  void massStorageOut(Interface &i, std::span<const std::uint8_t> data) {
    MassStorage &m = i.msc;
    if (m.phase == MassStorage::Phase::DataOut) {
      // `received` never passes `expected`, so this cannot wrap below zero; bytes beyond the
      // announced length are ignored.
      std::size_t room = m.expected - m.received;
      std::size_t n = std::min(room, data.size());
      std::uint64_t at = m.received;
      // Bytes past the command's own block range are counted but not stored, so a host that
      // announces more than its blocks cover does not overwrite the blocks that follow.
      if (at < m.writeLength) {
        std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(n, m.writeLength - at));
        std::memcpy(m.disk.data() + m.writeAt + at, data.data(), w);
      }
      m.received += static_cast<std::uint32_t>(n);
      if (m.received >= m.expected) {
        m.phase = MassStorage::Phase::Command;
        i.inQueue.push_back(csw(m.tag, 0, 0));
      }
      return;
    }
    // Stays 0 when the size is wrong, so the one signature test below rejects a wrong length as
    // well. Past that test all 31 bytes are known to be there, which the fixed offsets rely on.
    std::uint32_t sig = 0;
    if (data.size() == kCbwSize) std::memcpy(&sig, data.data(), 4);
    if (sig != kCbwSignature) {
      // Not a command block: the host must run the reset recovery.
      for (const auto &e : i.alt().info.endpoints) halted[e.address] = true;
      return;
    }
    // These two fields are little-endian on the wire and copied as they are, so the values are
    // right on a little-endian host. The block addresses inside the command are big-endian and go
    // through get32be.
    std::uint32_t tag, expected;
    std::memcpy(&tag, data.data() + 4, 4);
    std::memcpy(&expected, data.data() + 8, 4);
    bool dirIn = data[12] & 0x80;
    // The command follows the 15-byte header: signature, tag, length, flags, unit and command
    // length. The 16 bytes left cover every index used below.
    const std::uint8_t *cb = data.data() + 15;
    std::vector<std::uint8_t> reply;
    // A READ(10)'s data: read from the disk when the host takes it.
    const std::uint8_t *range = nullptr;
    std::size_t rangeSize = 0;
    bool ok = true;
    auto fail = [&](std::uint8_t key, std::uint8_t code) {
      ok = false;
      m.senseKey = key;
      m.asc = code;
    };
    switch (cb[0]) {
      case 0x00:  // TEST UNIT READY
        break;
      case 0x03:  // REQUEST SENSE
        reply.assign(18, 0);
        reply[0] = 0x70;
        reply[2] = m.senseKey;
        // The number of bytes after byte 7: 18 - 8 = 10.
        reply[7] = 10;
        reply[12] = m.asc;
        // Reading the sense data clears it, so a second request in a row reports no error.
        m.senseKey = m.asc = 0;
        break;
      case 0x12: {  // INQUIRY
        reply.assign(36, 0);
        reply[2] = 0x04;
        reply[3] = 0x02;
        // The number of bytes after byte 4: 36 - 5 = 31.
        reply[4] = 31;
        std::memcpy(&reply[8], "SIMUSB  ", 8);
        std::memcpy(&reply[16], "RAM disk        ", 16);
        std::memcpy(&reply[32], "1.0 ", 4);
        break;
      }
      case 0x25:  // READ CAPACITY(10)
        reply.assign(8, 0);
        // The reply carries the last block address, not the count: 2048 blocks answer 2047. The
        // parser refuses a disk of 0 blocks, so this does not wrap.
        put32be(&reply[0], m.blocks - 1);
        put32be(&reply[4], m.blockSize);
        break;
      case 0x28:    // READ(10)
      case 0x2A: {  // WRITE(10)
        // The sum is 64 bits wide, so an address of 0xFFFFFFFF plus a count of 1 cannot wrap to 0
        // and pass. On a 2048-block disk, address 2047 with count 1 is accepted and with count 2
        // refused.
        std::uint64_t lba = get32be(cb + 2), count = std::uint64_t{cb[7]} << 8 | cb[8];
        if (lba + count > m.blocks) {
          fail(0x05, 0x21);  // LOGICAL BLOCK ADDRESS OUT OF RANGE
          break;
        }
        std::uint64_t at = lba * m.blockSize, length = count * m.blockSize;
        if (cb[0] == 0x28) {
          range = m.disk.data() + at;
          rangeSize = static_cast<std::size_t>(length);
        } else if (expected != 0 && !dirIn) {
          // The status block has to wait for the data, so the command is remembered and the
          // function returns without queueing anything.
          m.phase = MassStorage::Phase::DataOut;
          m.tag = tag;
          m.expected = expected;
          m.received = 0;
          m.writeAt = at;
          m.writeLength = std::min<std::uint64_t>(length, expected);
          return;
        }
        break;
      }
      default:
        fail(0x05, 0x20);  // INVALID COMMAND OPERATION CODE
    }
    if (!ok) {
      // The host expected data the device will not send: the IN endpoint
      // stalls, and after the host clears it the status block follows.
      if (expected != 0 && dirIn) halted[inEndpoint(i)] = true;
      i.inQueue.push_back(csw(tag, expected, 1));
      return;
    }
    std::uint32_t sent = 0;
    if (dirIn && expected != 0 && rangeSize != 0) {
      // No more than the host asked for is sent; the difference goes into the status block as the
      // residue. An INQUIRY asking for 255 bytes gets 36 and a residue of 219.
      sent = static_cast<std::uint32_t>(std::min<std::size_t>(rangeSize, expected));
      i.inQueue.emplace_back(range, sent);
    } else if (dirIn && expected != 0 && !reply.empty()) {
      if (reply.size() > expected) reply.resize(expected);
      sent = static_cast<std::uint32_t>(reply.size());
      i.inQueue.push_back(std::move(reply));
    }
    // Queued after the data, so the host reads the data first and then the status in a transfer of
    // its own.
    i.inQueue.push_back(csw(tag, expected - sent, 0));
  }

  // The 13-byte status block that ends a command. The tag repeats the command's own, so the host
  // can match the two; status 0 means passed and 1 failed.
  static std::vector<std::uint8_t> csw(std::uint32_t tag, std::uint32_t residue, std::uint8_t status) {
    std::vector<std::uint8_t> c(kCswSize, 0);
    std::memcpy(&c[0], &kCswSignature, 4);
    std::memcpy(&c[4], &tag, 4);
    std::memcpy(&c[8], &residue, 4);
    c[12] = status;
    return c;
  }
};

namespace {

// One statement: the word, the positional values, the key=value pairs.
struct Statement {
  std::string word;
  std::vector<std::string> values;
  std::map<std::string, std::string> keys;
};

// Splits a line at blanks. Quotes may open inside a token and are dropped, so product="RAM disk"
// becomes the key product with the value RAM disk. A quoted text cannot itself contain a quote. A
// blank or comment-only line returns true with an empty word.
bool tokenize(std::string_view line, Statement &st, std::string &err) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    // Tested only where a token starts, so a # inside a token is kept as text.
    if (line[i] == '#') break;
    std::string tok;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (line[i] == '"') {
        std::size_t end = line.find('"', i + 1);
        if (end == std::string_view::npos) {
          err = "unterminated text";
          return false;
        }
        tok.append(line.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        tok.push_back(line[i++]);
      }
    }
    tokens.push_back(std::move(tok));
  }
  if (tokens.empty()) return true;
  st.word = tokens[0];
  for (std::size_t k = 1; k < tokens.size(); ++k) {
    // Splits at the first =, so a value may contain more of them. If a key is repeated, the last
    // value wins.
    auto eq = tokens[k].find('=');
    if (eq == std::string::npos) st.values.push_back(tokens[k]);
    else st.keys[tokens[k].substr(0, eq)] = tokens[k].substr(eq + 1);
  }
  return true;
}

// Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so 010 is 8. `out` is written
// only on success.
bool number(const std::string &text, std::uint64_t max, std::uint64_t &out) {
  if (text.empty()) return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it, so an old value would make a good
  // number fail.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
  out = v;
  return true;
}

}  // namespace

SimUsbDevice::SimUsbDevice() : state_(std::make_shared<State>()) {}

SimUsbDevice::~SimUsbDevice() {
  {
    // The lock ends with this block, before the queue is destroyed: that runs the remaining
    // completions, and one that calls back into the device would deadlock on a mutex held here.
    std::lock_guard lock(state_->mutex);
    for (auto &[ep, list] : state_->pending) state_->failPending(ep, io::kAborted);
  }
  state_->queue.reset();  // runs the completions still queued
}

// Reads the script line by line until the first error, which is returned with its line number and
// a null pointer. Statements that refer to an interface, such as endpoint and busy, must come
// after it.
std::unique_ptr<SimUsbDevice> SimUsbDevice::fromScript(std::string_view script, std::string *error) {
  std::unique_ptr<SimUsbDevice> dev(new SimUsbDevice);
  State &s = *dev->state_;
  std::string err;
  int lineNo = 0;
  bool sawDevice = false;
  auto addString = [&](const std::string &text) {
    s.strings.push_back(text);
    // The size after the push is the 1-based string index. A script with only a product and a
    // serial gives them indexes 1 and 2.
    return static_cast<std::uint8_t>(s.strings.size());
  };
  while (!script.empty() && err.empty()) {
    ++lineNo;
    auto nl = script.find('\n');
    std::string_view line = script.substr(0, nl);
    script = nl == std::string_view::npos ? std::string_view() : script.substr(nl + 1);
    Statement st;
    if (!tokenize(line, st, err) || st.word.empty()) continue;
    // Moves one key into a field, checking its range. A missing key leaves the field's default in
    // place.
    auto key = [&](const char *name, std::uint64_t max, auto &field) {
      auto it = st.keys.find(name);
      if (it == st.keys.end()) return;
      std::uint64_t v;
      if (!number(it->second, max, v)) err = std::string("bad ") + name + " '" + it->second + "'";
      else field = static_cast<std::remove_reference_t<decltype(field)>>(v);
      st.keys.erase(it);
    };
    // Missing and empty texts look the same to the caller, so serial="" leaves the string index at
    // 0.
    auto text = [&](const char *name) -> std::string {
      auto it = st.keys.find(name);
      if (it == st.keys.end()) return {};
      std::string v = it->second;
      st.keys.erase(it);
      return v;
    };
    auto positional = [&](std::size_t k, std::uint64_t max, std::uint64_t &out) {
      if (k >= st.values.size() || !number(st.values[k], max, out)) {
        if (err.empty()) err = "'" + st.word + "' needs a number";
        return false;
      }
      return true;
    };
    if (st.word == "device") {
      sawDevice = true;
      key("vid", 0xFFFF, s.vid);
      key("pid", 0xFFFF, s.pid);
      key("class", 0xFF, s.devClass);
      key("subclass", 0xFF, s.devSubClass);
      key("protocol", 0xFF, s.devProtocol);
      key("bcdusb", 0xFFFF, s.bcdUsb);
      key("bcddevice", 0xFFFF, s.bcdDevice);
      key("maxpacket0", 0xFF, s.maxPacket0);
      for (auto [name, slot] : {std::pair{"manufacturer", &s.iManufacturer}, std::pair{"product", &s.iProduct},
                                std::pair{"serial", &s.iSerial}}) {
        std::string v = text(name);
        if (!v.empty()) *slot = addString(v);
      }
    } else if (st.word == "config") {
      key("value", 0xFF, s.configValue);
      key("attributes", 0xFF, s.configAttributes);
      key("maxpower", 0xFF, s.maxPower);
      if (s.configValue == 0) err = "configuration value 0 is the unconfigured state";
    } else if (st.word == "interface") {
      std::uint64_t n;
      // The failed lookup has set `err`, so leaving the loop here ends in the error return below.
      if (!positional(0, 0xFF, n)) break;
      Alt alt;
      alt.info.number = static_cast<std::uint8_t>(n);
      key("alt", 0xFF, alt.info.alternate);
      key("class", 0xFF, alt.info.interfaceClass);
      key("subclass", 0xFF, alt.info.subClass);
      key("protocol", 0xFF, alt.info.protocol);
      std::string f = text("function");
      if (f.empty() || f == "loopback") alt.function = Function::Loopback;
      else if (f == "mass-storage") alt.function = Function::MassStorage;
      else if (f == "keyboard") alt.function = Function::Keyboard;
      else if (f == "audio-source") alt.function = Function::AudioSource;
      else err = "unknown function '" + f + "'";
      // A number seen before adds another setting to the same interface. The setting declared
      // first is the one in use after configuration, whatever its alternate number.
      Interface *i = s.interfaceByNumber(alt.info.number);
      if (!i) {
        s.interfaces.emplace_back();
        i = &s.interfaces.back();
        i->number = alt.info.number;
      }
      if (alt.function == Function::MassStorage) {
        // These keys are read only for this function; on any other they remain in `keys` and are
        // reported as unknown.
        key("blocks", 1u << 20, i->msc.blocks);
        key("blocksize", 4096, i->msc.blockSize);
        if (i->msc.blocks == 0 || i->msc.blockSize == 0) err = "an empty disk";
        // Widened before multiplying: the largest disk, 2^20 blocks of 4096 bytes, is 2^32 bytes,
        // which would be 0 in 32 bits.
        i->msc.disk.assign(std::size_t{i->msc.blocks} * i->msc.blockSize, 0);
      }
      i->alts.push_back(std::move(alt));
    } else if (st.word == "endpoint") {
      std::uint64_t a;
      if (!positional(0, 0xFF, a)) break;
      if (s.interfaces.empty()) {
        err = "an endpoint before any interface";
        break;
      }
      // Endpoint 0 is the control pipe, and bits 4 to 6 must be zero: 0x81 passes, while 0x80 and
      // 0x91 do not.
      if ((a & 0x0F) == 0 || (a & 0x70) != 0) {
        err = "bad endpoint address";
        break;
      }
      EndpointInfo e;
      e.address = static_cast<std::uint8_t>(a);
      std::string type = st.values.size() > 1 ? st.values[1] : "";
      if (type == "isochronous") e.attributes = 1;
      else if (type == "bulk") e.attributes = 2;
      else if (type == "interrupt") e.attributes = 3;
      else err = "endpoint type '" + type + "'";
      // Defaults by type, set before the keys are read so that the script can override them.
      e.maxPacketSize = e.attributes == 2 ? 512 : 64;
      e.interval = e.attributes == 2 ? 0 : 1;
      key("maxpacket", 0xFFFF, e.maxPacketSize);
      key("interval", 0xFF, e.interval);
      s.interfaces.back().alts.back().info.endpoints.push_back(e);
    } else if (st.word == "order") {
      for (std::size_t k = 0; k < st.values.size(); ++k) {
        std::uint64_t n;
        if (!positional(k, 0xFF, n)) break;
        s.order.push_back(static_cast<std::uint8_t>(n));
      }
    } else if (st.word == "busy") {
      std::uint8_t n = 0;
      int count = 0;
      key("interface", 0xFF, n);
      key("count", 1000, count);
      if (Interface *i = s.interfaceByNumber(n)) i->busy = count;
      else if (err.empty()) err = "busy: no interface " + std::to_string(n);
    } else if (st.word == "stall") {
      std::uint64_t a;
      if (!positional(0, 0xFF, a)) break;
      s.halted[static_cast<std::uint8_t>(a)] = true;
    } else {
      err = "unknown statement '" + st.word + "'";
    }
    // Relies on each branch above having taken out its own keys, so a misspelt key is reported
    // instead of ignored.
    if (err.empty() && !st.keys.empty()) err = "unknown key '" + st.keys.begin()->first + "'";
  }
  if (err.empty() && !sawDevice) err = "no device statement";
  // Checked after the whole script, since an order line may come before the interfaces it names.
  if (err.empty())
    for (std::uint8_t n : s.order)
      if (!s.interfaceByNumber(n)) err = "order names interface " + std::to_string(n) + ", which is not there";
  if (!err.empty()) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + err;
    return nullptr;
  }
  return dev;
}

std::vector<std::uint8_t> SimUsbDevice::deviceDescriptor() {
  std::lock_guard lock(state_->mutex);
  return state_->deviceDescriptor();
}

std::uint32_t SimUsbDevice::locationID() {
  std::lock_guard lock(state_->mutex);
  return state_->location;
}

void SimUsbDevice::setLocationID(std::uint32_t id) {
  std::lock_guard lock(state_->mutex);
  state_->location = id;
}

IOReturn SimUsbDevice::setConfiguration(std::uint8_t value) {
  std::lock_guard lock(state_->mutex);
  if (state_->unplugged) return io::kNoDevice;
  if (value != 0 && value != state_->configValue) return io::kUsbConfigNotFound;
  state_->doSetConfiguration(value);
  return 0;
}

std::uint8_t SimUsbDevice::configuration() {
  std::lock_guard lock(state_->mutex);
  return state_->configuration;
}

std::vector<std::uint8_t> SimUsbDevice::interfaces() {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint8_t> out;
  if (state_->configuration == 0 || state_->unplugged) return out;
  // The scripted order comes first, then the remaining interfaces as declared: order 2 with
  // interfaces 0, 1 and 2 gives 2, 0, 1.
  out = state_->order;
  for (const auto &i : state_->interfaces)
    if (std::find(out.begin(), out.end(), i.number) == out.end()) out.push_back(i.number);
  return out;
}

IOReturn SimUsbDevice::claimInterface(std::uint8_t number) {
  std::lock_guard lock(state_->mutex);
  if (state_->unplugged) return io::kNoDevice;
  Interface *i = state_->configuration ? state_->interfaceByNumber(number) : nullptr;
  if (!i) return io::kUsbInterfaceNotFound;
  // Counted before the busy test, so refused claims show as well. With a busy count of 2, the
  // first two claims fail, the third succeeds and the count of attempts is 3.
  ++i->attempts;
  if (i->busy > 0) {
    --i->busy;
    return io::kExclusiveAccess;
  }
  i->claimed = true;
  return 0;
}

void SimUsbDevice::releaseInterface(std::uint8_t number) {
  std::lock_guard lock(state_->mutex);
  if (Interface *i = state_->interfaceByNumber(number)) i->claimed = false;
}

IOReturn SimUsbDevice::selectAlternateSetting(std::uint8_t number, std::uint8_t alternate) {
  std::lock_guard lock(state_->mutex);
  if (state_->unplugged) return io::kNoDevice;
  return state_->selectAlt(number, alternate);
}

std::optional<InterfaceInfo> SimUsbDevice::interfaceInfo(std::uint8_t number) {
  std::lock_guard lock(state_->mutex);
  Interface *i = state_->configuration ? state_->interfaceByNumber(number) : nullptr;
  if (!i) return std::nullopt;
  return i->alt().info;
}

IOReturn SimUsbDevice::abortPipe(std::uint8_t endpoint) {
  std::lock_guard lock(state_->mutex);
  if (state_->unplugged) return io::kNoDevice;
  if (!state_->owner(endpoint)) return io::kUsbEndpointNotFound;
  // An OUT endpoint has nothing waiting, so for it this succeeds without completing anything.
  state_->failPending(endpoint, io::kAborted);
  return 0;
}

IOReturn SimUsbDevice::clearStall(std::uint8_t endpoint) {
  std::lock_guard lock(state_->mutex);
  if (state_->unplugged) return io::kNoDevice;
  Interface *i = state_->owner(endpoint);
  if (!i) return io::kUsbEndpointNotFound;
  // Must come before serviceIn, which does nothing for a halted endpoint.
  state_->halted[endpoint] = false;
  state_->serviceIn(*i);
  return 0;
}

// Takes no lock, because `start` is set on construction and not changed later. Frames are
// milliseconds since then plus 1, so the number is never 0, and `time` comes from the same clock
// reading.
std::uint64_t SimUsbDevice::frameNumber(std::uint64_t *time) {
  auto now = std::chrono::steady_clock::now();
  if (time) *time = static_cast<std::uint64_t>(now.time_since_epoch().count());
  return 1 + static_cast<std::uint64_t>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - state_->start).count());
}

// With no `done` the outcome is the return value and `transferred`. With one, the return value
// only says the request was accepted, and a stall is reported to the callback. The buffer must
// hold wLength bytes, even if the answer is shorter.
IOReturn SimUsbDevice::deviceRequest(const SetupPacket &setup, std::span<std::uint8_t> data,
                                     std::uint32_t *transferred, TransferDone done) {
  std::lock_guard lock(state_->mutex);
  if (state_->unplugged) return io::kNoDevice;
  if (data.size() < setup.wLength) return io::kBadArgument;
  // Logged before it is handled, so stalled requests appear in requestLog() too.
  state_->requests.push_back(setup);
  std::vector<std::uint8_t> answer;
  IOReturn status = state_->control(setup, answer) ? 0 : io::kUsbPipeStalled;
  std::uint32_t n = 0;
  if (status == 0 && setup.in()) {
    n = static_cast<std::uint32_t>(std::min<std::size_t>(answer.size(), setup.wLength));
    if (n != 0) std::memcpy(data.data(), answer.data(), n);
  } else if (status == 0) {
    n = setup.wLength;
  }
  if (!done) {
    if (transferred) *transferred = n;
    return status;
  }
  state_->post(std::move(done), status, n);
  return 0;
}

// An error return means `done` will not run; after a return of 0 the result arrives through
// `done`, a stall included. IN transfers wait until a chunk is there, while OUT data is used or
// copied before this returns.
IOReturn SimUsbDevice::bulkIntTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data, TransferDone done) {
  std::lock_guard lock(state_->mutex);
  State &s = *state_;
  if (s.unplugged) return io::kNoDevice;
  const EndpointInfo *info = nullptr;
  Interface *i = s.owner(endpoint, &info);
  if (!i || (info->attributes & 3) == 1) return io::kUsbEndpointNotFound;
  if (!i->claimed) return io::kNotOpen;
  if (s.halted[endpoint]) {
    s.post(std::move(done), io::kUsbPipeStalled, 0);
    return 0;
  }
  if (endpoint & 0x80) {
    s.pending[endpoint].push_back({data, std::move(done)});
    s.serviceIn(*i);
    return 0;
  }
  switch (i->alt().function) {
    case Function::MassStorage:
      s.massStorageOut(*i, data);
      break;
    case Function::Loopback:
      i->inQueue.emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()));
      break;
    default:
      break;  // OUT reports of a keyboard are taken and dropped
  }
  // Queued before serviceIn, so the completion of the OUT transfer is posted ahead of the reply it
  // caused.
  s.post(std::move(done), 0, static_cast<std::uint32_t>(data.size()));
  s.serviceIn(*i);
  return 0;
}

// Completes at once, with no wait for the bus, and ignores the requested start frame. IN frames
// are filled with a byte counter that runs on across frames and wraps after 255, so a reader can
// spot lost or misplaced data.
IOReturn SimUsbDevice::isochTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                     std::vector<IsochFrame> frames, std::uint64_t, IsochDone done) {
  std::lock_guard lock(state_->mutex);
  State &s = *state_;
  if (s.unplugged) return io::kNoDevice;
  const EndpointInfo *info = nullptr;
  Interface *i = s.owner(endpoint, &info);
  if (!i || (info->attributes & 3) != 1) return io::kUsbEndpointNotFound;
  if (!i->claimed) return io::kNotOpen;
  // The fill loop below indexes `data` by the sum of the request counts and relies on this check
  // to stay inside it.
  if (isochTotal(frames) > data.size()) return io::kBadArgument;
  std::size_t at = 0;
  std::uint8_t counter = 0;
  for (IsochFrame &f : frames) {
    std::uint32_t n = f.requestCount;
    if (endpoint & 0x80) {
      n = std::min<std::uint32_t>(n, info->maxPacketSize & 0x7FF);
      for (std::uint32_t k = 0; k < n; ++k) data[at + k] = counter++;
    }
    f.completeCount = n;
    f.status = 0;
    // Advances by the requested size even if the frame was filled less: with requests of 200 and a
    // 64-byte packet, the second frame starts at 200, not 64.
    at += f.requestCount;
  }
  if (done)
    s.queue->asyncAfterCaller([done = std::move(done), frames = std::move(frames)]() mutable { done(0, std::move(frames)); });
  return 0;
}

void SimUsbDevice::stall(std::uint8_t endpoint) {
  std::lock_guard lock(state_->mutex);
  // Set before the waiting transfers fail; later submissions are answered with a stall until the
  // halt is cleared.
  state_->halted[endpoint] = true;
  state_->failPending(endpoint, io::kUsbPipeStalled);
}

void SimUsbDevice::injectBusy(std::uint8_t interfaceNumber, int claims) {
  std::lock_guard lock(state_->mutex);
  if (Interface *i = state_->interfaceByNumber(interfaceNumber)) i->busy = claims;
}

void SimUsbDevice::unplug() {
  std::lock_guard lock(state_->mutex);
  state_->unplugged = true;
  for (auto &[ep, list] : state_->pending) state_->failPending(ep, io::kNoDevice);
}

void SimUsbDevice::replug() {
  std::lock_guard lock(state_->mutex);
  state_->unplugged = false;
  // The host must configure the device again before its interfaces are listed or can be claimed.
  state_->configuration = 0;
}

void SimUsbDevice::pressKey(std::uint8_t usage, std::uint8_t modifiers) {
  std::lock_guard lock(state_->mutex);
  for (auto &i : state_->interfaces)
    if (state_->configuration && i.alt().function == Function::Keyboard) {
      // Two reports, key down and then all keys up, each read by its own IN transfer. Usage 0x04
      // with modifier 0x02 sends 02 00 04 and five zeros, then eight zeros. They stay queued if no
      // read is waiting.
      i.inQueue.push_back(std::vector<std::uint8_t>{modifiers, 0, usage, 0, 0, 0, 0, 0});
      i.inQueue.push_back(std::vector<std::uint8_t>(8, 0));
      state_->serviceIn(i);
    }
}

std::vector<SetupPacket> SimUsbDevice::requestLog() {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::uint8_t> SimUsbDevice::disk() {
  // Returns a copy of the first disk found, including what the host has written to it.
  std::lock_guard lock(state_->mutex);
  for (const auto &i : state_->interfaces)
    if (!i.msc.disk.empty()) return i.msc.disk;
  return {};
}

int SimUsbDevice::claimAttempts(std::uint8_t interfaceNumber) {
  std::lock_guard lock(state_->mutex);
  Interface *i = state_->interfaceByNumber(interfaceNumber);
  return i ? i->attempts : 0;
}

void SimUsbBus::plug(std::string portPath, std::shared_ptr<SimUsbDevice> device) {
  std::lock_guard lock(mutex_);
  // A device already on this path is replaced.
  devices_[std::move(portPath)] = std::move(device);
}

void SimUsbBus::remove(const std::string &portPath) {
  std::lock_guard lock(mutex_);
  // Only drops the bus's own reference. Transfers on a device that is already open are not failed
  // by this; unplug() does that.
  devices_.erase(portPath);
}

void SimUsbBus::refuseOpens(IOReturn status, int count) {
  std::lock_guard lock(mutex_);
  refusal_ = status;
  refusals_ = count;
}

IOReturn SimUsbBus::open(std::string_view portPath, std::shared_ptr<UsbHostDevice> *out) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(portPath);
  if (it == devices_.end()) return io::kNoDevice;
  // Tested after the lookup, so opening an empty port does not use up a refusal.
  if (refusals_ > 0) {
    --refusals_;
    return refusal_;
  }
  *out = it->second;
  return 0;
}

}  // namespace ivo::platform
