#include "dispatch/display_dispatch.hpp"

#include <wuk/wire/protobuf_decode.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include <zul/core/enum_text.hpp>
#include <zul/core/sanitize.hpp>
#include <zul/log.hpp>
#include <zul/metrics/facade.h>

#include "protocol/layout_conversion.h"

namespace zul::display::dispatch {

namespace {

using pipeline::DisplayLayer;

const char *dispatch_enabled_text(bool v) { return v ? "enabled" : "disabled"; }

// Builds a ClientMessage around one case and hands it to the host.
template <class M>
void dispatch_send(DispatchHost &host, Zul__Display__ClientMessage__MsgCase which, M &body,
                   M *Zul__Display__ClientMessage::*field) {
  Zul__Display__ClientMessage message = ZUL__DISPLAY__CLIENT_MESSAGE__INIT;
  message.msg_case = which;
  message.*field = &body;
  host.enqueue(message);
}

FeatureStatus dispatch_status_of(int value) {
  switch (value) {
    case ZUL__DISPLAY__DISPLAY_STATUS__AVAILABLE: return FeatureStatus::Available;
    case ZUL__DISPLAY__DISPLAY_STATUS__BUSY: return FeatureStatus::Busy;
    case ZUL__DISPLAY__DISPLAY_STATUS__ACTIVE: return FeatureStatus::Active;
    default: return FeatureStatus::NotAvailable;
  }
}

// Keyed by the number the wire carried: a server may send one the schema
// does not list.
constexpr auto kDispatchDisplayStatusTexts = zul::enum_texts<int>({
    {ZUL__DISPLAY__DISPLAY_STATUS__NOT_AVAILABLE, "NotAvailable"},
    {ZUL__DISPLAY__DISPLAY_STATUS__AVAILABLE, "Available"},
    {ZUL__DISPLAY__DISPLAY_STATUS__ACTIVE, "Active"},
    {ZUL__DISPLAY__DISPLAY_STATUS__BUSY, "Busy"},
});

const char *dispatch_status_name(int value) { return kDispatchDisplayStatusTexts.c_str(value, "Unknown"); }

// The nicks of ZulFeatureStatus, which this target reads without linking
// the channel layer that registers it.
constexpr auto kDispatchFeatureStatusTexts = zul::enum_texts<FeatureStatus>({
    {FeatureStatus::NotAvailable, "not-available"},
    {FeatureStatus::Busy, "busy"},
    {FeatureStatus::Available, "available"},
    {FeatureStatus::Attaching, "attaching"},
    {FeatureStatus::Attached, "attached"},
    {FeatureStatus::Detaching, "detaching"},
    {FeatureStatus::Active, "active"},
});
static_assert(kDispatchFeatureStatusTexts.covers(FeatureStatus::NotAvailable, FeatureStatus::Active));

// Keyed by the number the wire carried; any other reads as a frame stream.
constexpr auto kDispatchStreamLayerTexts = zul::enum_texts<int>({
    {ZUL__DISPLAY__STREAM_LAYER__FRAME, "frame"},
    {ZUL__DISPLAY__STREAM_LAYER__TILES, "tiles"},
    {ZUL__DISPLAY__STREAM_LAYER__QUALITY_UPDATE, "quality-update"},
});

Rect dispatch_rect(const Zul__Display__Rect *r) {
  if (r == nullptr) return Rect{};
  return Rect{r->x, r->y, r->width, r->height};
}

// An enumeration field as the int32 the wire carried: protobuf-c keeps
// numbers the schema does not list, which the C enumeration cannot hold.
template <class E>
std::int32_t dispatch_raw(const E &field) {
  return wuk::wire::protobuf::enum_field_value(field);
}

// The payload's bytes, kept alive by the tile's own share of them.
std::shared_ptr<const void> dispatch_payload_owner(const wuk::Bytes &payload) {
  return std::make_shared<const wuk::Bytes>(payload);
}

}  // namespace

const char *feature_status_nick(FeatureStatus status) {
  return kDispatchFeatureStatusTexts.c_str(status, "not-available");
}

const char *screenshot_status_name(FeatureStatus status) {
  const bool settled = status == FeatureStatus::NotAvailable || status == FeatureStatus::Busy ||
                       status == FeatureStatus::Available || status == FeatureStatus::Active;
  return settled ? feature_status_nick(status) : "unknown";
}

DisplayChannelCore::DisplayChannelCore(DispatchHost &host, FrameAssembly &frames) : host_(host), frames_(frames) {}

void DisplayChannelCore::set_bool(bool &field, bool value, Property property) {
  if (field == value) return;
  field = value;
  host_.notify(property);
}

// ---- connection ------------------------------------------------------------

void DisplayChannelCore::connected() {
  set_supports_reconfigure(host_.has_protocol_version() && host_.protocol_is_at_least(1, 9));
  if (screenshot_download_status_ != FeatureStatus::NotAvailable) {
    ZUL_LOG_INFO(kDisplayTarget, "Screenshot download is {}", "not-available");
    screenshot_download_status_ = FeatureStatus::NotAvailable;
    host_.notify(Property::ScreenshotDownloadStatus);
  }
  if (protect_captures_) {
    ZUL_LOG_INFO(kDisplayTarget, "Setting protect-capture to {}", "disabled");
    protect_captures_ = false;
    host_.notify(Property::ProtectCaptures);
  }
}

void DisplayChannelCore::disconnected() {
  if (supports_reconfigure_) set_supports_reconfigure(false);
  if (screenshot_download_status_ != FeatureStatus::NotAvailable) {
    ZUL_LOG_INFO(kDisplayTarget, "Screenshot download is {}", "not-available");
    screenshot_download_status_ = FeatureStatus::NotAvailable;
    host_.notify(Property::ScreenshotDownloadStatus);
  }
}

// ---- dispatch --------------------------------------------------------------

void DisplayChannelCore::dispatch_message(std::uint32_t flags, const protocol::ServerMessage &m,
                                          const wuk::Bytes &payload) {
  if (flags & kFlagReceivedLost) {
    ZUL_LOG_DEBUG(kDisplayTarget, "Dropped display message with flags : 0x{:x}", flags);
    send_discarded_frame_ack(0);
    return;
  }
  switch (m.msg_case) {
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG__NOT_SET:
      ZUL_LOG_WARN(kDisplayTarget, "Received empty display message");
      return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_HANDSHAKE_START: handle_handshake_start(*m.handshake_start); return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_SERVER_CODECS: handle_server_codecs(*m.server_codecs); return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_DISPLAY_LAYOUT: handle_display_layout(*m.display_layout); return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_DISPLAY_LAYOUT_CAPABILITIES:
      handle_layout_capabilities(*m.display_layout_capabilities);
      return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_SCREENSHOT_RESULT:
      handle_screenshot_result(*m.screenshot_result, payload);
      return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_STREAM_START: handle_stream_start(*m.stream_start); return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_STREAM_END:
      ZUL_LOG_INFO(kDisplayTarget, "End stream {}", m.stream_end->stream_id);
      frames_.remove_stream(m.stream_end->stream_id);
      return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_TILE_UPDATE: handle_tile_update(flags, *m.tile_update, payload); return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_TILE_MOVE: ZUL_LOG_WARN(kDisplayTarget, "Display message: not supported"); return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_SWAP: handle_swap(*m.swap); return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_PING: {
      Zul__Display__Pong pong = ZUL__DISPLAY__PONG__INIT;
      pong.ping_timestamp = m.ping->ping_timestamp;
      dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG, pong, &Zul__Display__ClientMessage::pong);
      return;
    }
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_STATUS_UPDATE: handle_status_update(*m.status_update); return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_SEAMLESS_DATA: handle_seamless_data(*m.seamless_data, payload); return;
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_SEAMLESS_SERVER_COMMAND: {
      const auto &c = *m.seamless_server_command;
      ZUL_LOG_DEBUG(kDisplayTarget, "Received seamless-windows server command: {} for window {}", dispatch_raw(c.command),
                   c.window_id);
      host_.seamless_command_received(static_cast<std::uint32_t>(dispatch_raw(c.command)), c.window_id);
      return;
    }
    case ZUL__DISPLAY__SERVER_MESSAGE__MSG_STATS: handle_stats(*m.stats); return;
    default: ZUL_LOG_WARN(kDisplayTarget, "Received empty display message"); return;
  }
}

