/*
 * Carries WUNP packets between a local device and a translator inside one process.
 * startLocalDelivery() installs the delivery callback, obtains a translator from the factory and
 * starts it. Inbound packets go through deliverLocalPacket(), which parses them and hands them to
 * the translator. Replies return through send() as framed buffers, lose the frame head there and
 * reach the callback. deliver_ and translator_ are shared under mutex_, but callbacks and
 * translator methods run with it released. Connect() and Share() just return ENOTSUP.
 */
#include "ivo/net.hpp"

#include <cstring>

#include "ivo/log.hpp"
#include "zul/core/enum_text.hpp"

namespace ivo {

namespace {

// Reads little-endian whatever the host order: bytes 34 12 00 00 give 0x1234. Each byte is widened
// before its shift, because shifting a promoted int left by 24 could reach the sign bit.
std::uint32_t net_read32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void net_write32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class EchoTranslator final : public NetTranslator {
 public:
  explicit EchoTranslator(Net &net) : net_(net) {}
  int start() override { return 0; }
  void shutdown() override { stopped_ = true; }
  void receive(const std::shared_ptr<WUNP_in> &packet) override {
    // A packet marked noResponse gets no echo, and nothing is sent once shutdown() has run.
    if (stopped_ || !packet || packet->noResponse) return;
    net_.send(net_frame::make(net_frame::kTypeServer, *packet));
  }

 private:
  Net &net_;
  // Atomic, so shutdown() and receive() may run on different threads without a data race.
  std::atomic<bool> stopped_{false};
};

// Where a connection failed, as the end of its log line.
constexpr auto kErrorLocationTexts = zul::enum_texts<Net::EErrorLocation>({
    {Net::HandshakeTimeout, " due to handshake timeout"},
    {Net::WaitingHandshake, " while waiting for handshake"},
    {Net::UnsupportedHandshake, " due to unsupported handshake data"},
    {Net::ParsingHandshake, " while parsing handshake data"},
    {Net::WaitingDevice, " while waiting for device"},
    {Net::Transferring, " while transferring data"},
});
static_assert(kErrorLocationTexts.covers(Net::HandshakeTimeout, Net::Transferring));

}  // namespace

TranslatorFactory echoTranslatorFactory() {
  return [](Net &net) { return std::make_shared<EchoTranslator>(net); };
}

// Lays out the type at offset 0, the payload length at offset 4 and the serialized packet from
// kHeadSize on. A 48-byte packet gives a frame of kHeadSize + 48 bytes with 48 in the length
// field, which send() checks against the real size.
buffer net_frame::make(std::uint32_t type, const WUNP_common &packet) {
  buffer wire = serializeWunpPacket(packet);
  buffer out;
  out.resize(kHeadSize + wire.size());
  net_write32(out.data(), type);
  net_write32(out.data() + 4, static_cast<std::uint32_t>(wire.size()));
  std::memcpy(out.data() + kHeadSize, wire.data(), wire.size());
  return out;
}

std::string_view errorLocationText(unsigned location) {
  return kErrorLocationTexts.text(static_cast<Net::EErrorLocation>(location), "");
}

Net::Net(std::int32_t deviceId, Role role, std::uint32_t locationID, TranslatorFactory factory)
    : id_(deviceId), role_(role), locationID_(locationID), factory_(std::move(factory)) {}

Net::~Net() {
  // A destructor is noexcept by default, so an exception escaping from the translator or the stop
  // handler would terminate the process.
  try {
    destroy();
  } catch (...) {
  }
}

int Net::startLocalDelivery(LocalDevice device, Handler onStart, Handler onStop, Delivery deliver,
                            std::function<void()> onShared) {
  // Ends an earlier session first, so its stop handler runs while the old device_ and handlers are
  // still in place.
  destroy();
  device_ = std::move(device);
  onStart_ = std::move(onStart);
  onStop_ = std::move(onStop);
  firstInbound_ = false;
  std::shared_ptr<NetTranslator> translator;
  {
    std::lock_guard lock(mutex_);
    // Set before the translator starts, so that frames it sends from start() already have
    // somewhere to go.
    deliver_ = std::move(deliver);
    translator = translator_;
  }
  if (!translator && factory_) {
    // Made outside the mutex: a translator may ask its transport anything.
    translator = factory_(*this);
    std::lock_guard lock(mutex_);
    translator_ = translator;
  }
  log::message(log::kNotice, "Net: local delivery enabled for device 0x{:x} ({} role)", static_cast<std::uint32_t>(id_),
               role_ == Role::Server ? "server" : "client");
  // Without a factory there is no translator to start, and the caller gets ENXIO. onShared and
  // onStart_ run only after a start that returned 0, in that order.
  int code = translator ? translator->start() : ENXIO;
  if (code != 0) {
    log::message(log::kError, "Cannot start translator: {}", std::strerror(code));
    return code;
  }
  if (onShared) onShared();
  if (onStart_) onStart_(*this);
  return 0;
}

void Net::destroy() {
  std::shared_ptr<NetTranslator> translator;
  {
    std::lock_guard lock(mutex_);
    // deliver_ doubles as the sign of an active session: a repeated call finds it empty and
    // returns without running the stop handler again.
    if (!deliver_) return;
    translator = std::move(translator_);
  }
  log::message(log::kNotice, "Net::destroy(): unsharing local device '{}'", device_.name);
  if (translator) translator->shutdown();
  {
    std::lock_guard lock(mutex_);
    // Cleared only after shutdown(), so the translator can still send its last frames while it
    // stops.
    deliver_ = nullptr;
  }
  // Works on a copy with the mutex released, so the handler may call methods that lock it, and
  // stays alive even if onStop_ is replaced meanwhile.
  if (auto stop = onStop_) stop(*this);
}

bool Net::isConnected() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(deliver_);
}

