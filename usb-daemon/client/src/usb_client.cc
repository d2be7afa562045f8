#include "ivo/usb_client.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "ivo/config.hpp"
#include "ivo/io_return.hpp"
#include "ivo/log.hpp"
#include "ivo/stream_context.hpp"
#include "ivo/urb_helpers.hpp"
#include "zul/core/enum_text.hpp"

namespace ivo {
namespace {

namespace zu = zul::features::usb::urb;

constexpr std::uint32_t kClientPending = 0x00000103;
constexpr std::uint32_t kUsbdBadStartFrame = 0xC0000A00;
constexpr std::uint32_t kUsbdPending = 0x40000000, kUsbdInvalidParameter = 0x80000300,
                        kUsbdInvalidPipeHandle = 0x80000600, kUsbdStallPid = 0xC0000004, kUsbdBtstuff = 0xC0000002;
constexpr std::uint32_t kClientAborted = 0xE00002EB;
constexpr std::size_t kClientUrbHeader = 24;

std::uint16_t client_le16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t client_le32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t client_le64(const std::uint8_t *p) { return client_le32(p) | std::uint64_t{client_le32(p + 4)} << 32; }
void client_put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void client_put64(std::vector<std::uint8_t> &b, std::size_t at, std::uint64_t v) {
  client_put32(b, at, static_cast<std::uint32_t>(v));
  client_put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

struct ClientRecord {
  std::uint32_t size = 0;
  std::uint64_t context = 0;
  std::uint32_t deviceId = 0, pipe = 0, flags = 0, length = 0;
  std::uint32_t type() const { return pipe >> 30; }
  bool in() const { return (pipe & 0x80) != 0; }
};

bool client_read_record(const std::vector<std::uint8_t> &b, ClientRecord &r) {
  if (b.size() < 32) return false;
  r.size = client_le32(b.data());
  r.context = client_le64(b.data() + 8);
  r.deviceId = client_le32(b.data() + 16);
  r.pipe = client_le32(b.data() + 20);
  r.flags = client_le32(b.data() + 24);
  r.length = client_le32(b.data() + 28);
  return true;
}

// A completion record: the request's context and device id, the status,
// the data and 4 zero bytes.
buffer client_completion(const ClientRecord &r, std::uint32_t status, std::span<const std::uint8_t> data) {
  buffer out;
  auto &b = out.bytes();
  b.assign(32 + data.size(), 0);
  client_put32(b, 0, static_cast<std::uint32_t>(data.size() + 32));
  client_put64(b, 8, r.context);
  client_put32(b, 16, r.deviceId);
  client_put32(b, 20, status);
  client_put32(b, 24, static_cast<std::uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), b.begin() + 28);
  return out;
}

// The transfer types of the records, by their two low bits.
constexpr auto kClientTypeNames = zul::enum_texts<std::uint32_t>({
    {0, "ISOC"}, {1, "INT"}, {2, "CTRL"}, {3, "BULK"},
});

const char *client_type_name(std::uint32_t type) { return kClientTypeNames.c_str(type & 3); }

// The completion of a waiting transfer from the next bytes of the stream:
// at most its transfer length, from one chunk.
buffer client_take_from_stream(StreamContext &stream, const ClientRecord &r) {
  auto chunk = stream.peek();
  if (!chunk) return buffer();
  const std::size_t n = std::min<std::size_t>(chunk.data().size(), r.length);
  buffer record = client_completion(r, 0, chunk.data().first(n));
  chunk.consume(n);
  return record;
}

double client_monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Client::Client(std::int32_t deviceId, Send send) : deviceId_(deviceId), send_(std::move(send)), now_(client_monotonic) {
  log::message(log::kDebug, "Client instance {} created", static_cast<const void *>(this));
}

Client::~Client() {
  log::message(log::kDebug,
               "Client instance {} destroyed. sent_urb({}), sent_irp({}), iso_pipe_irp({}), cancelled_irp({})",
               static_cast<const void *>(this), contexts_.size(), outstanding_.size(), isochPipes_.size(),
               cancelled_.size());
}

void Client::setClock(std::function<double()> now) { now_ = std::move(now); }

int Client::start() {
  isochInWouldBe_ = isochInDid_ = 0;
  startTime_ = static_cast<std::int64_t>(std::time(nullptr));
  return 0;
}

std::vector<std::uint32_t> Client::outstandingIrps() {
  std::lock_guard l(lock_);
  std::vector<std::uint32_t> out;
  for (const auto &[irp, q] : outstanding_) out.push_back(irp);
  return out;
}

std::shared_ptr<WUNP_out> Client::makeRequest(buffer urb, std::uint32_t ioctl) {
  auto q = std::make_shared<WUNP_out>();
  q->urb64 = true;
  q->majorFunction = wunp::kIrpMjInternalDeviceControl;
  urb::setIoControlCode(*q, ioctl);
  q->data = std::move(urb);
  return q;
}

int Client::sendRequest(const std::shared_ptr<WUNP_out> &request, bool keep) {
  const int result = send_ ? send_(serializeWunpPacket(*request)) : ENXIO;
  if (result == 0 && keep) return 0;
  std::lock_guard l(lock_);
  outstanding_.erase(request->irp);
  contexts_.erase(request->transferContext);
  return result;
}

int Client::sendCancel(std::uint32_t irp) {
  WUNP_out c;
  c.cancel = 1;
  c.irp = irp;
  return send_ ? send_(serializeWunpPacket(c)) : ENXIO;
}

int Client::enqueue(buffer request, Completion done) {
  ClientRecord r;
  if (!client_read_record(request.bytes(), r)) return EINVAL;
  const std::uint32_t type = r.type();
  const auto &rb = request.bytes();
  const bool autoMode = trafficOptimisation() && (type == 1 || type == 3);
  std::uint32_t streamIrp = 0;
  if (autoMode && !r.in()) {
    // Answered at once; the request goes out without an answer.
    const std::size_t outLength = std::min<std::size_t>(rb.size() - 32, r.length);
    if (done) done(client_completion(r, 0, std::span<const std::uint8_t>(rb.data() + 32, outLength)));
    done = nullptr;
  } else if (autoMode) {
    const std::uint64_t handle = urb_.model.pipe_handles[zu::pipe_index(r.pipe)];
    const std::uint8_t address = endpointOfHandle(handle);
    auto found = std::dynamic_pointer_cast<MacStreamContext>(
        streams::findStream(this, static_cast<std::uint32_t>(deviceId_), 0, address));
    if (found) {
      const std::uint64_t unread = found->unreadBytes();
      if (unread != 0 && found->postponedTransferCount() == 0)
        log::message(log::kDebug, "[C] auto-in: completing urb immediately with {} bytes",
                     std::min<std::uint64_t>(unread, r.length));
      else
        log::message(log::kDebug, "[C] auto-in: enqueue urb {} bytes", r.length);
      // Queued behind any transfer already waiting, then served from what
      // the stream holds (also data that arrived meanwhile).
      found->postponeTransfer(std::move(request), std::move(done));
      serveStream(*found);
      return 0;
    }
    streamIrp = nextIrp();
    auto stream = std::make_shared<MacStreamContext>(this, static_cast<std::uint32_t>(deviceId_), 0, address, address,
                                                     static_cast<std::int32_t>(type), 0, streamIrp);
    streams::addStream(stream);
    log::message(log::kDebug, "[C] auto-in: enqueue urb {} bytes", r.length);
    stream->postponeTransfer(request, std::move(done));
    done = nullptr;
  }
  zu::Buffer urbBytes;
  if (type == 2) {
    if (rb.size() < 40) return EINVAL;
    const std::uint8_t *setup = rb.data() + 32;
    // This vendor's phones ask for three bytes the far side cannot give.
    if ((setup[0] & 0x7F) == 0x40 && setup[1] == 0x45 && client_le16(setup + 2) == 0 && client_le16(setup + 4) == 0 &&
        client_le16(setup + 6) == 3 && (urb_.model.vendor_product & 0xFFFF) == 0x05AC) {
      log::message(log::kDebug, "{}: fixing vendor request 0x{:08x}/0x{:08x} for iphone", "enqueue", setup[0],
                   setup[1]);
      static constexpr std::uint8_t kAnswer[3] = {3, 3, 5};
      if (done) done(client_completion(r, 0, kAnswer));
      return 0;
    }
    if ((setup[0] & 0x60) == 0 && (setup[1] == 9 || setup[1] == 11)) cancelIsochStreams();
    urbBytes = zu::buildControlUrb(urb_, rb);
  } else if (type == 0) {
    urbBytes = zu::buildIsochUrb(urb_, rb);
  } else {
    urbBytes = zu::buildBulkUrb(urb_, rb);
  }
  if (urbBytes.empty()) return EINVAL;
  buffer urbBuffer;
  urbBuffer.bytes() = std::move(urbBytes);
  const std::size_t urbSize = urbBuffer.size();
  auto q = makeRequest(std::move(urbBuffer), wunp::kIoctlInternalUsbSubmitUrb);
  q->transferRequest = request;
  q->transferContext = r.context;
  q->hostCompletion = std::move(done);
  q->completion = [this](const std::shared_ptr<WUNP_out> &req, const std::shared_ptr<WUNP_in> &ans) {
    complete(req, ans);
  };
  if (type == 0) {
    q->isoch = true;
    if (!r.in()) q->isochOutDeadline = now_() + 0.1;
  }
  if (autoMode) (r.in() ? q->autoIn : q->noResponse) = true;
  q->irp = streamIrp != 0 ? streamIrp : nextIrp();
  {
    std::lock_guard l(lock_);
    outstanding_[q->irp] = q;
    contexts_[r.context] = q->irp;
    if (type == 0) isochPipes_[r.pipe].insert(q->irp);
  }
  if (log::passes(log::kDebug)) {
    std::string setupText;
    if (type == 2) setupText = urb::setupPacketText(std::span<const std::uint8_t, 8>(rb.data() + 32, 8));
    const bool iso = type == 0 && rb.size() >= 48;
    log::message(log::kDebug, "{}{} PipeHandle {:#x}, flags {:#x}, len {}, frame {}, packets {}, buf {}, irp {}",
                 client_type_name(type), setupText, urb_.model.pipe_handles[zu::pipe_index(r.pipe)], r.flags, r.length,
                 iso ? client_le64(rb.data() + 32) : 0, iso ? client_le32(rb.data() + 40) : 0, urbSize, q->irp);
  }
  const int result = sendRequest(q, !autoMode);
  if (result != 0 && streamIrp != 0) {
    // The stream's request never left: the transfer fails now and must not
    // be completed again by data that will never come.
    if (auto s = streams::findStream(this, static_cast<std::uint32_t>(deviceId_), 0,
                                     endpointOfHandle(urb_.model.pipe_handles[zu::pipe_index(r.pipe)]))) {
      if (auto mac = std::dynamic_pointer_cast<MacStreamContext>(s)) mac->dropPostponedTransfers();
      streams::removeStream(s.get());
    }
  }
  return result;
}

bool Client::trafficOptimisation() {
  if (optimise_ < 0) {
    static const bool setting = [] {
      const bool on = config::getInt("optimize-usb-traffic") == 1;
      log::message(log::kDebug, "traffic optimization is '{}'", on ? "enabled" : "disabled");
      return on;
    }();
    optimise_ = setting ? 1 : 0;
  }
  return optimise_ == 1;
}

std::uint8_t Client::endpointOfHandle(std::uint64_t handle) {
  auto it = urb_.model.handle_map.find(handle);
  if (it != urb_.model.handle_map.end()) return static_cast<std::uint8_t>(it->second);
  log::message(log::kError, "{}({:#x}): no endpoint for pipe handle", "getEndpointAddress", handle);
  return 0;
}

void Client::receiveStreamData(const std::shared_ptr<WUNP_in> &r) {
  auto views = urb::getURB(*r, "onWunpReceived");
  std::uint64_t handle = 0;
  std::uint32_t length = 0;
  if (!views.urb64.empty() && views.urb64.size() >= 40) {
    handle = client_le64(views.urb64.data() + 24);
    length = client_le32(views.urb64.data() + 36);
  } else if (views.urb32.size() >= 28) {
    handle = client_le32(views.urb32.data() + 16);
    length = client_le32(views.urb32.data() + 24);
  }
  auto stream = std::dynamic_pointer_cast<MacStreamContext>(
      streams::findStream(this, static_cast<std::uint32_t>(deviceId_), 0, endpointOfHandle(handle)));
  if (!stream) {
    log::message(log::kError, "[C] auto-in: failed to complete irp {} (no context)", r->irp);
    return;
  }
  auto data = urb::urbTransferData(views);
  const std::size_t n = std::min<std::size_t>(data.size(), length);
  std::uint8_t *area = stream->acquireWriteArea(n);
  if (n != 0) std::memcpy(area, data.data(), n);
  stream->commit(n);
  serveStream(*stream);
}

void Client::serveStream(MacStreamContext &stream) {
  // One server at a time, so that transfers take the data in their order;
  // the completions are handed over after it (they reach the host
  // controller, whose calls come in holding its own lock).
  std::vector<std::pair<Completion, buffer>> done;
  {
    std::lock_guard l(streamServe_);
    while (stream.unreadBytes() != 0) {
      buffer request;
      Completion completion;
      if (!stream.takePostponedTransfer(request, completion)) break;
      ClientRecord rec;
      if (!client_read_record(request.bytes(), rec) || rec.length == 0) {
        log::message(log::kDebug, "[C] auto-in: empty urb buffer or no data available");
        continue;
      }
      done.emplace_back(std::move(completion), client_take_from_stream(stream, rec));
    }
  }
  for (auto &[completion, record] : done)
    if (completion) completion(std::move(record));
}

int Client::enqueue_ioctl(std::uint64_t context, std::uint32_t function, buffer data, Completion done) {
  auto q = makeRequest(std::move(data), wunp::kIoctlInternalUsbSubmitUrb | (function << 2));
  q->transferContext = context;
  q->hostCompletion = std::move(done);
  q->irp = nextIrp();
  {
    std::lock_guard l(lock_);
    outstanding_[q->irp] = q;
    contexts_[context] = q->irp;
  }
  return sendRequest(q, true);
}

void Client::cancelIsochStreams() {
  std::map<std::uint32_t, std::set<std::uint32_t>> pipes;
  {
    std::lock_guard l(lock_);
    lastIsochStartFrame_ = 0;
    pipes = std::exchange(isochPipes_, {});
    if (!pipes.empty()) log::message(log::kDebug, "Active isochronous stream(s) found");
    for (const auto &[pipe, irps] : pipes)
      for (std::uint32_t irp : irps) cancelled_.insert(irp);
  }
  for (const auto &[pipe, irps] : pipes) {
    log::message(log::kDebug, "Forcing cancellation of isochronous streams on pipe {:#x}", pipe);
    for (std::uint32_t irp : irps) {
      log::message(log::kDebug, "Forcing cancellation of an isochronous stream with irp {}", irp);
      sendCancel(irp);
    }
    if (const std::uint64_t handle = urb_.model.pipe_handles[zu::pipe_index(pipe)]) {
      const std::uint32_t irp = nextIrp();
      buffer b;
      b.bytes() = zu::buildPipeRequest(zu::kUrbAbortPipe, handle, irp);
      auto q = makeRequest(std::move(b), wunp::kIoctlInternalUsbSubmitUrb);
      q->irp = irp;
      sendRequest(q, false);
    }
  }
}

void Client::receive(const std::shared_ptr<WUNP_in> &r) {
  std::shared_ptr<WUNP_out> match;
  bool streamData = false;
  {
    std::lock_guard l(lock_);
    if (cancelled_.erase(r->irp) != 0) {
      if (r->cancel == 0) log::message(log::kDebug, "Response ignored on cancelled irp {}", r->irp);
    } else if (r->autoIn && urb::hasURB(*r)) {
      streamData = true;
    } else if (auto it = outstanding_.find(r->irp); it == outstanding_.end()) {
      // The far side's isochronous OUT timer answers nothing; any other call
      // of it is unexpected, and so is its irp.
      bool timer = false;
      if (r->majorFunction == wunp::kIrpMjPnpCallback) {
        const std::uint8_t *args = callbackArgs(*r);
        timer = args != nullptr && client_le32(args) == 18;
        if (timer) {
          isochOutTimer_ = static_cast<std::uint32_t>(r->information);
          log::message(log::kDebug, "IsochOutTimer => {}", isochOutTimer_);
        } else {
          log::message(log::kWarning, "Unexpected IRP_MJ_PNP_CALLBACK, irp {}", r->irp);
        }
      }
      if (!timer && r->status != kClientPending) {
        std::string list;
        for (const auto &[irp, q] : outstanding_) list += (list.empty() ? "" : ",") + std::to_string(irp);
        log::message(log::kWarning, "Unexpected irp {}, waiting for {}", r->irp, list);
      }
    } else {
      match = it->second;
      if (match->ioControlCode() == wunp::kIoctlInternalUsbSubmitUrb && match->isoch) {
        ClientRecord rec;
        if (client_read_record(match->transferRequest.bytes(), rec)) {
          auto pipe = isochPipes_.find(rec.pipe);
          if (pipe != isochPipes_.end()) {
            pipe->second.erase(r->irp);
            if (pipe->second.empty()) isochPipes_.erase(pipe);
          }
        }
      }
      outstanding_.erase(it);
      contexts_.erase(match->transferContext);
    }
  }
  if (streamData) receiveStreamData(r);
  if (match && match->completion) match->completion(match, r);
  expireIsochOut();
}

void Client::complete(const std::shared_ptr<WUNP_out> &q, const std::shared_ptr<WUNP_in> &r) {
  if (r->irp != q->irp) log::message(log::kWarning, "Server response irp {} != client request irp {}", r->irp, q->irp);
  if (r->urb64 != q->urb64)
    log::message(log::kWarning, "Server response is {}-bit, but client request was {}-bit, irp {}",
                 r->urb64 ? "64" : "32", q->urb64 ? "64" : "32", q->irp);
  ClientRecord rec;
  if (!client_read_record(q->transferRequest.bytes(), rec)) {
    if (q->hostCompletion) q->hostCompletion(client_completion(rec, 0, {}));
    return;
  }
  const std::uint32_t type = rec.type();
  std::uint32_t usbd = 0;
  std::span<const std::uint8_t> urbBytes;
  std::span<const std::uint8_t> behind;
  if (r->status == kClientPending) {
    usbd = kUsbdPending;
  } else if (r->data.size() < kClientUrbHeader) {
    if (type == 2)
      log::message(log::kError, "Control packet error: Too short response ({} < {})", r->data.size(), kClientUrbHeader);
    else
      log::message(log::kError, "Data transfer stage error: Too short response received");
    usbd = kUsbdInvalidParameter;
  } else {
    const auto &d = r->data.bytes();
    usbd = client_le32(d.data() + 4);
    const std::size_t urbLength = std::min<std::size_t>(client_le16(d.data()), d.size());
    urbBytes = std::span<const std::uint8_t>(d.data(), urbLength);
    behind = std::span<const std::uint8_t>(d.data() + urbLength, d.size() - urbLength);
    if (type == 2 && static_cast<std::int32_t>(usbd) >= 0) {
      auto &mutableData = r->data.bytes();
      zu::analyseControlAnswer(urb_, mutableData, mutableData.size(),
                               q->data.size() >= 48 ? client_le64(q->data.data() + 40) : 0);
    }
    const char *outcome = static_cast<std::int32_t>(usbd) >= 0 ? "completed" : usbdStatusName(usbd);
    if (type == 0) {
      log::message(log::kDebug, "irp {}, frame {}, errors {}, {} (status {:#x})", q->irp,
                   urbBytes.size() >= 132 ? client_le32(urbBytes.data() + 128) : 0,
                   urbBytes.size() >= 140 ? client_le32(urbBytes.data() + 136) : 0, outcome, usbd);
      // A failed isochronous answer: a packet the server reports as a bad
      // start frame keeps the status our request gave it.
      if (static_cast<std::int32_t>(usbd) < 0) {
        auto &answer = r->data.bytes();
        const auto &asked = q->data.bytes();
        const std::uint32_t n = urbBytes.size() >= 136 ? client_le32(urbBytes.data() + 132) : 0;
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::size_t at = 140 + 12 * std::size_t{i} + 8;
          if (at + 4 > urbBytes.size() || at + 4 > asked.size()) break;
          if (client_le32(answer.data() + at) == kUsbdBadStartFrame)
            std::copy_n(asked.begin() + static_cast<std::ptrdiff_t>(at), 4, answer.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
    } else {
      log::message(log::kDebug, "irp {}, length {}, {} (status {:#x})", q->irp,
                   urbBytes.size() >= 40 ? client_le32(urbBytes.data() + 36) : 0, outcome, usbd);
    }
  }
  const std::uint32_t status = static_cast<std::uint32_t>(usbdStatusToIOReturn(usbd));
  if (usbd == kUsbdPending && (type == 1 || type == 3)) {
    std::lock_guard l(lock_);
    outstanding_[q->irp] = q;
    contexts_[q->transferContext] = q->irp;
    return;
  }
  if (usbd == kUsbdInvalidPipeHandle && type == 0) {
    log::message(log::kDebug, "Forcing cancellation of an isochronous stream with irp {}", q->irp);
    buffer cancel;
    cancel.bytes().assign(24, 0);
    client_put32(cancel.bytes(), 0, 24);
    client_put32(cancel.bytes(), 4, 3);
    client_put64(cancel.bytes(), 8, rec.context);
    client_put32(cancel.bytes(), 16, rec.deviceId);
    client_put32(cancel.bytes(), 20, rec.pipe);
    dequeue(cancel);
  } else if (usbd == kUsbdStallPid || usbd == kUsbdBtstuff) {
    resetEndpoint(rec.pipe);
    if (usbd == kUsbdBtstuff) enqueue_ioctl(0xDEADF00DDEADBEEFull, 1, buffer(), nullptr);
  }
  if (!q->hostCompletion) return;
  if (type == 0) {
    // Isochronous: frame, packets and their results before the data.
    const std::uint32_t n = rec.size >= 48 && q->transferRequest.size() >= 48
                                ? client_le32(q->transferRequest.data() + 40)
                                : 0;
    std::span<const std::uint8_t> data = rec.in() ? behind : std::span<const std::uint8_t>();
    buffer out;
    auto &b = out.bytes();
    b.assign(48 + 8 * std::size_t{n} + data.size() + 4, 0);
    client_put32(b, 0, static_cast<std::uint32_t>(data.size() + 8 * n + 48));
    client_put64(b, 8, rec.context);
    client_put32(b, 16, rec.deviceId);
    client_put32(b, 20, status);
    client_put32(b, 24, static_cast<std::uint32_t>(data.size()));
    const bool asap = (rec.flags & 2) != 0;
    std::uint64_t frame = 0;
    if (urbBytes.size() >= 136) {
      if (asap) frame = client_le32(urbBytes.data() + 128);
      if (isochFrameDelta_ != 0) frame = client_le32(urbBytes.data() + 128) + isochFrameDelta_;
    }
    client_put64(b, 32, frame);
    client_put32(b, 40, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t at = 140 + 12 * std::size_t{i};
      std::uint32_t offset = 0, length = 0, pstatus = 0, next = static_cast<std::uint32_t>(data.size());
      if (urbBytes.size() >= at + 12) {
        offset = client_le32(urbBytes.data() + at);
        length = client_le32(urbBytes.data() + at + 4);
        pstatus = client_le32(urbBytes.data() + at + 8);
        if (urbBytes.size() >= at + 24) next = client_le32(urbBytes.data() + at + 12);
      }
      const std::uint32_t packetLength = next > offset ? next - offset : 0;
      client_put32(b, 48 + 8 * i,
                   static_cast<std::int32_t>(pstatus) < 0 ? static_cast<std::uint32_t>(usbdStatusToIOReturn(pstatus))
                                                          : 0);
      b[48 + 8 * i + 4] = static_cast<std::uint8_t>(packetLength);
      b[48 + 8 * i + 5] = static_cast<std::uint8_t>(packetLength >> 8);
      const std::uint32_t actual = rec.in() ? length : packetLength;
      b[48 + 8 * i + 6] = static_cast<std::uint8_t>(actual);
      b[48 + 8 * i + 7] = static_cast<std::uint8_t>(actual >> 8);
    }
    std::copy(data.begin(), data.end(), b.begin() + 48 + 8 * n);
    q->hostCompletion(std::move(out));
    return;
  }
  if (!rec.in()) {
    const std::size_t header = type == 2 ? 40 : 32;
    const std::size_t outLength = q->transferRequest.size() > header ? q->transferRequest.size() - header : 0;
    buffer done = client_completion(rec, status, {});
    client_put32(done.bytes(), 24, static_cast<std::uint32_t>(outLength));
    q->hostCompletion(std::move(done));
    return;
  }
  std::span<const std::uint8_t> data;
  if (rec.length != 0 && !behind.empty()) {
    data = behind;
    if (type != 2 && urbBytes.size() >= 40) data = behind.first(std::min<std::size_t>(behind.size(), client_le32(urbBytes.data() + 36)));
  }
  q->hostCompletion(client_completion(rec, status, data));
}

void Client::onTimer() { expireIsochOut(); }

void Client::expireIsochOut() {
  const double now = now_();
  std::vector<std::shared_ptr<WUNP_out>> expired;
  {
    std::lock_guard l(lock_);
    for (auto it = outstanding_.begin(); it != outstanding_.end();) {
      const auto &q = it->second;
      ClientRecord rec;
      if (q->isoch && q->isochOutDeadline != 0 && q->isochOutDeadline < now &&
          client_read_record(q->transferRequest.bytes(), rec) && rec.type() == 0 && !rec.in()) {
        expired.push_back(q);
        isochPipes_.erase(rec.pipe);
        contexts_.erase(q->transferContext);
        cancelled_.insert(q->irp);
        it = outstanding_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto &q : expired) {
    log::message(log::kDebug, "isoch out expired, last start frame {}, frame delta {}, irp {}", lastIsochStartFrame_,
                 isochFrameDelta_, q->irp);
    auto a = std::make_shared<WUNP_in>();
    static_cast<WUNP_common &>(*a) = static_cast<const WUNP_common &>(*q);
    a->data = buffer();
    a->data.bytes() = q->data.bytes();
    auto views = urb::getURB(*a, "commitIsochOut");
    if (!views.urb64.empty() && views.urb64.size() >= 140) {
      auto &d = a->data.bytes();
      client_put32(d, 128, lastIsochStartFrame_ + isochFrameDelta_);
      client_put32(d, 136, 0);
      const std::uint32_t n = client_le32(d.data() + 132);
      for (std::uint32_t i = 0; i < n && 140 + 12 * std::size_t{i} + 12 <= views.urb64.size(); ++i) {
        client_put32(d, 140 + 12 * i + 4, 0);
        client_put32(d, 140 + 12 * i + 8, 0);
      }
    }
    urb::setUrbStatus(*a, 0);
    if (q->completion) q->completion(q, a);
  }
}

int Client::dequeue(const buffer &cancel) {
  const auto &c = cancel.bytes();
  if (c.size() < 24) return EINVAL;
  const std::uint64_t context = client_le64(c.data() + 8);
  const std::uint32_t pipe = client_le32(c.data() + 20);
  std::uint32_t i = 0;
  if ((pipe & 0x80) != 0) {
    // A cancelled IN transfer ends its endpoint's stream, and the transfers
    // waiting on it.
    const std::uint8_t address = endpointOfHandle(urb_.model.pipe_handles[zu::pipe_index(pipe)]);
    if (auto found = std::dynamic_pointer_cast<MacStreamContext>(
            streams::findStream(this, static_cast<std::uint32_t>(deviceId_), 0, address))) {
      found->dropPostponedTransfers();
      streams::removeStream(found.get());
      i = found->irp();
    }
  }
  {
    std::lock_guard l(lock_);
    if (auto it = contexts_.find(context); it != contexts_.end()) {
      i = it->second;
      cancelled_.insert(i);
      if (auto p = isochPipes_.find(pipe); p != isochPipes_.end()) {
        p->second.erase(i);
        if (p->second.empty()) isochPipes_.erase(p);
      }
      if (auto q = outstanding_.find(i); q != outstanding_.end()) {
        ClientRecord rec;
        client_read_record(q->second->transferRequest.bytes(), rec);
        if (q->second->hostCompletion) q->second->hostCompletion(client_completion(rec, kClientAborted, {}));
        outstanding_.erase(q);
      }
      contexts_.erase(it);
    }
  }
  if (i == 0) {
    log::message(log::kDebug, "Won't dequeue unknown {:#x}", context);
    return 0;
  }
  log::message(log::kDebug, "Dequeued {:#x}, irp {}", context, i);
  return sendCancel(i);
}

int Client::resetEndpoint(std::uint32_t pipeWord) {
  if ((pipeWord >> 30) == 0) return EINVAL;
  const std::uint64_t handle = urb_.model.pipe_handles[zu::pipe_index(pipeWord)];
  if (handle == 0) {
    log::message(((pipeWord >> 30) == 2) ? log::kDebug : log::kError, "{}: handle of pipe {:#x} was not found",
                 "resetEndpoint", pipeWord);
    return EINVAL;
  }
  const std::uint32_t irp = nextIrp();
  buffer b;
  b.bytes() = zu::buildPipeRequest(zu::kUrbSyncResetPipe, handle, irp);
  auto q = makeRequest(std::move(b), wunp::kIoctlInternalUsbSubmitUrb);
  q->irp = irp;
  {
    std::lock_guard l(lock_);
    outstanding_[irp] = q;
  }
  return sendRequest(q, true);
}

void Client::shutdown() {
  const std::uint32_t count = irpCounter_.load();
  const std::int64_t seconds = static_cast<std::int64_t>(std::time(nullptr)) - startTime_;
  log::message(log::kInfo, "Client instance {} shutdown. irps sent {}, session duration {} secs, {} irp/sec",
               static_cast<const void *>(this), count, seconds, seconds > 0 ? count / seconds : 0);
  for (auto &stream : streams::takeStreams(this))
    if (auto s = std::dynamic_pointer_cast<MacStreamContext>(stream)) s->dropPostponedTransfers();
  for (;;) {
    std::shared_ptr<WUNP_out> q;
    {
      std::lock_guard l(lock_);
      if (outstanding_.empty()) break;
      q = outstanding_.begin()->second;
      outstanding_.erase(outstanding_.begin());
      if (urb::getURB(*q, "shutdown").empty()) continue;
      contexts_.erase(q->transferContext);
    }
    ClientRecord rec;
    if (q->hostCompletion && client_read_record(q->transferRequest.bytes(), rec))
      q->hostCompletion(client_completion(rec, kClientAborted, {}));
  }
  streams::logIsochInReduction(isochInWouldBe_, isochInDid_, true);
}

}  // namespace ivo