void DisplayChannelCore::handle_handshake_start(const Zul__Display__HandshakeStart &m) {
  const bool known = host_.has_protocol_version();
  block_os_screenshot_ = known && host_.protocol_is_at_least(1, 7);
  screenshot_protection_v2_ = known && host_.protocol_is_at_least(1, 10);
  ZUL_LOG_INFO(kDisplayTarget, 
               "Received handshake start ({}), begin new protocol iteration (block OS screenshot: {}, screenshot "
               "protection v2: {})",
               m.negotiation_id, dispatch_enabled_text(block_os_screenshot_),
               dispatch_enabled_text(screenshot_protection_v2_));
  layout_rerequest_pending_ = true;
  reset();
  negotiation_id_ = m.negotiation_id;
  send_codecs(requested_high_color_);
}

void DisplayChannelCore::handle_server_codecs(const Zul__Display__ServerCodecs &m) {
  ZUL_LOG_INFO(kDisplayTarget, "Received server codecs");
  server_codec_infos_.clear();
  bool high = true;
  for (std::size_t i = 0; i < m.n_codecs; ++i) {
    const auto &codec = *m.codecs[i];
    // The server names its codecs: a name is one line of the log, whatever
    // it holds.
    ZUL_LOG_INFO(kDisplayTarget, "Codec {}: {}", codec.id, zul::sanitize::sanitize_log(codec.name ? codec.name : ""));
    std::vector<std::string_view> names;
    names.reserve(codec.n_capabilities);
    for (std::size_t j = 0; j < codec.n_capabilities; ++j) {
      const std::string_view name(codec.capabilities[j]);
      if (name.starts_with("subsamp") && name != "subsamp_444") high = false;
      names.push_back(name);
    }
    if (codec.n_capabilities == 0) {
      host_.protocol_error(fmt::format("Invalid list of codec capabilities ({}) provided by server {} for codec #{}",
                                       fmt::join(names, ","), host_.remote_description(), i));
      return;
    }
    server_codec_infos_.insert_or_assign(
        codec.id, CodecInfo(codec.name, static_cast<std::uint32_t>(CodecInfoOrigin::Server),
                            CodecCapabilities::from_names(names)));
  }
  host_.display_configuration_received(high);
  set_high_color_accuracy(high);
  if (supports_reconfigure_ && ready_) {
    configuration_requested_ = false;
    return;
  }
  Zul__Display__Ready ready = ZUL__DISPLAY__READY__INIT;
  ready.negotiation_id = negotiation_id_;
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY, ready, &Zul__Display__ClientMessage::ready);
  ZUL_LOG_INFO(kDisplayTarget, "Sent client ready ({})", negotiation_id_);
  const bool was_ready = ready_;
  ready_ = true;
  if (pending_layout_request_) {
    ZUL_LOG_INFO(kDisplayTarget, "Request display layout: {}", pending_layout_request_->description());
    send_layout_request(*pending_layout_request_);
  }
  if (configuration_requested_ && supports_reconfigure_) send_codecs(requested_high_color_);
  send_display_settings();
  if (!was_ready) host_.notify(Property::Ready);
}

