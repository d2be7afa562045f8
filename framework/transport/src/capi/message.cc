// WukMessage: the C object of one transport message.
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "wuk/capi/gobject_util.h"
#include <zul/core/gbytes.hpp>
#include "wuk/capi/message.hpp"

namespace {

using wuk::Bytes;
using wuk::MemoryChunks;
using wuk::wire::ApplicationMessage;

struct WukMessagePrivate {
  std::optional<ApplicationMessage> message;
};

}  // namespace

struct _WukMessage {
  GObject parent_instance;
};

G_DEFINE_TYPE_WITH_PRIVATE(WukMessage, wuk_message, G_TYPE_OBJECT)

static WukMessagePrivate *priv(WukMessage *self) {
  return static_cast<WukMessagePrivate *>(wuk_message_get_instance_private(self));
}

static void wuk_message_init(WukMessage *self) { wuk::capi::construct_private<WukMessagePrivate>(priv(self)); }

static void wuk_message_finalize(GObject *object) {
  wuk::capi::destroy_private<WukMessagePrivate>(priv(WUK_MESSAGE(object)));
  G_OBJECT_CLASS(wuk_message_parent_class)->finalize(object);
}

static void wuk_message_class_init(WukMessageClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_message_finalize;
}

namespace {

const ApplicationMessage &held(WukMessage *message) {
  auto &cell = priv(message)->message;
  if (!cell) zul::fatal("message set at construction");
  return *cell;
}

wuk::wire::DeliveryStrategy strategy_of(WukDeliveryStrategy strategy) {
  switch (strategy) {
    case WUK_DELIVERY_STRATEGY_RELIABLE: return wuk::wire::DeliveryStrategy::Reliable;
    case WUK_DELIVERY_STRATEGY_UNRELIABLE: return wuk::wire::DeliveryStrategy::Unreliable;
  }
  zul::fatal(fmt::format("invalid WukDeliveryStrategy: {}", static_cast<int>(strategy)));
}

WukMessage *build(GBytes *body, GBytes *payload, WukDeliveryStrategy strategy) {
  if (!body) body = g_bytes_new(nullptr, 0);
  if (!payload) payload = g_bytes_new(nullptr, 0);
  const auto wire_strategy = strategy_of(strategy);
  if (g_bytes_get_size(body) > ApplicationMessage::MAX_BODY_LEN) {
    zul::fatal("assertion failed: body.len() <= ApplicationMessage::MAX_BODY_LEN");
  }
  if (g_bytes_get_size(payload) > ApplicationMessage::MAX_PAYLOAD_LEN) {
    zul::fatal("assertion failed: payload.len() <= ApplicationMessage::MAX_PAYLOAD_LEN");
  }
  ApplicationMessage m(wuk::wire::Metadata{wire_strategy, wuk::wire::DeliveryStatus::Complete},
                       MemoryChunks::single(zul::bytes_adopting_gbytes(body)),
                       MemoryChunks::single(zul::bytes_adopting_gbytes(payload)));
  return wuk::capi::message_from_application(std::move(m));
}

}  // namespace

namespace wuk::capi {

WukMessage *message_from_application(wire::ApplicationMessage message) {
  auto *object = WUK_MESSAGE(g_object_new(WUK_TYPE_MESSAGE, nullptr));
  auto &cell = priv(object)->message;
  if (cell) zul::fatal("cannot be already set, just created");
  cell.emplace(std::move(message));
  return object;
}

wire::ApplicationMessage message_into_application(WukMessage *message) {
  WUK_REQUIRE(message);
  const ApplicationMessage &m = held(message);
  ApplicationMessage out(m.metadata(), m.body(), m.payload());
  g_object_unref(message);
  return out;
}

const wire::ApplicationMessage &message_borrow(WukMessage *message) {
  WUK_REQUIRE(message);
  return held(message);
}

}  // namespace wuk::capi

extern "C" {

WukMessage *wuk_message_new(GBytes *body, GBytes *payload, WukDeliveryStrategy strategy) {
  return build(body, payload, strategy);
}

WukMessage *wuk_message_new_with_header(GBytes *header_body, GBytes *payload, WukDeliveryStrategy strategy) {
  WUK_REQUIRE(header_body);
  gsize size = 0;
  const auto *data = static_cast<const std::uint8_t *>(g_bytes_get_data(header_body, &size));
  if (size < 8) zul::fatal(fmt::format("range end out of bounds: 8 <= {}", size));
  std::uint32_t body_len = 0;
  for (int i = 0; i < 4; ++i) body_len |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  if (body_len >= 0xFFFF0000u) {
    zul::fatal("internal error: entered unreachable code: application can only send application messages");
  }
  const std::uint64_t end = 8 + static_cast<std::uint64_t>(body_len);
  if (end > size) zul::fatal(fmt::format("range end out of bounds: {} <= {}", end, size));
  GBytes *body = g_bytes_new_from_bytes(header_body, 8, body_len);
  g_bytes_unref(header_body);
  return build(body, payload, strategy);
}

GBytes *wuk_message_header_body(WukMessage *message) {
  WUK_REQUIRE(message);
  const ApplicationMessage &m = held(message);
  const Bytes body = m.body().to_contiguous();
  const std::uint64_t body_len = body.size();
  const std::uint64_t payload_len = m.payload().total_len();
  if (body_len > ApplicationMessage::MAX_BODY_LEN) zul::fatal("assertion failed: body_len <= Self::MAX_BODY_LEN");
  if (payload_len > ApplicationMessage::MAX_PAYLOAD_LEN) {
    zul::fatal("assertion failed: payload_len <= Self::MAX_PAYLOAD_LEN");
  }
  const std::size_t pad = (8 - body_len % 8) % 8;
  const std::size_t total = 8 + body_len + pad;
  auto *buffer = static_cast<std::uint8_t *>(g_malloc0(total));
  for (int i = 0; i < 4; ++i) {
    buffer[i] = static_cast<std::uint8_t>(body_len >> (8 * i));
    buffer[4 + i] = static_cast<std::uint8_t>(payload_len >> (8 * i));
  }
  if (body_len) std::memcpy(buffer + 8, body.data(), body_len);
  return g_bytes_new_take(buffer, total);
}

GBytes *wuk_message_body(WukMessage *message) {
  WUK_REQUIRE(message);
  return zul::gbytes_from_bytes(held(message).body().to_contiguous());
}

GBytes *wuk_message_payload(WukMessage *message) {
  WUK_REQUIRE(message);
  return zul::gbytes_from_bytes(held(message).payload().to_contiguous());
}

gsize wuk_message_total_len(WukMessage *message) {
  WUK_REQUIRE(message);
  const ApplicationMessage &m = held(message);
  return m.body().total_len() + m.payload().total_len();
}

WukDeliveryStrategy wuk_message_delivery_strategy(WukMessage *message) {
  WUK_REQUIRE(message);
  return static_cast<WukDeliveryStrategy>(held(message).metadata().delivery_strategy);
}

WukDeliveryStatus wuk_message_delivery_status(WukMessage *message) {
  WUK_REQUIRE(message);
  return static_cast<WukDeliveryStatus>(held(message).metadata().delivery_status);
}

}  // extern "C"