std::shared_ptr<NetTranslator> Net::translator() const {
  std::lock_guard lock(mutex_);
  return translator_;
}

int Net::deliverLocalPacket(buffer packet) {
  // This local reference keeps the translator alive if destroy() takes it out of translator_
  // during the call.
  auto translator = this->translator();
  if (!translator) {
    log::message(log::kError, "Net::deliverLocalPacket(): no translator; startLocalDelivery() was not called");
    return EINVAL;
  }
  auto parsed = parseWunpPacket(packet);
  if (!parsed) {
    log::message(log::kError, "Net::deliverLocalPacket(): malformed WUNP ({} bytes)", packet.size());
    return EINVAL;
  }
  if (!firstInbound_) {
    firstInbound_ = true;
    log::message(log::kNotice,
                 "Net: first inbound WUNP for device 0x{:x} (irp {}, major 0x{:02x}, minor 0x{:02x}, {} bytes)",
                 static_cast<std::uint32_t>(id_), parsed->irp, parsed->majorFunction, parsed->minorFunction,
                 packet.size());
  }
  translator->receive(parsed);
  return 0;
}

int Net::send(const buffer &frame) {
  Delivery deliver;
  {
    std::lock_guard lock(mutex_);
    deliver = deliver_;
  }
  if (!deliver) {
    log::message(log::kError, "Net::do_write({} bytes) !isConnected()", frame.size());
    log::message(log::kWarning, "Sending failure: {}", std::strerror(EBADF));
    return EBADF;
  }
  const std::uint8_t *p = frame.bytes().data();
  // The size test comes first, so the subtraction cannot wrap and the head is not read from a
  // shorter buffer. The mask ignores bits 0 and 31 of the type: 0, 1 and 0x80000001 pass, while 2
  // is dropped. A dropped frame still returns 0, so the sender sees no error.
  if (frame.size() < net_frame::kHeadSize || frame.size() - net_frame::kHeadSize != net_read32(p + 4) ||
      (net_read32(p) & 0x7FFFFFFEu) != 0) {
    log::message(log::kWarning, "Net::send(): dropping {}-byte non-WUNP packet in local delivery mode", frame.size());
    return 0;
  }
  std::uint32_t length = net_read32(p + 4);
  if (length < wunp::kHeaderSize) {
    log::message(log::kWarning, "Net::send(): dropping short ({}-byte) WUNP packet in local delivery mode", length);
    return 0;
  }
  buffer out;
  out.bytes().assign(p + net_frame::kHeadSize, p + net_frame::kHeadSize + length);
  // The callback gets the bare packet, whose first two 32-bit words are overwritten with its
  // length: a 48-byte packet starts with 48 twice. The minimum-length check above has to precede
  // these writes.
  net_write32(out.data(), length);
  net_write32(out.data() + 4, length);
  return deliver(out);
}

void Net::breakConnection() {
  if (isConnected()) return;
  log::message(log::kInfo, "Breaking connection of device 0x{:x}", static_cast<std::uint32_t>(id_));
  buffer frame;
  frame.resize(net_frame::kHeadSize);
  net_write32(frame.data(), net_frame::kTypeBreak);
  net_write32(frame.data() + 4, 0);
  send(frame);
}

int Net::Connect() {
  log::message(log::kError, "Net::Connect(): TCP transport is not built into this daemon");
  return ENOTSUP;
}

int Net::Share() {
  log::message(log::kError, "Net::Share(0x{:x}): TCP transport is not built into this daemon", locationID_);
  return ENOTSUP;
}

}  // namespace ivo