void DisplayChannelCore::handle_display_layout(const Zul__Display__DisplayLayout &m) {
  // What a layout makes the client hold is bounded: one past the caps is a
  // protocol error, refused before anything is built or kept for it.
  if (auto count = pipeline::check_layout_head_count(m.n_display_heads); count.is_err()) {
    host_.protocol_error("Display layout refused: " + count.error());
    return;
  }
  DisplayLayout layout = protocol::layout_from_protocol(m);
  if (auto within = pipeline::check_layout_limits(layout); within.is_err()) {
    host_.protocol_error("Display layout refused: " + within.error());
    return;
  }
  // A server is held to the heads it said it has.
  if (display_caps_) {
    if (auto kept = pipeline::check_layout_announced(layout, display_caps_->max_heads, display_caps_->max_head_width,
                                                     display_caps_->max_head_height);
        kept.is_err()) {
      host_.protocol_error("Display layout refused: " + kept.error());
      return;
    }
  }
  ZUL_LOG_INFO(kDisplayTarget, "Received server display layout: {}", layout.description());
  if (pending_layout_request_) {
    const DisplayLayoutComparator cmp{8, false, false, true, true};
    if (cmp.compare_inner(*pending_layout_request_, layout)) {
      layout_rerequest_pending_ = false;
    } else if (layout_rerequest_pending_) {
      ZUL_LOG_INFO(kDisplayTarget, "Request display layout: {}", pending_layout_request_->description());
      send_layout_request(*pending_layout_request_);
      layout_rerequest_pending_ = false;
    }
  } else {
    layout_rerequest_pending_ = false;
  }
  // The frame assembly gives each head a grid of cells: a head without
  // pixels has none. Such a layout is refused and the previous one stays.
  for (const auto &head : layout.heads()) {
    if (head.rect.width == 0 || head.rect.height == 0) {
      ZUL_LOG_WARN(kDisplayTarget, "Ignoring display layout with an empty head: {}", layout.description());
      return;
    }
  }
  frames_.set_layout(std::move(layout), host_.unreliable_supported());
}

void DisplayChannelCore::handle_layout_capabilities(const Zul__Display__DisplayLayoutCapabilities &m) {
  ZUL_LOG_INFO(kDisplayTarget, "Received server display layout capability");
  ZUL_LOG_INFO(kDisplayTarget, " - support resizing: {}, support client dpi: {}", m.support_client_resize ? 1 : 0,
               m.support_client_dpi ? 1 : 0);
  ZUL_LOG_INFO(kDisplayTarget, " - max layout area: {}, max heads: {}", m.max_layout_area, m.max_heads);
  if (m.max_head_resolution != nullptr)
    ZUL_LOG_INFO(kDisplayTarget, " - max head resolution: {}x{}", m.max_head_resolution->width, m.max_head_resolution->height);
  if (m.min_head_resolution != nullptr)
    ZUL_LOG_INFO(kDisplayTarget, " - min head resolution: {}x{}", m.min_head_resolution->width, m.min_head_resolution->height);
  set_bool(supports_resize_, m.support_client_resize != 0, Property::SupportsResize);
  DisplayCaps caps{m.max_heads, m.max_head_resolution ? m.max_head_resolution->width : 0,
                   m.max_head_resolution ? m.max_head_resolution->height : 0};
  set_display_caps(caps);
}

void DisplayChannelCore::set_display_caps(std::optional<DisplayCaps> caps) {
  if (display_caps_ == caps) return;
  display_caps_ = caps;
  host_.notify(Property::DisplayCaps);
}

void DisplayChannelCore::handle_screenshot_result(const Zul__Display__ScreenshotResult &m,
                                                  const wuk::Bytes &payload) {
  ZUL_LOG_INFO(kDisplayTarget, "Received screenshot result (status: {})", dispatch_raw(m.status));
  // Only a success that brings the image's bytes is a screenshot: a result
  // without them has no image to save and reaches the request as a failure.
  if (dispatch_raw(m.status) == ZUL__DISPLAY__SCREENSHOT_STATUS__OK && !payload.empty()) {
    host_.screenshot_received(payload);
  } else {
    host_.screenshot_received(std::nullopt);
  }
}

void DisplayChannelCore::handle_stream_start(const Zul__Display__StreamStart &m) {
  auto it = server_codec_infos_.find(m.codec_id);
  if (it == server_codec_infos_.end()) {
    ZUL_LOG_WARN(kDisplayTarget, "Stream {} is requesting an unknown codec {}", m.stream_id, m.codec_id);
    return;
  }
  const CodecInfo &info = it->second;
  auto codec = pipeline::parse_codec(info.codec_name());
  if (codec.is_err()) {
    ZUL_LOG_WARN(kDisplayTarget, "Stream {} is requesting an unsupported codec: {}", m.stream_id, codec.error().message);
    return;
  }
  if (!frames_.has_stream(m.stream_id) && frames_.stream_count() >= kMaxStreams) {
    ZUL_LOG_WARN(kDisplayTarget, "Stream {} refused: {} streams are open already", m.stream_id, kMaxStreams);
    return;
  }
  const int layer = dispatch_raw(m.layer);
  ZUL_LOG_INFO(kDisplayTarget, "Stream {}.{} (layer {}) started", info.codec_name(), m.stream_id,
               kDispatchStreamLayerTexts.text(layer, "frame"));
  const bool hardware = enable_hardware_decoder_ && !software_fallback_;
  const std::uint32_t n_heads =
      frames_.layout() ? std::max<std::uint32_t>(1, static_cast<std::uint32_t>(frames_.layout()->heads().size())) : 1;
  const pipeline::MediaOptions options =
      pipeline::media_options(codec.value(), hardware, renderer_caps_.value_or(0), n_heads);
  pipeline::Capabilities caps;
  for (auto c : info.capabilities().values) caps.push_back(static_cast<std::uint32_t>(c));
  const bool format_selection = renderer_caps_ && (*renderer_caps_ & 0x2u) != 0;
  const DisplayLayer kind = layer == 1   ? ZUL_DISPLAY_LAYER_TILES
                            : layer == 2 ? ZUL_DISPLAY_LAYER_QUALITY_UPDATES
                                         : ZUL_DISPLAY_LAYER_FRAME;
  frames_.add_stream(m.stream_id, kind, codec.value(), options, std::move(caps), format_selection);
}

void DisplayChannelCore::warn_capped(const char *what, std::uint64_t frame_index) {
  const std::int64_t now = host_.now_us();
  ++capped_since_warning_;
  if (last_capped_warning_us_ != 0 && now - last_capped_warning_us_ < 1'000'000) return;
  ZUL_LOG_WARN(kDisplayTarget, "Discarding tile update of frame {}: {} ({} discarded since the last warning)", frame_index, what,
               capped_since_warning_);
  last_capped_warning_us_ = now == 0 ? 1 : now;
  capped_since_warning_ = 0;
}

void DisplayChannelCore::handle_tile_update(std::uint32_t flags, const Zul__Display__TileUpdate &m,
                                            const wuk::Bytes &payload) {
  const Rect rect = dispatch_rect(m.rect);
  ZUL_LOG_TRACE(kDisplayTarget, "Server tile for stream {}, frame {} ({},{} {}x{}), n_clips {}", m.stream_id, m.frame_index,
               rect.x, rect.y, rect.width, rect.height, m.n_clip_region);
  const bool unreliable_supported = host_.unreliable_supported();
  if (payload.empty()) {
    ZUL_LOG_WARN(kDisplayTarget, "Tile update for stream {} without binary payload", m.stream_id);
    return;
  }
  if (m.n_tile_units != 0 && m.n_tile_units != m.n_clip_region) {
    ZUL_LOG_WARN(kDisplayTarget, "The number of tile units:{} mismatch the number of clip rects:{}", m.n_tile_units,
                 m.n_clip_region);
    return;
  }
  if (!frames_.layout()) {
    ZUL_LOG_INFO(kDisplayTarget, "Tile update with no layout set");
    return;
  }
  const bool unreliable_codec_frame = m.codec_frame_id != 0 && (flags & kFlagUnreliable) != 0;
  if (!frames_.has_stream(m.stream_id)) {
    ZUL_LOG_INFO(kDisplayTarget, "Could not find the stream data for stream id: {}", m.stream_id);
    if (unreliable_codec_frame) {
      send_tile_ack(m.codec_frame_id, m.stream_id, true);
      send_discarded_frame_ack(m.frame_index);
    }
    return;
  }
  const DisplayLayer stream_layer = frames_.stream_layer(m.stream_id);
  if (frames_.handle_mirror_mode(m.stream_id, stream_layer, m.frame_index, static_cast<std::uint64_t>(m.grab_timestamp))) {
    if (unreliable_codec_frame) force_swap(m.frame_index, m.send_timestamp, m.grab_timestamp);
    return;
  }
  if (unreliable_codec_frame) {
    auto *state = frames_.unreliable_state(m.stream_id);
    const auto verdict =
        state->handle_frame(m.codec_frame_id, (flags & kFlagReceivedIncomplete) != 0, m.video_recovery != 0);
    switch (verdict) {
      case pipeline::UnreliableOutcome::Incomplete:
        send_tile_ack(m.codec_frame_id, m.stream_id, true);
        send_discarded_frame_ack(m.frame_index);
        return;
      case pipeline::UnreliableOutcome::Gap:
        send_tile_ack(m.codec_frame_id, m.stream_id, false);
        force_swap(m.frame_index, m.send_timestamp, m.grab_timestamp);
        return;
      case pipeline::UnreliableOutcome::Stale: send_discarded_frame_ack(m.frame_index); return;
      case pipeline::UnreliableOutcome::Broken:
        send_tile_ack(m.codec_frame_id, m.stream_id, false);
        send_discarded_frame_ack(m.frame_index);
        return;
      case pipeline::UnreliableOutcome::Accept: break;
    }
  }
  // Frames that no consumer takes would pile up without end.
  if (frames_.open_frames() >= kMaxOpenFrames) {
    warn_capped("too many frames in flight", m.frame_index);
    if (unreliable_codec_frame) send_tile_ack(m.codec_frame_id, m.stream_id, true);
    send_discarded_frame_ack(m.frame_index);
    return;
  }
  const bool tiled = m.n_tile_units != 0 || m.n_clip_region == 0;
  if (zul::log::enabled(zul::log::Level::Trace, std::string_view(kDisplayTarget))) {
    std::string trace = fmt::format("Processing frame {}, type {}, clips [\n", m.frame_index, tiled ? "tile" : "full");
    if (m.n_tile_units == 0 && m.n_clip_region == 0 && m.rect != nullptr) {
      trace += fmt::format("    ({},{} {}x{})\n", rect.x, rect.y, rect.width, rect.height);
    } else {
      for (std::size_t i = 0; i < m.n_clip_region; ++i) {
        Rect c = dispatch_rect(m.clip_region[i]);
        if (m.rect != nullptr) c = Rect{Rect::saturating_add(c.x, rect.x), Rect::saturating_add(c.y, rect.y), c.width, c.height};
        trace += fmt::format("    ({},{} {}x{})\n", c.x, c.y, c.width, c.height);
      }
    }
    trace += "]";
    ZUL_LOG_TRACE(kDisplayTarget, "{}", trace);
  }
  const std::size_t payload_size = payload.size();
  std::vector<pipeline::CompressedUnit> units;
  if (m.n_tile_units != 0) {
    if (m.rect == nullptr) {
      ZUL_LOG_WARN(kDisplayTarget, "Missing tile rect");
      return;
    }
    units.reserve(m.n_tile_units);
    for (std::size_t i = 0; i < m.n_tile_units; ++i) {
      const auto &u = *m.tile_units[i];
      if (std::uint64_t{u.offset} + u.size > payload_size) {
        ZUL_LOG_WARN(kDisplayTarget, "slice {}+{} exceeds payload size {}", u.offset, u.size, payload_size);
        return;
      }
      const Rect clip = dispatch_rect(m.clip_region[i]);
      units.push_back({u.offset, u.size, clip.width, clip.height});
    }
  } else if (m.rect == nullptr) {
    ZUL_LOG_WARN(kDisplayTarget, "Missing tile rect");
    return;
  }
  int origin = dispatch_raw(m.origin_layer);
  if (origin < 0 || origin > 3) {
    ZUL_LOG_WARN(kDisplayTarget, "Invalid tile origin_layer {}: {}", origin, "unknown layer value");
    origin = 0;
  }
  pipeline::TileUpdate tile;
  tile.stream_id = m.stream_id;
  tile.frame_index = m.frame_index;
  tile.codec_frame_id = m.codec_frame_id;
  tile.server_grab_time = static_cast<std::uint64_t>(m.grab_timestamp);
  auto data = pipeline::DisplayCompressedData::share(dispatch_payload_owner(payload), payload.span(), rect.width,
                                                     rect.height, std::move(units));
  if (data.is_err()) return;  // checked above
  tile.data = std::move(data).value();
  tile.rect = rect;
  tile.clip_rects.reserve(m.n_clip_region);
  for (std::size_t i = 0; i < m.n_clip_region; ++i) tile.clip_rects.push_back(dispatch_rect(m.clip_region[i]));
  tile.has_units = m.n_tile_units != 0;
  tile.origin_layer = static_cast<std::uint8_t>(origin);
  tile.unreliable_tile = unreliable_codec_frame;
  tile.stream_supports_unreliable = unreliable_supported;
  const auto pushed = frames_.push_tile(std::move(tile));
  if (pushed.is_err()) return;
  const bool handed = pushed.value();
  if (unreliable_codec_frame && handed) {
    send_tile_ack(m.codec_frame_id, m.stream_id, false);
    force_swap(m.frame_index, m.send_timestamp, m.grab_timestamp);
  }
}

void DisplayChannelCore::handle_swap(const Zul__Display__Swap &m) {
  ZUL_LOG_DEBUG(kDisplayTarget, "Server swap for frame {}", m.frame_index);
  auto swapped = frames_.swap(static_cast<std::uint64_t>(m.send_timestamp), static_cast<std::uint64_t>(m.grab_timestamp),
                              true);
  if (swapped) record_frame_responsiveness(m.send_timestamp, m.grab_timestamp, m.prev_ack_interval, *swapped);
}

void DisplayChannelCore::set_protect_captures(bool value) {
  if (protect_captures_ == value) return;
  ZUL_LOG_INFO(kDisplayTarget, "Setting protect-capture to {}", value ? "enabled" : "disabled");
  protect_captures_ = value;
  host_.notify(Property::ProtectCaptures);
}

void DisplayChannelCore::handle_status_update(const Zul__Display__StatusUpdate &m) {
  const FeatureStatus status = dispatch_status_of(dispatch_raw(m.display_status));
  switch (dispatch_raw(m.display_service)) {
    case ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT: {
      ZUL_LOG_INFO(kDisplayTarget, "Status for screenshot service received from server: {}", feature_status_nick(status));
      set_screenshot_download_status(status);
      const bool protect =
          (status == FeatureStatus::Active || !block_os_screenshot_) ? false : screenshot_protection_v2_;
      set_protect_captures(protect);
      return;
    }
    case ZUL__DISPLAY__DISPLAY_SERVICE__WINDOW_TRACKING:
      ZUL_LOG_INFO(kDisplayTarget, "Status for seamless-windows tracking service: {}",
                   dispatch_status_name(dispatch_raw(m.display_status)));
      if (status == FeatureStatus::Available) host_.seamless_tracking_available();
      return;
    default: return;
  }
}

void DisplayChannelCore::handle_seamless_data(const Zul__Display__SeamlessData &m, const wuk::Bytes &payload) {
  ZUL_LOG_DEBUG(kDisplayTarget, "Received seamless-windows data: {} window(s)", m.n_windows);
  std::vector<const Zul__Display__SeamlessData__WindowData *> order(m.windows, m.windows + m.n_windows);
  std::stable_sort(order.begin(), order.end(), [](const auto *a, const auto *b) { return a->z_order > b->z_order; });
  const std::size_t payload_size = payload.size();
  const std::uint8_t *bytes = !payload.empty() ? payload.data() : nullptr;
  for (const auto *w : order) {
    SeamlessWindowData d;
    d.window.id = w->id;
    d.window.title = w->title != nullptr ? w->title : "";
    d.window.process_name = w->process_name != nullptr ? w->process_name : "";
    d.window.process_id = w->process_id;
    if (w->window_rect != nullptr) {
      d.window.x = w->window_rect->x;
      d.window.y = w->window_rect->y;
      d.window.width = w->window_rect->width;
      d.window.height = w->window_rect->height;
    }
    d.window.state = static_cast<std::uint32_t>(dispatch_raw(w->state));
    d.window.attributes = w->attributes;
    d.window.z_order = w->z_order;
    d.update_mask = static_cast<std::uint32_t>(dispatch_raw(w->update));
    if (const auto *icon = w->icon_large; icon != nullptr && icon->payload_length != 0 && bytes != nullptr) {
      // Offset and length are 32-bit: their sum may wrap, so it is checked
      // in 64 bits.
      if (std::uint64_t{icon->payload_offset} + icon->payload_length <= payload_size)
        d.icon_large.emplace(bytes + icon->payload_offset, bytes + icon->payload_offset + icon->payload_length);
    }
    host_.seamless_data_received(d);
  }
}

void DisplayChannelCore::handle_stats(const Zul__Display__Stats &m) {
  const std::uint32_t undelivered = m.distinct_frames > m.sent_frames ? m.distinct_frames - m.sent_frames : 0;
  if (responsiveness_) responsiveness_->record_server_stats(m.distinct_frames, undelivered, host_.now_us());
  std::vector<zul::metrics::Label> labels;
  for (auto &[k, v] : host_.metric_labels()) labels.push_back({k, v});
  zul::metrics::register_counter(zul::metrics::Key("undelivered_frames", std::move(labels))).increment(undelivered);
  ZUL_LOG_TRACE(kDisplayTarget, "stats heartbeat: distinct_frames={} sent_frames={} undelivered={}", m.distinct_frames,
               m.sent_frames, undelivered);
}

// ---- acknowledgements and flow control -------------------------------------

void DisplayChannelCore::send_ack(std::uint64_t frame_index, std::uint32_t processing_time_ms) {
  Zul__Display__Ack ack = ZUL__DISPLAY__ACK__INIT;
  ack.index = frame_index;
  ack.processing_time = processing_time_ms;
  ZUL_LOG_DEBUG(kDisplayTarget, "Sent ack for frame {}", frame_index);
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_ACK, ack, &Zul__Display__ClientMessage::ack);
}

void DisplayChannelCore::send_discarded_frame_ack(std::uint64_t frame_index) {
  Zul__Display__Ack ack = ZUL__DISPLAY__ACK__INIT;
  ack.index = frame_index;
  if (frame_index == 0)
    ZUL_LOG_DEBUG(kDisplayTarget, "Sent ack to reset flow controller");
  else
    ZUL_LOG_DEBUG(kDisplayTarget, "Sent ack for discarded frame {}", frame_index);
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_ACK, ack, &Zul__Display__ClientMessage::ack);
}

void DisplayChannelCore::send_tile_ack(std::uint64_t codec_frame_id, std::uint32_t stream_id, bool negative) {
  Zul__Display__TileAck ack = ZUL__DISPLAY__TILE_ACK__INIT;
  ack.codec_frame_id = codec_frame_id;
  ack.stream_id = stream_id;
  ack.negative = negative;
  ZUL_LOG_DEBUG(kDisplayTarget, "Sent tile ack for codec frame {}", codec_frame_id);
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_TILE_ACK, ack, &Zul__Display__ClientMessage::tile_ack);
}

void DisplayChannelCore::handle_tile_event(const pipeline::TileDecodeResult &event) {
  Zul__Display__TileAck ack = ZUL__DISPLAY__TILE_ACK__INIT;
  ack.codec_frame_id = event.codec_frame_id;
  ack.stream_id = event.stream_id;
  ack.negative = true;
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_TILE_ACK, ack, &Zul__Display__ClientMessage::tile_ack);
  send_discarded_frame_ack(event.frame_index);
}

void DisplayChannelCore::force_swap(std::uint64_t frame_index, std::int64_t send_timestamp,
                                    std::int64_t grab_timestamp) {
  ZUL_LOG_DEBUG(kDisplayTarget, "Server swap for frame {}", frame_index);
  auto swapped = frames_.swap(static_cast<std::uint64_t>(send_timestamp), static_cast<std::uint64_t>(grab_timestamp), false);
  if (!swapped) {
    ZUL_LOG_DEBUG(kDisplayTarget, "Could not force swap for frame id: {}", frame_index);
    send_discarded_frame_ack(frame_index);
    return;
  }
  ZUL_LOG_DEBUG(kDisplayTarget, "Force swap for frame id: {}", frame_index);
  record_frame_responsiveness(send_timestamp, grab_timestamp, std::nullopt, *swapped);
}

void DisplayChannelCore::reset() {
  ZUL_LOG_INFO(kDisplayTarget, "Resetting display channel");
  display_caps_.reset();
  frames_.clear();
  set_bool(supports_resize_, true, Property::SupportsResize);
  set_bool(ready_, false, Property::Ready);
}

void DisplayChannelCore::pause() {
  if (!ready_) {
    ZUL_LOG_WARN(kDisplayTarget, "Cannot send pause request, display channel not ready");
    return;
  }
  ZUL_LOG_INFO(kDisplayTarget, "Send pause request");
  Zul__Display__Pause pause = ZUL__DISPLAY__PAUSE__INIT;
  pause.head_name = const_cast<char *>("");
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PAUSE, pause, &Zul__Display__ClientMessage::pause);
}

void DisplayChannelCore::resume() {
  if (!ready_) {
    ZUL_LOG_WARN(kDisplayTarget, "Cannot send resume request, display channel not ready");
    return;
  }
  ZUL_LOG_INFO(kDisplayTarget, "Send resume request");
  Zul__Display__Resume resume = ZUL__DISPLAY__RESUME__INIT;
  resume.head_name = const_cast<char *>("");
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_RESUME, resume, &Zul__Display__ClientMessage::resume);
}

void DisplayChannelCore::trigger_software_fallback() {
  ZUL_LOG_WARN(kDisplayTarget, "Triggering permanent software decoder fallback");
  software_fallback_ = true;
  reset();
  send_codecs(high_color_accuracy_);
}

// ---- codec negotiation -----------------------------------------------------

void DisplayChannelCore::send_codecs(bool high_color_accuracy) {
  std::optional<std::vector<std::string>> enabled;
  if (!enabled_codecs_.empty()) enabled = enabled_codecs_;
  const bool known = host_.has_protocol_version();
  const bool tiles_group = known && host_.protocol_is_at_least(1, 9);
  const bool full_range = known && host_.protocol_is_at_least(1, 6);
  const auto list = pipeline::candidates(std::move(enabled), tiles_group, full_range, high_color_accuracy,
                                         lossless_colorspace_);
  // The message borrows the texts of `list`.
  std::vector<Zul__Display__ClientCodecs__Codec> codecs(list.size());
  std::vector<std::vector<char *>> caps(list.size());
  std::vector<Zul__Display__ClientCodecs__Codec *> pointers;
  for (std::size_t i = 0; i < list.size(); ++i) {
    zul__display__client_codecs__codec__init(&codecs[i]);
    codecs[i].name = const_cast<char *>(list[i].first.c_str());
    for (const auto &c : list[i].second) caps[i].push_back(const_cast<char *>(c.c_str()));
    codecs[i].n_capabilities = caps[i].size();
    codecs[i].capabilities = caps[i].data();
    pointers.push_back(&codecs[i]);
  }
  ZUL_LOG_INFO(kDisplayTarget, "Sending {} client codecs (datagrams: {})", list.size(), dispatch_enabled_text(datagrams_enabled_));
  Zul__Display__ClientCodecs message = ZUL__DISPLAY__CLIENT_CODECS__INIT;
  message.negotiation_id = negotiation_id_;
  message.n_codecs = pointers.size();
  message.codecs = pointers.data();
  message.prefer_datagrams = datagrams_enabled_;
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS, message,
                &Zul__Display__ClientMessage::client_codecs);
}

void DisplayChannelCore::set_supports_reconfigure(bool supports) {
  if (supports_reconfigure_ == supports) return;
  ZUL_LOG_INFO(kDisplayTarget, "Display reconfigure (live codec negotiation) is {}supported", supports ? "" : "not ");
  supports_reconfigure_ = supports;
  host_.notify(Property::SupportsReconfigure);
}

void DisplayChannelCore::set_quality(DisplayQuality quality) {
  quality_ = quality;
  if (ready_) send_display_settings();
}

void DisplayChannelCore::set_enable_qu(bool enable) {
  enable_qu_ = enable ? 1 : 2;
  if (ready_) send_display_settings();
}

void DisplayChannelCore::set_high_color_accuracy(bool value) { set_bool(high_color_accuracy_, value, Property::HighColorAccuracy); }

// ---- layout and configuration requests -------------------------------------

void DisplayChannelCore::send_layout_request(const DisplayLayout &layout) {
  const auto &heads = layout.heads();
  std::vector<Zul__Display__DisplayHead> out(heads.size());
  std::vector<Zul__Display__Rect> rects(heads.size());
  std::vector<Zul__Display__DisplayHead *> pointers;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    zul__display__display_head__init(&out[i]);
    zul__display__rect__init(&rects[i]);
    rects[i].x = heads[i].rect.x;
    rects[i].y = heads[i].rect.y;
    rects[i].width = heads[i].rect.width;
    rects[i].height = heads[i].rect.height;
    out[i].name = const_cast<char *>(heads[i].name.c_str());
    out[i].rect = &rects[i];
    out[i].primary = false;
    out[i].dpi = 0;
    pointers.push_back(&out[i]);
  }
  Zul__Display__DisplayLayoutRequest request = ZUL__DISPLAY__DISPLAY_LAYOUT_REQUEST__INIT;
  request.n_display_heads = pointers.size();
  request.display_heads = pointers.data();
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST, request,
                &Zul__Display__ClientMessage::display_layout_request);
}

void DisplayChannelCore::request_layout(DisplayLayout layout) {
  pending_layout_request_ = std::move(layout);
  if (!ready_) return;
  request_display_layout();
}

void DisplayChannelCore::request_display_layout() {
  if (!pending_layout_request_) return;
  ZUL_LOG_INFO(kDisplayTarget, "Request display layout: {}", pending_layout_request_->description());
  send_layout_request(*pending_layout_request_);
}

void DisplayChannelCore::request_configuration(bool high_color_accuracy) {
  if (!ready_) {
    configuration_requested_ = true;
    requested_high_color_ = high_color_accuracy;
    return;
  }
  if (!supports_reconfigure_) return;
  configuration_requested_ = true;
  requested_high_color_ = high_color_accuracy;
  send_codecs(high_color_accuracy);
}

void DisplayChannelCore::send_display_settings() {
  const std::uint32_t minimum = quality_ ? quality_->minimum : 0, maximum = quality_ ? quality_->maximum : 0;
  ZUL_LOG_INFO(kDisplayTarget, "Send display settings: quality [{},{}], qu '{}'", minimum, maximum, enable_qu_);
  Zul__Display__Settings settings = ZUL__DISPLAY__SETTINGS__INIT;
  settings.min_quality = minimum;
  settings.max_quality = maximum;
  settings.enable_qu = enable_qu_;
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS, settings, &Zul__Display__ClientMessage::settings);
}

// ---- seamless windows ------------------------------------------------------

void DisplayChannelCore::send_seamless_command(std::int32_t command, std::uint64_t window_id) {
  ZUL_LOG_INFO(kDisplayTarget, "Sending seamless-windows command {} for window {}", command, window_id);
  Zul__Display__SeamlessCommand c = ZUL__DISPLAY__SEAMLESS_COMMAND__INIT;
  c.command = static_cast<Zul__Display__SeamlessCommand__Command>(command);
  c.window_id = window_id;
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SEAMLESS_COMMAND, c,
                &Zul__Display__ClientMessage::seamless_command);
}

void DisplayChannelCore::send_seamless_command_with_rect(std::int32_t command, std::uint64_t window_id, std::int32_t x,
                                                         std::int32_t y, std::uint32_t width, std::uint32_t height) {
  ZUL_LOG_DEBUG(kDisplayTarget, "Sending seamless-windows command {} for window {} rect=({},{} {}x{})", command, window_id, x, y,
               width, height);
  Zul__Display__WindowDataRectangle r = ZUL__DISPLAY__WINDOW_DATA_RECTANGLE__INIT;
  r.x = x;
  r.y = y;
  r.width = width;
  r.height = height;
  Zul__Display__SeamlessCommand c = ZUL__DISPLAY__SEAMLESS_COMMAND__INIT;
  c.command = static_cast<Zul__Display__SeamlessCommand__Command>(command);
  c.window_id = window_id;
  c.window_rect = &r;
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SEAMLESS_COMMAND, c,
                &Zul__Display__ClientMessage::seamless_command);
}

void DisplayChannelCore::start_window_tracking() {
  ZUL_LOG_INFO(kDisplayTarget, "Sending StartService for seamless-windows tracking");
  Zul__Display__StartService s = ZUL__DISPLAY__START_SERVICE__INIT;
  s.service = ZUL__DISPLAY__DISPLAY_SERVICE__WINDOW_TRACKING;
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_START_SERVICE, s, &Zul__Display__ClientMessage::start_service);
}

void DisplayChannelCore::stop_window_tracking() {
  ZUL_LOG_INFO(kDisplayTarget, "Sending StopService for seamless-windows tracking");
  Zul__Display__StopService s = ZUL__DISPLAY__STOP_SERVICE__INIT;
  s.service = ZUL__DISPLAY__DISPLAY_SERVICE__WINDOW_TRACKING;
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_STOP_SERVICE, s, &Zul__Display__ClientMessage::stop_service);
}

// ---- screenshots -----------------------------------------------------------

std::optional<std::string> DisplayChannelCore::request_screenshot() {
  ZUL_LOG_INFO(kDisplayTarget, "Sending screenshot request to the server");
  if (!ready_) return std::string("Channel not established");
  if (screenshot_download_status_ != FeatureStatus::Active) return std::string("Screenshot service is not active");
  Zul__Display__ScreenshotRequest r = ZUL__DISPLAY__SCREENSHOT_REQUEST__INIT;
  r.format = ZUL__DISPLAY__SCREENSHOT_REQUEST__SCREENSHOT_FORMAT__PNG;
  dispatch_send(host_, ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SCREENSHOT_REQUEST, r,
                &Zul__Display__ClientMessage::screenshot_request);
  return std::nullopt;
}

void DisplayChannelCore::set_screenshot_download_status(FeatureStatus status) {
  if (screenshot_download_status_ == status) return;
  ZUL_LOG_INFO(kDisplayTarget, "Screenshot download is {}", screenshot_status_name(status));
  screenshot_download_status_ = status;
  host_.notify(Property::ScreenshotDownloadStatus);
}

// ---- frame responsiveness --------------------------------------------------

void DisplayChannelCore::set_frame_responsiveness_state(std::shared_ptr<FrameResponsivenessState> state) {
  if (!(host_.has_protocol_version() && host_.protocol_is_at_least(1, 12))) {
    ZUL_LOG_INFO(kDisplayTarget, "Server does not support frame_responsiveness, not estimating it");
    responsiveness_.reset();
    return;
  }
  responsiveness_ = std::move(state);
}

void DisplayChannelCore::record_histogram(const char *name, double value) {
  std::vector<zul::metrics::Label> labels;
  for (auto &[k, v] : host_.metric_labels()) labels.push_back({k, v});
  zul::metrics::register_histogram(zul::metrics::Key(name, std::move(labels))).record(value);
}

void DisplayChannelCore::record_frame_responsiveness(std::int64_t send_timestamp, std::int64_t grab_timestamp,
                                                     std::optional<std::uint32_t> ack_wait_us, bool qu_only) {
  const std::int64_t now = host_.now_us();
  if (!responsiveness_) return;
  if (qu_only) {
    responsiveness_->last_qu_swap_us = now;
    return;
  }
  const auto [last_input, input_delay] = host_.input_signals();
  const double total = responsiveness_->on_swap(send_timestamp, grab_timestamp, ack_wait_us.has_value(),
                                                ack_wait_us.value_or(0), input_delay, last_input, now);
  const ResponsivenessSample s = responsiveness_->last_sample(total);
  record_histogram("frame_responsiveness", s.total_ms);
  record_histogram("capture_staleness", s.staleness_ms);
  record_histogram("server_processing", s.server_processing_ms);
  record_histogram("ack_wait", s.ack_wait_ms);
  record_histogram("client_processing", s.client_processing_ms);
  record_histogram("client_input_delay", s.client_input_ms);
  ZUL_LOG_TRACE(kDisplayTarget, 
               "frame_responsiveness={:.2f}ms [live] staleness={:.2f} server_proc={:.2f} ack_wait={:.2f} "
               "client_proc={:.2f} client_input={:.3f} (ms)",
               s.total_ms, s.staleness_ms, s.server_processing_ms, s.ack_wait_ms, s.client_processing_ms,
               s.client_input_ms);
  host_.maybe_log_responsiveness_summary(now);
  host_.set_stats_frame_responsiveness(total);
}

void DisplayChannelCore::update_responsiveness_when_no_frames() {
  const std::int64_t now = host_.now_us();
  if (!responsiveness_) return;
  const auto v = responsiveness_->tick_no_frame(now, host_.input_signals().first);
  if (!v) return;
  record_histogram("frame_responsiveness", *v);
  ZUL_LOG_TRACE(kDisplayTarget, "frame_responsiveness={:.2f}ms [no-frame]", *v);
  host_.maybe_log_responsiveness_summary(now);
  host_.set_stats_frame_responsiveness(*v);
}


}  // namespace zul::display::dispatch
