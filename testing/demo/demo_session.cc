#include "demo_session.hpp"

#include "demo_png.hpp"
#include "desktop_share.hpp"

#include <turbojpeg.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

#include "ivo/usb_client.hpp"
#include "ivo/wunp.hpp"

#include <optional>
#include <string>

#include <zul/zul-maker.h>
#include <map>
#include <utility>

#include <lz4.h>

#include <zul/testing/resource_http_server.hpp>
#include <zul/zul-maker.h>

namespace zul::demo {

namespace {

namespace srv = zul::testing;

std::int64_t demo_session_now_ms() { return g_get_real_time() / 1000; }

constexpr const char *kDemoSessionSpace = "zul";
// A download sent at a pace: a piece of the file at a time, each when the
// bytes before it are due (a chunked body, as one streamed from a slow disk
// or link), so a test can act while it is under way on a fast machine. A
// client that goes away ends it at the next piece.
struct PacedDownload {
  WukHttpRequest *request;
  int fd;
  std::uint64_t bytes_per_second;
  GMainContext *context;
  std::uint64_t sent = 0;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};
constexpr std::size_t kPacedPiece = 256 * 1024;

void paced_download_end(PacedDownload *d, bool whole) {
  // A body left unfinished is cut off, so a client never takes a short file
  // for the whole one.
  if (whole) wuk_http_request_finish_response_body(d->request);
  ::close(d->fd);
  g_object_unref(d->request);
  g_main_context_unref(d->context);
  delete d;
}

void paced_download_later(PacedDownload *d, std::chrono::milliseconds wait);

void paced_download_write(PacedDownload *d) {
  std::string piece(kPacedPiece, '\0');
  const ssize_t n = ::read(d->fd, piece.data(), piece.size());
  if (n <= 0) {
    paced_download_end(d, n == 0);
    return;
  }
  d->sent += static_cast<std::uint64_t>(n);
  wuk_http_request_write_response_body_chunk_async(
      d->request, g_bytes_new(piece.data(), static_cast<gsize>(n)), nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *d = static_cast<PacedDownload *>(data);
        if (!wuk_http_request_write_response_body_chunk_finish(WUK_HTTP_REQUEST(source), result, nullptr)) {
          paced_download_end(d, false);
          return;
        }
        const auto due = d->since + std::chrono::microseconds(d->sent * 1'000'000 / d->bytes_per_second);
        const auto now = std::chrono::steady_clock::now();
        paced_download_later(
            d, now < due ? std::chrono::duration_cast<std::chrono::milliseconds>(due - now) : std::chrono::milliseconds(0));
      },
      d);
}

void paced_download_later(PacedDownload *d, std::chrono::milliseconds wait) {
  GSource *later = g_timeout_source_new(static_cast<guint>(wait.count()));
  g_source_set_callback(
      later,
      [](gpointer data) -> gboolean {
        paced_download_write(static_cast<PacedDownload *>(data));
        return G_SOURCE_REMOVE;
      },
      d, nullptr);
  g_source_attach(later, d->context);
  g_source_unref(later);
}

// Starts a paced download of the open file `fd` (taken): the response is
// held while the request's handler runs and resumed from the main loop.
void paced_download_start(WukHttpRequest *request, int fd, std::uint64_t bytes_per_second) {
  wuk_http_request_pause_response(request);
  auto *d = new PacedDownload{WUK_HTTP_REQUEST(g_object_ref(request)), fd, bytes_per_second,
                              g_main_context_ref_thread_default()};
  GSource *later = g_idle_source_new();
  g_source_set_callback(
      later,
      [](gpointer data) -> gboolean {
        auto *d = static_cast<PacedDownload *>(data);
        wuk_http_request_unpause_response(d->request);
        paced_download_write(d);
        return G_SOURCE_REMOVE;
      },
      d, nullptr);
  g_source_attach(later, d->context);
  g_source_unref(later);
}

// The built-in web redirection's namespace and its signaling channel.
const std::string kDemoSignalingSpace = std::string(ZUL_MAKER_ID) + ".zul.web.redir";
constexpr const char *kDemoSignalingName = "webrtc-signaling";

// The relayed bytes as a line: printable ASCII as it is, others as \xNN,
// at most 200 bytes shown.
std::string demo_session_printable(const std::string &bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 200; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char *digits = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  if (bytes.size() > 200) out += "...";
  return out;
}
constexpr const char *kDemoUrlChannel = ZUL_MAKER_ID ".zul.urlredirection:control";

// The JPEG pattern: a 1280 x 720 head, a box moving 40 pixels a frame, so
// 32 frames make one pass and each is encoded once.
constexpr std::uint32_t kDemoJpegWidth = 1280, kDemoJpegHeight = 720, kDemoJpegPhases = 32;

// The JPEG pattern's pixels in one phase of the box's move (RGB rows):
// eight colour bars over the top two thirds, a grey ramp below, and a
// 160 x 160 chequered box at 40 * phase across the middle.
std::vector<std::uint8_t> demo_session_pattern_rgb(std::uint32_t phase) {
  constexpr std::uint32_t w = kDemoJpegWidth, h = kDemoJpegHeight;
  static constexpr std::uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                              {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  const std::uint32_t box_x = phase % kDemoJpegPhases * 40, box_y = 240, box = 160;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t *px = &rgb[(std::size_t{y} * w + x) * 3];
      if (x >= box_x && x < box_x + box && y >= box_y && y < box_y + box) {
        const std::uint8_t v = ((x - box_x) / 20 + (y - box_y) / 20) % 2 == 0 ? 250 : 5;
        px[0] = px[1] = px[2] = v;
      } else if (y < h * 2 / 3) {
        const auto &bar = bars[x / (w / 8)];
        px[0] = bar[0], px[1] = bar[1], px[2] = bar[2];
      } else {
        px[0] = px[1] = px[2] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      }
    }
  }
  return rgb;
}

// The pattern as a screenshot: PNG (the lossless format a client asks
// for) or JPEG, of the server's own pixels rather than of the lossy frame.
std::vector<std::uint8_t> demo_session_encode(const std::vector<std::uint8_t> &rgb, bool png) {
  constexpr std::uint32_t w = kDemoJpegWidth, h = kDemoJpegHeight;
  if (png) return zul::demo::png_of_rgb(rgb.data(), w, h, std::size_t{w} * 3);
  tjhandle encoder = tjInitCompress();
  if (encoder == nullptr) return {};
  unsigned char *out = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> jpeg;
  if (tjCompress2(encoder, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &out, &size, TJSAMP_420,
                  85, 0) == 0)
    jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(encoder);
  return jpeg;
}

// One frame of the JPEG pattern; empty when the encoder fails.
std::vector<std::uint8_t> demo_session_jpeg_frame(std::uint32_t phase) {
  return demo_session_encode(demo_session_pattern_rgb(phase), false);
}

}  // namespace

bool demo_input_status(const std::string &text, std::optional<std::int32_t> *status) {
  if (text == "active") *status = ZUL__INPUT__INPUT_STATUS__Active;
  else if (text == "available") *status = ZUL__INPUT__INPUT_STATUS__Available;
  else if (text == "busy") *status = ZUL__INPUT__INPUT_STATUS__Busy;
  else if (text == "none") *status = std::nullopt;
  else return false;
  return true;
}

bool demo_cursor_kind(const std::string &text, CursorKind *kind) {
  if (text == "none") *kind = CursorKind::None;
  else if (text == "image") *kind = CursorKind::Image;
  else if (text == "named") *kind = CursorKind::Named;
  else if (text == "hidden") *kind = CursorKind::Hidden;
  else return false;
  return true;
}

std::vector<std::uint8_t> demo_cursor_pixels() {
  std::vector<std::uint8_t> argb;
  argb.reserve(std::size_t{kDemoCursorSize} * kDemoCursorSize * 4);
  for (std::uint32_t y = 0; y < kDemoCursorSize; ++y)
    for (std::uint32_t x = 0; x < kDemoCursorSize; ++x) {
      const bool on = x <= y;
      argb.insert(argb.end(), {std::uint8_t(on ? 0xff : 0), std::uint8_t(on ? 0xff : 0), 0, std::uint8_t(on ? 0xff : 0)});
    }
  return argb;
}

DemoSession::DemoSession(std::function<void(const std::string &line)> say) : say_(std::move(say)) {
  srv::SessionServer::Handlers handlers;
  handlers.main.on_request = [this](const Zul__Setup__ConnectionRequest *request) {
    if (session_refusal_) {
      say_("main channel: session refused (" + session_refusal_name_ + ")");
      return srv::SetupReply::abort_with(*session_refusal_);
    }
    if (desktop_ != nullptr && live_main() != nullptr) {
      // The shared desktop has one user at a time.
      say_("main channel: a second session refused (the desktop is in use)");
      return srv::SetupReply::abort_with(ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__CONNECTION_LIMIT_REACHED);
    }
    if (sign_in_ != nullptr) {
      // Only a token the sign-in endpoint issued for this very session.
      const char *id = request != nullptr && request->session_id != nullptr ? request->session_id : "";
      const char *token =
          request != nullptr && request->authentication_token != nullptr ? request->authentication_token : "";
      if (!sign_in_->issued(id, token)) {
        say_(std::string("main channel: session \"") + id + "\" refused (no token from the sign-in)");
        return srv::SetupReply::abort_with(ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__AUTHENTICATION_FAILED);
      }
    }
    const std::string session = request != nullptr && request->session_id != nullptr ? request->session_id : "";
    say_("main channel: session \"" + session + "\" confirmed");
    if (recorder_) recorder_->session_confirmed(session);
    // The main channel object exists once this returns, and the confirm is
    // queued before anything sent from a later iteration.
    if (announce_source_ == nullptr) {
      announce_source_ = g_idle_source_new();
      g_source_set_callback(
          announce_source_,
          +[](gpointer data) -> gboolean {
            auto *self = static_cast<DemoSession *>(data);
            g_source_unref(std::exchange(self->announce_source_, nullptr));
            self->announce();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(announce_source_, g_main_context_get_thread_default());
    }
    return srv::SetupReply::confirm_with(srv::Confirm{});
  };
  handlers.main.on_client_message = [this](const Zul__Main__ClientMessage *message) {
    if (message != nullptr && message->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_CLIENT_INFORMATION &&
        message->client_information != nullptr && (redirection_ || timezone_setting_)) {
      const char *zone = message->client_information->iana_timezone_code;
      say_(std::string("time zone: ") + (zone != nullptr && zone[0] != '\0' ? zone : "(none)"));
    }
    if (message != nullptr && message->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_RESET_IDLE_TIMEOUT) {
      idle_reset_ = true;
      say_("main channel: idle timeout reset");
    }
    if (message == nullptr || message->msg_case != ZUL__MAIN__CLIENT_MESSAGE__MSG_PONG || message->pong == nullptr)
      return;
    if (lists_ping_ && message->pong->ping_timestamp == *lists_ping_) {
      lists_ping_.reset();
      say_("collaboration: the client answered behind the lists");
    }
    // The pang goes back on the main channel the pong came on: the pattern
    // modes serve several sessions side by side.
    srv::MainChannelServer *main = session_->current_main_channel();
    if (main == nullptr) main = live_main();
    if (main != nullptr) main->send(srv::pang(message->pong->pong_timestamp, demo_session_now_ms()));
  };
  handlers.main.on_end = [this](const std::string &reason) {
    say_("main channel: ended (" + reason + ")");
    if (recorder_) recorder_->session_ended(reason);
    prune_channels();
  };
  // Sessions come and go for as long as the server runs: nothing of an
  // ended one is kept (its requests, streams and main channel).
  handlers.record = false;
  handlers.on_channel_request = [this](const srv::ChannelRequest &request) {
    srv::ChannelReply reply = answer(request);
    if (auto left = dropped_channels_.find(request.name);
        reply.accept && left != dropped_channels_.end() && left->second > 0) {
      reply.drop = true;
      --left->second;
      say_("data channel: " + request.space + "::" + request.name + " closed unanswered (" +
           std::to_string(left->second) + " more to close)");
      return reply;
    }
    if (!reply.accept)
      say_("data channel: " + request.space + "::" + request.name + " refused (" +
           (reply.abort_reason == ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__AUTHENTICATION_FAILED
                ? "unknown token"
                : "as asked") +
           ")");
    return reply;
  };
  handlers.on_channel_open = [this](WukStream *stream, const srv::ChannelRequest &request) {
    const auto issued = issued_.find(request.token);
    opening_generation_ = issued != issued_.end() ? issued->second.second : generation_;
    channels_.push_back({opening_generation_, WUK_STREAM(g_object_ref(stream))});
    say_("data channel: " + request.space + "::" + request.name + " open");
    if (request.name == "display") open_display(stream);
    if (request.name == "usb" && usb_) open_usb(stream);
    if (request.name == "clipboard") open_clipboard(stream);
    if (request.name == "input") open_input(stream);
    if (request.name == "smartcard" && smartcard_) open_smartcard(stream);
    if (request.name == "audio") open_audio(stream);
    if (request.name == "filestorage" && !files_.empty()) {
      srv::FilestorageChannelServer::Options o;
      o.root = files_;
      o.statuses = {{0, 1}, {1, 1}};
      o.upload_bytes_per_second = file_transfer_pace_;
      // Retrieve (150) and store (160) requests are held until as many as
      // asked for were taken, then answered again.
      constexpr std::uint32_t kRetrieve = 150, kStore = 160;
      if (hold_file_transfers_ > 0) o.unanswered = {kRetrieve, kStore};
      auto held = std::make_shared<srv::FilestorageChannelServer *>(nullptr);
      o.on_message = [this, held](const srv::FilestorageClientRecord &r) {
        if (recorder_) recorder_->filestorage(r);
        if (hold_file_transfers_ > 0 && (r.command == kRetrieve || r.command == kStore) && *held) {
          say_("file storage: holding " + r.pathname);
          if (--hold_file_transfers_ == 0) (*held)->options().unanswered.clear();
        }
      };
      o.on_retrieve = [this](std::uint32_t, const std::string &remote, const std::string &local) {
        resources_[remote] = local;
        say_("file storage: offering " + remote);
        if (srv::MainChannelServer *main = live_main()) {
          char *token = g_uuid_string_random();
          main->send(srv::resource_notification("file", remote, token));
          g_free(token);
        }
        return std::optional<srv::FilestorageChannelServer::Answer>(srv::FilestorageChannelServer::Answer{10, ""});
      };
      *held = hold(filestorage_, std::make_unique<srv::FilestorageChannelServer>(stream, std::move(o)));
    }
    if (recorder_) recorder_->channel_opened(request.space + "::" + request.name, channel_ended(request.name));
    if (webrtc_signaling_ && request.space == kDemoSignalingSpace && request.name == kDemoSignalingName) {
      srv::CustomChannelServer::Options o;
      o.record = false;
      o.on_payload = [this](const std::string &payload) {
        say_("webrtc-signaling: " + std::to_string(payload.size()) + " bytes: " + demo_session_printable(payload));
      };
      o.on_end = [this] { say_("webrtc-signaling: the client closed the channel"); };
      auto *signaling = hold(signaling_, std::make_unique<srv::CustomChannelServer>(stream, std::move(o)));
      if (!webrtc_signaling_send_.empty()) {
        signaling->send(webrtc_signaling_send_);
        say_("webrtc-signaling: sent " + std::to_string(webrtc_signaling_send_.size()) + " bytes");
      }
    }
    if (request.name == kDemoUrlChannel && url_check_) {
      srv::UrlRedirChannelServer::Options o;
      o.on_reply = [this](const srv::UrlRedirReply &r) {
        if (r.request_id.starts_with("demo-open-")) {
          say_("url redirection: " + r.request_id + " answered " +
               (r.success ? (*r.success ? "success" : "failure") : "without a result"));
          return;
        }
        say_("url redirection: capability reply " + r.json + (r.message.empty() ? "" : " carrying " + r.message));
      };
      auto *url = hold(url_servers_, std::make_unique<srv::UrlRedirChannelServer>(stream, std::move(o)));
      url->send_capability_check("demo-capability-check");
      for (std::size_t i = 0; i < url_targets_.size(); ++i) {
        const std::string &target = url_targets_[i];
        const std::string api = target.starts_with("mailto:") ? "mailto.redirect"
                                : target.starts_with("ftp://") ? "ftp.redirect"
                                                               : "url.redirect";
        const std::string id = "demo-open-" + std::to_string(i + 1);
        url->send_request(id, api, target);
        say_("url redirection: " + id + " asks " + api + " of " + target);
      }
    }
    if (request.name == "agentic" && agentic_) open_agentic(stream);
    if (request.name == "redirection" && redirection_) {
      srv::RedirectionChannelServer::Options o;
      o.statuses = {{1, 1}, {2, 1}};  // printer and battery available
      auto holder = std::make_shared<srv::RedirectionChannelServer *>(nullptr);
      auto announced = std::make_shared<bool>(false);
      o.on_retrieve = [this](const std::string &id) {
        say_("printer: document of " + id + " asked for");
        if (print_job_.empty() || id.rfind("print-", 0) != 0) return;
        resources_[id] = print_job_;
        if (srv::MainChannelServer *main = live_main()) {
          char *token = g_uuid_string_random();
          main->send(srv::resource_notification("printer", id, token));
          g_free(token);
        }
      };
      o.on_message = [this, holder, announced](const srv::RedirectionClientRecord &r) {
        if (r.field == 30) {
          // As a session server does: printer redirection starts, the
          // client then reports its printers.
          if (*holder != nullptr) (*holder)->send_status(1, 2);
        } else if (r.field == 31) {
          std::string line = "printers: machine \"" + r.machine_name + "\" default \"" + r.default_printer + "\"";
          for (const auto &n : r.printer_names) line += " \"" + n + "\"";
          say_(line);
          // One job per channel, on the printer the client named its default.
          if (!print_job_.empty() && *holder != nullptr && !*announced) {
            *announced = true;
            const std::string id = "print-" + std::to_string(++print_jobs_announced_);
            const std::string &on = print_job_printer_.empty() ? r.default_printer : print_job_printer_;
            (*holder)->send_job_ready(print_jobs_announced_, "Demo Print Job", on, id);
            say_("printer: job " + id + " announced on \"" + on + "\"");
          }
        } else if (r.field == 40) {
          say_("battery: " + std::to_string(r.battery_percent) + "% state " + std::to_string(r.battery_state) +
               " remaining " + std::to_string(r.time_remaining_seconds) + " s until full " +
               std::to_string(r.time_until_full_seconds) + " s energy saver " + (r.energy_saver_on ? "on" : "off"));
        } else if (!r.error.empty()) {
          say_("redirection: undecodable message: " + r.error);
        }
      };
      *holder = hold(redirection_servers_, std::make_unique<srv::RedirectionChannelServer>(stream, std::move(o)));
    }
  };
  session_ = std::make_unique<srv::SessionServer>(std::move(handlers));
}

struct DemoSession::Display {
  std::unique_ptr<srv::DisplayChannelServer> server;
  std::optional<srv::display::CorpusTile> tile;
  // The desktop behind the moving tiles (sent whole with the first frame,
  // and under the moving row with every frame, so their trail is wiped).
  std::optional<srv::display::CorpusTile> background;
  GSource *timer = nullptr;
  std::uint64_t frame = 0;
  bool streaming = false;
  bool seamless = false;
  // The application's third window, "dialog", opened over the other two.
  bool dialog = false;
  // Between two frames of the pattern.
  unsigned interval_ms = 100;
  // The JPEG pattern's frames, encoded as they are first sent.
  bool jpeg = false;
  std::vector<std::vector<std::uint8_t>> jpeg_frames;
  // The lz4 pattern's head (--head-size): 256 x 128 unless asked.
  std::uint32_t width = 256, height = 128;
  // The head the client is shown, whatever it asks for.
  std::pair<std::uint32_t, std::uint32_t> head_size() const {
    return jpeg ? std::pair(kDemoJpegWidth, kDemoJpegHeight) : std::pair(width, height);
  }
  // Up to this many heads follow the client's layout requests (--heads).
  std::uint32_t max_heads = 1;
  // The layout sent a second after the first one (--oversized-layout): its
  // timer and what it holds.
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> oversized;
  GSource *oversized_timer = nullptr;
  std::function<void(const std::string &)> say;
  void send_oversized() {
    const auto [w, h, n] = *oversized;
    std::vector<srv::display::Head> many;
    for (std::uint32_t i = 0; i < n; ++i) many.push_back({"head-" + std::to_string(i), {i * w, 0, w, h}});
    server->send(srv::display::display_layout(many));
    say("display channel: sent a layout of " + std::to_string(n) + " heads of " + std::to_string(w) + "x" +
        std::to_string(h));
  }
  bool fixed_size = false;
  // The heads of the layout: one of head_size() at the origin until a
  // request is taken.
  std::vector<srv::display::Head> heads;
  // The background cut to a smaller tile (a head's right and bottom edges
  // when its size is no multiple of the tile's), by size: a client packs
  // one stream's tiles of a frame into a buffer of the head's size, so the
  // edges take tiles of their own size, not whole ones overlapping.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> edge_tiles;
  const std::vector<std::uint8_t> &edge_tile(std::uint32_t w, std::uint32_t h) {
    auto &packed = edge_tiles[{w, h}];
    if (!packed.empty() || !background) return packed;
    const std::uint32_t bw = background->width, bh = background->height;
    std::vector<char> whole(std::size_t{bw} * bh * 3);
    if (LZ4_decompress_safe(reinterpret_cast<const char *>(background->payload.data()), whole.data(),
                            static_cast<int>(background->payload.size()), static_cast<int>(whole.size())) !=
        static_cast<int>(whole.size()))
      return packed;
    std::vector<char> cut;
    for (std::uint32_t y = 0; y < h; ++y)
      cut.insert(cut.end(), whole.begin() + std::ptrdiff_t{y} * bw * 3, whole.begin() + (std::ptrdiff_t{y} * bw + w) * 3);
    packed.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(cut.size()))));
    const int n = LZ4_compress_default(cut.data(), reinterpret_cast<char *>(packed.data()), static_cast<int>(cut.size()),
                                       static_cast<int>(packed.size()));
    packed.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return packed;
  }
  // Streams 1 to this one are started (one a head).
  std::uint32_t streams_started = 1;
  // The next frame paints every head whole: the first one, and the first
  // after a layout was taken.
  bool repaint = true;
  std::vector<srv::display::Head> layout() const {
    if (!heads.empty()) return heads;
    const auto [w, h] = head_size();
    return {{"head-0", {0, 0, w, h}}};
  }
  // A request the pattern can serve as asked: 1 to max_heads heads, each
  // inside the largest head and apart from the others.
  bool take_layout(const Zul__Display__DisplayLayoutRequest *r) {
    if (max_heads < 2 || jpeg || r == nullptr || r->n_display_heads == 0 || r->n_display_heads > max_heads)
      return false;
    std::vector<srv::display::Head> asked;
    for (std::size_t i = 0; i < r->n_display_heads; ++i) {
      const Zul__Display__Rect *rect = r->display_heads[i] ? r->display_heads[i]->rect : nullptr;
      if (rect == nullptr || rect->width < 256 || rect->height < 128 || rect->width > 3840 || rect->height > 2160)
        return false;
      const srv::display::Rect a{rect->x, rect->y, rect->width, rect->height};
      for (const auto &h : asked)
        if (a.x < h.rect.x + h.rect.width && h.rect.x < a.x + a.width && a.y < h.rect.y + h.rect.height &&
            h.rect.y < a.y + a.height)
          return false;
      asked.push_back({"head-" + std::to_string(i), a});
    }
    heads = std::move(asked);
    // The next frame paints the new heads whole (frame numbers go on).
    repaint = true;
    return true;
  }
  ~Display() {
    if (timer != nullptr) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    if (oversized_timer != nullptr) {
      g_source_destroy(oversized_timer);
      g_source_unref(oversized_timer);
    }
  }
  // One frame of the pattern: a row of tiles one step further right.
  void send_frame() {
    if (jpeg) return send_jpeg_frame();
    if (!tile || server->ended()) return;
    frame += 1;
    const bool whole = std::exchange(repaint, false);
    const std::uint32_t step = static_cast<std::uint32_t>(frame % 32);
    // Each head shows the pattern in its own first 256 columns, through a
    // stream of its own: a client packs a frame's tiles of one stream into
    // one buffer of a head's size.
    const auto heads_now = layout();
    for (std::uint32_t index = 0; index < heads_now.size(); ++index) {
      const auto &head = heads_now[index];
      const std::uint32_t stream = index + 1;
      // A new head's stream starts right before its first tiles, in the
      // same burst of writes (behind the other heads' whole pictures), as a
      // server starts a stream and sends its tiles at once.
      if (stream > streams_started) {
        server->send(srv::display::stream_start(stream, 1, 1));
        streams_started = stream;
      }
      const std::uint32_t hx = head.rect.x, hy = head.rect.y, hw = head.rect.width, hh = head.rect.height;
      if (background) {
        const std::uint32_t bw = background->width, bh = background->height;
        for (std::uint32_t y = whole ? 0 : 60 / bh * bh; y < (whole ? hh : 60 / bh * bh + bh); y += bh)
          for (std::uint32_t x = 0; x < hw; x += bw) {
            const std::uint32_t w = std::min(bw, hw - x), h = std::min(bh, hh - y);
            const auto &payload = w == bw && h == bh ? background->payload : edge_tile(w, h);
            if (payload.empty()) continue;
            srv::display::Tile t;
            t.stream_id = stream;
            t.frame_index = frame;
            t.rect = srv::display::Rect{hx + x, hy + y, w, h};
            server->send(srv::display::tile_update(t), payload);
          }
      }
      // A whole head's background fills the head's buffer: the row moves
      // from the next frame on.
      for (std::uint32_t i = 0; i < 4 && !(background && whole); ++i) {
        srv::display::Tile t;
        t.stream_id = stream;
        t.frame_index = frame;
        t.rect = srv::display::Rect{hx + (step * tile->width + i * tile->width) % 256, hy + 60, tile->width,
                                    tile->height};
        server->send(srv::display::tile_update(t), tile->payload);
      }
    }
    server->send(srv::display::swap(frame, g_get_monotonic_time(), g_get_monotonic_time(), 0));
    // Once a second, whatever the frame interval.
    const std::uint64_t frames_a_second = std::max(1u, 1000 / interval_ms);
    if (seamless && (frame - 1) % frames_a_second == 0) send_windows();
  }
  // Two windows of one application: (16,16 96x48) behind (144,64 96x48);
  // once opened, "dialog" (144,8 96x48) in front of both.
  void send_windows() {
    if (!server || server->ended()) return;
    const std::uint32_t above = dialog ? 1 : 0;
    std::vector<srv::display::Window> windows{{1, 1 + above, "left", "demo.exe", 7, std::nullopt, 16, 16, 96, 48, 1},
                                              {2, above, "right", "demo.exe", 7, std::nullopt, 144, 64, 96, 48, 1}};
    if (dialog) windows.push_back({3, 0, "dialog", "demo.exe", 7, std::nullopt, 144, 8, 96, 48, 1});
    server->send(srv::display::seamless_data(windows));
  }
  // A screenshot of the head as the last frame drew it, in the format the
  // client asked for; a failure (no frame yet, the lz4 pattern, an encoder
  // error) is answered as such.
  void answer_screenshot(const Zul__Display__ScreenshotRequest *request,
                         const std::function<void(const std::string &)> &say) {
    const bool png = request == nullptr || request->format == ZUL__DISPLAY__SCREENSHOT_REQUEST__SCREENSHOT_FORMAT__PNG;
    std::vector<std::uint8_t> image;
    if (jpeg && frame > 0)
      image = demo_session_encode(demo_session_pattern_rgb(static_cast<std::uint32_t>(frame % kDemoJpegPhases)), png);
    if (image.empty()) {
      say("display channel: screenshot requested, none to give");
      server->send(srv::display::screenshot_result(ZUL__DISPLAY__SCREENSHOT_STATUS__ERROR_GENERIC, 0, 0));
      return;
    }
    say("display channel: screenshot requested, sent " + std::to_string(kDemoJpegWidth) + "x" +
        std::to_string(kDemoJpegHeight) + (png ? " PNG " : " JPEG ") + "of frame " + std::to_string(frame) + " (" +
        std::to_string(image.size()) + " bytes)");
    server->send(srv::display::screenshot_result(ZUL__DISPLAY__SCREENSHOT_STATUS__OK, kDemoJpegWidth, kDemoJpegHeight),
                 image);
  }
  // One frame of the JPEG pattern: the whole head, the box one step on.
  void send_jpeg_frame() {
    if (server->ended()) return;
    frame += 1;
    if (jpeg_frames.empty()) jpeg_frames.resize(kDemoJpegPhases);
    auto &picture = jpeg_frames[frame % kDemoJpegPhases];
    if (picture.empty()) picture = demo_session_jpeg_frame(static_cast<std::uint32_t>(frame % kDemoJpegPhases));
    if (picture.empty()) return;
    srv::display::Tile t;
    t.stream_id = 1;
    t.frame_index = frame;
    t.rect = srv::display::Rect{0, 0, kDemoJpegWidth, kDemoJpegHeight};
    server->send(srv::display::tile_update(t), picture);
    server->send(srv::display::swap(frame, g_get_monotonic_time(), g_get_monotonic_time(), 0));
  }
};

void DemoSession::open_display(WukStream *stream) {
  if (desktop_ != nullptr) return open_desktop_display(stream);
  auto d = std::make_unique<Display>();
  Display *raw = d.get();
  d->seamless = seamless_;
  d->jpeg = jpeg_pattern_;
  d->interval_ms = frame_interval_ms_;
  if (head_size_) std::tie(d->width, d->height) = *head_size_;
  d->max_heads = max_heads_;
  d->fixed_size = fixed_size_;
  d->oversized = oversized_layout_;
  d->tile = srv::display::lz4_corpus_tile("rgb_8x4");
  d->background = srv::display::lz4_corpus_tile("rgb_32x16_matches");
  srv::DisplayChannelServer::Handlers handlers;
  handlers.on_client_message = [this, raw](const Zul__Display__ClientMessage *m) {
    if (m == nullptr) return;
    if (recorder_) recorder_->display(*m);
    if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS) {
      const srv::display::Codec codec =
          raw->jpeg ? srv::display::Codec{1, "jpeg", {"codec_tiles", "subsamp_420", "codec_quality_setting"}}
                    : srv::display::Codec{1, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}};
      raw->server->send(srv::display::server_codecs({codec}));
    } else if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST) {
      // The pattern's head keeps its size; the client, which waits for the
      // server's layout after a request (configuring until then), is
      // answered with the one it has. Before Ready the first layout follows
      // with the stream.
      const Zul__Display__DisplayLayoutRequest *r = m->display_layout_request;
      std::string line = "display channel: layout requested";
      for (std::size_t i = 0; r != nullptr && i < r->n_display_heads; ++i) {
        const Zul__Display__Rect *rect = r->display_heads[i] ? r->display_heads[i]->rect : nullptr;
        if (rect != nullptr) line += " " + std::to_string(rect->width) + "x" + std::to_string(rect->height);
      }
      if (raw->take_layout(r)) {
        say_(line + ", taken as asked");
      } else {
        const auto [width, height] = raw->head_size();
        say_(line + ", the head keeps its size (" + std::to_string(width) + "x" + std::to_string(height) + ")");
      }
      if (raw->streaming) raw->server->send(srv::display::display_layout(raw->layout()));
    } else if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SCREENSHOT_REQUEST) {
      raw->answer_screenshot(m->screenshot_request, say_);
    } else if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY && !raw->streaming) {
      raw->streaming = true;
      say_("display channel: ready, serving the test pattern");
      raw->server->send(srv::display::layout_capabilities(!raw->fixed_size, raw->max_heads, 3840, 2160));
      raw->server->send(srv::display::display_layout(raw->layout()));
      raw->server->send(srv::display::stream_start(1, 1, 1));
      // The JPEG pattern's pixels are the server's own, so it can take a
      // screenshot of them; the lz4 pattern is made of prepared tiles only
      // and offers none.
      if (raw->jpeg)
        raw->server->send(srv::display::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT,
                                                      ZUL__DISPLAY__DISPLAY_STATUS__ACTIVE));
      raw->timer = g_timeout_source_new(raw->interval_ms);
      g_source_set_callback(
          raw->timer,
          +[](gpointer data) -> gboolean {
            static_cast<Display *>(data)->send_frame();
            return G_SOURCE_CONTINUE;
          },
          raw, nullptr);
      g_source_attach(raw->timer, g_main_context_get_thread_default());
      if (raw->oversized) {
        raw->say = say_;
        raw->oversized_timer = g_timeout_source_new(1000);
        g_source_set_callback(
            raw->oversized_timer,
            +[](gpointer data) -> gboolean {
              static_cast<Display *>(data)->send_oversized();
              return G_SOURCE_REMOVE;
            },
            raw, nullptr);
        g_source_attach(raw->oversized_timer, g_main_context_get_thread_default());
      }
    }
  };
  d->server = std::make_unique<srv::DisplayChannelServer>(stream, std::move(handlers));
  d->server->send(srv::display::handshake_start(1));
  hold(displays_, std::move(d));
}

void DemoSession::open_input(WukStream *stream) {
  if (desktop_ != nullptr) return open_desktop_input(stream);
  srv::InputChannelServer::Options o;
  // A keyboard, a mouse, touch, a pen and gamepads, as a desktop server
  // has them: the client sends only what the server declares active.
  o.statuses = {{ZUL__INPUT__INPUT_SERVICE__KEYBOARD, ZUL__INPUT__INPUT_STATUS__Active},
                {ZUL__INPUT__INPUT_SERVICE__MOUSE, ZUL__INPUT__INPUT_STATUS__Active},
                {ZUL__INPUT__INPUT_SERVICE__TOUCH, ZUL__INPUT__INPUT_STATUS__Active},
                {ZUL__INPUT__INPUT_SERVICE__POINTER, ZUL__INPUT__INPUT_STATUS__Active},
                {ZUL__INPUT__INPUT_SERVICE__STYLUS, ZUL__INPUT__INPUT_STATUS__Active},
                {ZUL__INPUT__INPUT_SERVICE__GAMEPAD, ZUL__INPUT__INPUT_STATUS__Active}};
  // Ctrl+Alt+Del and the lock request, unless the command line says otherwise.
  if (sas_status_) o.statuses.emplace_back(ZUL__INPUT__INPUT_SERVICE__SAS, *sas_status_);
  if (lock_session_status_) o.statuses.emplace_back(ZUL__INPUT__INPUT_SERVICE__LOCK_OS_SESSION, *lock_session_status_);
  // A server that relays its sign-in pages' security-key calls says so.
  if (webauthn_requests_ > 0) o.statuses.emplace_back(ZUL__INPUT__INPUT_SERVICE__WEBAUTHN, ZUL__INPUT__INPUT_STATUS__Active);
  o.capabilities_pointer_modes = std::vector<std::int32_t>{ZUL__INPUT__INPUT_POINTER_MODE__Client};
  if (server_pointer_) o.capabilities_pointer_modes->push_back(ZUL__INPUT__INPUT_POINTER_MODE__Server);
  o.ack_motions = true;
  o.gamepad_connection_result = ZUL__INPUT__GAMEPAD_CONNECTION_RESULT__Success;
  auto holder = std::make_shared<srv::InputChannelServer *>(nullptr);
  o.on_message = [this, holder](const srv::InputClientMessage &r) {
    if (recorder_ && r.message) recorder_->input(*r.message);
    if (!r.message) {
      say_("input channel: undecodable message: " + r.error);
      return;
    }
    const Zul__Input__ClientMessage &m = *r.message;
    // The next security-key request waits for the person to be back at the
    // desktop after answering the last one: their first key there.
    const bool key_down = m.msg_case == ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_DOWN_EVENT ||
                          m.msg_case == ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_DOWN_EVENT;
    if (m.msg_case == ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_DOWN_EVENT && seamless_dialog_ && !seamless_dialog_opened_) {
      // The application opens a window as a letter typed into it asks for
      // one (a search field opening at the first letter).
      seamless_dialog_opened_ = true;
      say_("seamless: the application opened its window \"dialog\"");
      for (const auto &d : displays_) {
        d->dialog = true;
        d->send_windows();
      }
    }
    if (key_down && webauthn_answered_ && *holder != nullptr && webauthn_sent_ < webauthn_requests_) {
      webauthn_answered_ = false;
      send_webauthn_request(**holder);
    }
    switch (m.msg_case) {
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_DOWN_EVENT:
        say_("input channel: key down \"" + demo_session_printable(m.key_down_event->character) + "\"");
        break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_UP_EVENT:
        say_("input channel: key up \"" + demo_session_printable(m.key_up_event->character) + "\"");
        break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_DOWN_EVENT:
        say_("input channel: special key down " + demo_session_printable(m.special_key_down_event->key_name));
        break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_UP_EVENT:
        say_("input channel: special key up " + demo_session_printable(m.special_key_up_event->key_name));
        break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_LOCK_OS_SESSION: say_("input channel: lock OS session requested"); break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_REQUIRE_CURSOR_IMAGES: {
        const Zul__Input__PointerRequireCursorImages *q = m.pointer_require_cursor_images;
        for (std::size_t i = 0; q != nullptr && i < q->n_ids; ++i) {
          say_("input channel: cursor " + std::to_string(q->ids[i]) + " asked for");
          if (q->ids[i] == kDemoCursorId && cursor_kind_ != CursorKind::None && *holder != nullptr)
            send_demo_cursor(**holder, true);
        }
        break;
      }
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_CLIENT_CAPABILITY:
        if (*holder != nullptr && webauthn_sent_ == 0 && webauthn_requests_ > 0) send_webauthn_request(**holder);
        break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_RESPONSE:
        say_("webauthn: answer to " + demo_session_printable(m.webauthn_response->id) + ": " +
             demo_session_printable(m.webauthn_response->response));
        webauthn_answered_ = true;
        break;
      default: break;
    }
  };
  auto *input = hold(inputs_, std::make_unique<srv::InputChannelServer>(stream, std::move(o)));
  *holder = input;
  if (raw_keys_) input->send_key_injection_mode(ZUL__INPUT__KEY_INJECTION_MODE_UPDATE__KEY_INJECTION_MODE__Raw);
  if (cursor_kind_ != CursorKind::None) send_demo_cursor(*input, cursor_kind_ == CursorKind::Image);
}

void DemoSession::send_demo_cursor(srv::InputChannelServer &input, bool with_image) {
  if (cursor_kind_ == CursorKind::Hidden) {
    input.send_cursors(0, true, {});
    say_("input channel: the cursor hidden");
    return;
  }
  std::vector<srv::CursorImageOut> images;
  if (with_image)
    images.push_back({kDemoCursorId, kDemoCursorSize, kDemoCursorSize, kDemoCursorHotX, kDemoCursorHotY, demo_cursor_pixels()});
  input.send_cursors(kDemoCursorId, false, images);
  say_(with_image ? "input channel: cursor " + std::to_string(kDemoCursorId) + " sent with its image"
                  : "input channel: cursor " + std::to_string(kDemoCursorId) + " named, its image not sent");
}

// A sign-in page's ask for a security key, as the remote's browser relays
// it: an assertion for the demo's own site, a minute to answer.
void DemoSession::send_webauthn_request(srv::InputChannelServer &input) {
  const int n = ++webauthn_sent_;
  const std::string id = "demo-" + std::to_string(n);
  if (!webauthn_register_uv_.empty()) {
    // A sign-up page's: a new credential for the demo's user on its site.
    input.send_webauthn_request(
        id,
        R"({"operation":"create","requestId":)" + std::to_string(n) +
            R"(,"request":{"rp":{"id":"demo.zul.test","name":"Zul Demo"},)"
            R"("user":{"displayName":"Demo User","id":"ZGVtbw","name":"demo"},"challenge":"ZGVtby1jaGFsbGVuZ2U",)"
            R"("pubKeyCredParams":[{"alg":-7,"type":"public-key"}],"excludeCredentials":[],"timeout":60000,)"
            R"("authenticatorSelection":{"userVerification":")" +
            webauthn_register_uv_ +
            R"("},"extensions":{"remoteDesktopClientOverride":{"origin":"https://demo.zul.test","sameOriginWithAncestors":true}}}})",
        ZUL__INPUT__WEBAUTHN_REQUEST_TYPE__Browser);
    say_("webauthn: request " + id + " sent (demo.zul.test, register)");
    return;
  }
  input.send_webauthn_request(id,
                              R"({"operation":"get","requestId":)" + std::to_string(n) +
                                  R"(,"request":{"challenge":"ZGVtby1jaGFsbGVuZ2U","rpId":"demo.zul.test",)"
                                  R"("timeout":60000,"userVerification":"discouraged",)"
                                  R"("extensions":{"remoteDesktopClientOverride":{"origin":"https://demo.zul.test","sameOriginWithAncestors":true}}}})",
                              ZUL__INPUT__WEBAUTHN_REQUEST_TYPE__Browser);
  say_("webauthn: request " + id + " sent (demo.zul.test)");
}

std::map<std::string, std::string> DemoSession::clipboard_contents(const std::string &text) const {
  std::map<std::string, std::string> contents = clipboard_formats_;
  contents["zul/text"] = text;
  return contents;
}

void DemoSession::open_clipboard(WukStream *stream) {
  if (desktop_ != nullptr) return open_desktop_clipboard(stream);
  srv::ClipboardChannelServer::Options o;
  o.contents = clipboard_contents(clipboard_feed_ && clipboard_feed_->text() ? *clipboard_feed_->text()
                                                                             : std::string("Hello from the zul demo server"));
  if (!clipboard_to_client_) o.reading.clear();
  if (!clipboard_to_server_) o.writing.clear();
  auto holder = std::make_shared<srv::ClipboardChannelServer *>(nullptr);
  auto requests = std::make_shared<std::uint32_t>(0);
  o.on_message = [this, holder, requests](const srv::ClipboardClientRecord &m) {
    if (recorder_) recorder_->clipboard(m);
    srv::ClipboardChannelServer *server = *holder;
    if (server == nullptr) return;
    if (m.field == 10) {
      // The iteration is complete once the client answered: offer the text.
      server->offer(server->options().contents);
      say_("clipboard: offering a text");
    } else if (m.field == 20) {
      // A server whose policy takes nothing from the client asks for nothing.
      if (!clipboard_to_server_) return;
      for (const std::string &t : m.targets)
        if (t == "zul/text" || std::find(clipboard_asked_.begin(), clipboard_asked_.end(), t) != clipboard_asked_.end())
          server->request_data(t, ++*requests);
    } else if (m.field == 40 && m.target == "zul/text") {
      say_(m.payload ? "clipboard: the client sent \"" + *m.payload + "\"" : "clipboard: the client sent no text");
    } else if (m.field == 40) {
      say_("clipboard: the client sent " + m.target + ", " + std::to_string(m.payload ? m.payload->size() : 0) +
           " bytes");
    }
  };
  *holder = hold(clipboards_, std::make_unique<srv::ClipboardChannelServer>(stream, std::move(o)));
}

void DemoSession::clipboard_policy_from(const std::string &path) {
  clipboard_policy_feed_ = std::make_unique<ClipboardFeed>(path, [this](const std::string &word) {
    apply_clipboard_policy(word);
  });
  if (clipboard_policy_feed_->text()) apply_clipboard_policy(*clipboard_policy_feed_->text());
}

void DemoSession::apply_clipboard_policy(const std::string &text) {
  const std::string word(text.begin(), std::find_if(text.begin(), text.end(), [](char c) { return g_ascii_isspace(c); }));
  if (word != "both" && word != "to-client" && word != "to-server" && word != "off") return;
  const bool to_client = word == "both" || word == "to-client";
  const bool to_server = word == "both" || word == "to-server";
  if (to_client == clipboard_to_client_ && to_server == clipboard_to_server_) return;
  clipboard_to_client_ = to_client;
  clipboard_to_server_ = to_server;
  if (desktop_ != nullptr || clipboards_.empty() || clipboards_.back()->ended()) return;
  srv::ClipboardChannelServer &server = *clipboards_.back();
  const srv::ClipboardChannelServer::Options all;
  server.options().reading = to_client ? all.reading : std::vector<std::string>{};
  server.options().writing = to_server ? all.writing : std::vector<std::string>{};
  server.send_supported_targets(server.options().reading, server.options().writing);
  say_("clipboard: policy now " + word);
}

void DemoSession::offer_clipboard_from(const std::string &path) {
  clipboard_feed_ = std::make_unique<ClipboardFeed>(path, [this](const std::string &text) {
    // A shared desktop's clipboard is its X selections.
    if (desktop_ != nullptr || clipboards_.empty() || clipboards_.back()->ended()) return;
    clipboards_.back()->offer(clipboard_contents(text));
    say_("clipboard: offering a text");
  });
}

void DemoSession::open_audio(WukStream *stream) {
  srv::AudioChannelServer::Options o;
  o.negotiate = true;
  o.tone_while_attached = true;
  o.speakers_answer_ms = speakers_answer_ms_;
  o.take_microphone = true;
  if (!camera_codec_.empty()) {
    o.take_webcam = true;
    o.webcam_codec = camera_codec_;
  }
  auto held = std::make_shared<srv::AudioChannelServer *>(nullptr);
  auto frames = std::make_shared<std::uint64_t>(0);
  o.on_message = [this, held, frames](const srv::AudioClientRecord &m) {
    if (recorder_) recorder_->audio(m, *held ? (*held)->tone_packets_sent() : 0);
    if (!camera_codec_.empty() && m.error.empty()) {
      if (m.field == 60) {
        *frames = 0;
        say_("webcam: \"" + m.name + "\" attached (" + std::to_string(m.resolutions.size()) +
             " sizes), streaming it in " + camera_codec_);
      } else if (m.field == 61) {
        say_("webcam: detached (reason " + std::to_string(m.reason) + ") after " + std::to_string(*frames) +
             " frames");
      } else if (m.field == 62 && ++*frames == 1) {
        const FrameShape shape = frame_shape(m.payload);
        say_("webcam: first frame, " + shape.format + " " + std::to_string(shape.width) + "x" +
             std::to_string(shape.height) + ", " + std::to_string(m.payload.size()) + " bytes");
      }
    }
    // AttachService / DetachService of the speakers start and stop the tone.
    if ((m.field == 20 || m.field == 21) && m.service == 0)
      say_(m.field == 20 ? "audio channel: speakers attached, playing the tone" : "audio channel: speakers detached");
    if ((m.field == 20 || m.field == 21) && m.service == 1)
      say_(m.field == 20 ? "audio channel: microphone attached" : "audio channel: microphone detached");
  };
  *held = hold(audio_, std::make_unique<srv::AudioChannelServer>(stream, std::move(o)));
}

// The usb channel's server half and, per accepted virtual device, this
// server's USB stack: the engine's client translator, driven through a
// fixed sequence (start the device, read its device and configuration
// descriptors, select the configuration and, for a flash drive, ask its
// capacity), one transfer at a time.
struct DemoSession::Usb {
  using Bytes = std::vector<std::uint8_t>;
  std::function<void(const std::string &)> say;
  std::unique_ptr<srv::UsbChannelServer> server;
  std::unique_ptr<ivo::Client> stack;
  std::int32_t id = 0;
  int step = 0;
  std::uint8_t bulk_in = 0, bulk_out = 0;
  bool storage = false;
  std::uint16_t config_length = 0;
  GSource *idle = nullptr;

  ~Usb() {
    if (idle != nullptr) {
      g_source_destroy(idle);
      g_source_unref(idle);
    }
    if (stack) stack->shutdown();
  }

  static void put32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static std::uint32_t le32(const Bytes &b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
  }
  static std::uint32_t be32(const Bytes &b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
  }

  // The next step runs from the main loop, not inside the answer's handler.
  void next() {
    if (idle != nullptr) return;
    idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        +[](gpointer data) -> gboolean {
          auto *self = static_cast<Usb *>(data);
          g_source_unref(self->idle);
          self->idle = nullptr;
          self->run();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, g_main_context_get_thread_default());
  }

  void transfer(std::uint32_t pipe, std::uint32_t length, const Bytes &extra) {
    Bytes b(32, 0);
    b.insert(b.end(), extra.begin(), extra.end());
    put32(b, 0, static_cast<std::uint32_t>(b.size()));
    put32(b, 8, static_cast<std::uint32_t>(step));
    put32(b, 20, pipe);
    put32(b, 28, length);
    ivo::buffer record;
    record.bytes() = std::move(b);
    const int rc = stack->enqueue(record, [this](ivo::buffer done) { answered(done.bytes()); });
    if (rc != 0) say("usb: transfer failed to start (" + std::to_string(rc) + ")");
  }
  static Bytes cbw(std::uint32_t tag, std::uint32_t length, Bytes cb) {
    Bytes b(31, 0);
    put32(b, 0, 0x43425355);
    put32(b, 4, tag);
    put32(b, 8, length);
    b[12] = 0x80;
    b[14] = static_cast<std::uint8_t>(cb.size());
    std::copy(cb.begin(), cb.end(), b.begin() + 15);
    return b;
  }
  std::uint32_t bulk_pipe(std::uint8_t address) const {
    return 3u << 30 | std::uint32_t{address & 0x0Fu} << 15 | (address & 0x80u);
  }

  void run() {
    constexpr std::uint32_t kControlIn = 2u << 30 | 0x80, kControlOut = 2u << 30;
    switch (step) {
      case 1: transfer(kControlIn, 18, {0x80, 6, 0, 1, 0, 0, 18, 0}); break;
      case 2: transfer(kControlIn, 9, {0x80, 6, 0, 2, 0, 0, 9, 0}); break;
      case 3:
        transfer(kControlIn, config_length,
                 {0x80, 6, 0, 2, 0, 0, std::uint8_t(config_length), std::uint8_t(config_length >> 8)});
        break;
      case 4: transfer(kControlOut, 0, {0x00, 9, 1, 0, 0, 0, 0, 0}); break;
      case 5: transfer(bulk_pipe(bulk_out), 31, cbw(1, 8, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0})); break;
      case 6: transfer(bulk_pipe(bulk_in), 8, {}); break;
      case 7: transfer(bulk_pipe(bulk_in), 13, {}); break;
      default: break;
    }
  }

  void answered(const Bytes &c) {
    if (c.size() < 28) return;
    const std::uint32_t status = le32(c, 20), n = le32(c, 24);
    const Bytes data(c.begin() + 28, c.begin() + 28 + std::min<std::size_t>(n, c.size() - 28));
    if (status != 0) {
      say("usb: device " + std::to_string(id) + ": transfer " + std::to_string(step) + " failed (status " +
          std::to_string(status) + ")");
      return;
    }
    if (step == 1 && data.size() >= 18) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "usb: device %d descriptor: USB %x.%02x, class %u, vendor 0x%04x, product 0x%04x, "
                    "%u configuration(s)",
                    id, data[3], data[2], data[4], data[8] | data[9] << 8, data[10] | data[11] << 8, data[17]);
      say(line);
    } else if (step == 2 && data.size() >= 4) {
      config_length = static_cast<std::uint16_t>(data[2] | data[3] << 8);
    } else if (step == 3) {
      for (std::size_t at = 0; at + 2 <= data.size() && data[at] >= 2; at += data[at]) {
        if (data[at + 1] == 4 && at + 6 <= data.size()) storage = storage || data[at + 5] == 8;
        if (data[at + 1] == 5 && at + 4 <= data.size() && (data[at + 3] & 3) == 2)
          ((data[at + 2] & 0x80) != 0 ? bulk_in : bulk_out) = data[at + 2];
      }
    } else if (step == 4) {
      say("usb: device " + std::to_string(id) + " configured");
      if (!storage || bulk_in == 0 || bulk_out == 0) return;
    } else if (step == 6 && data.size() >= 8) {
      const std::uint64_t blocks = std::uint64_t{be32(data, 0)} + 1, size = be32(data, 4);
      say("usb: device " + std::to_string(id) + " capacity: " + std::to_string(blocks) + " blocks of " +
          std::to_string(size) + " bytes (" + std::to_string(blocks * size / (1024 * 1024)) + " MiB)");
    } else if (step == 7) {
      return;
    }
    ++step;
    next();
  }

  // The shared device went away (unshared or unplugged): its stack goes,
  // and the next device the client shares is taken.
  void stop(std::int32_t device) {
    if (!stack || device != id) return;
    if (idle != nullptr) {
      g_source_destroy(idle);
      g_source_unref(idle);
      idle = nullptr;
    }
    stack->shutdown();
    stack.reset();
    id = 0;
    step = 0;
    bulk_in = bulk_out = 0;
    storage = false;
    config_length = 0;
  }

  void start(std::int32_t device) {
    id = device;
    stack = std::make_unique<ivo::Client>(id, [this](const ivo::buffer &packet) {
      server->send_data_packet(id, &packet.bytes());
      return 0;
    });
    stack->start();
    // Plug and play: the device starts before its first transfer.
    Bytes pnp(96, 0);
    put32(pnp, 0, 96);
    put32(pnp, 4, 96);
    put32(pnp, 20, 0x7000);
    pnp[48] = ivo::wunp::kIrpMjPnp;
    server->send_data_packet(id, &pnp);
  }

  void on_packet(const Bytes &payload) {
    ivo::buffer b;
    b.bytes() = payload;
    auto answer = ivo::parseWunpPacket(b);
    if (!answer) return;
    if (answer->majorFunction == ivo::wunp::kIrpMjPnp) {
      if (step == 0) {
        step = 1;
        next();
      }
      return;
    }
    if (stack) stack->receive(answer);
  }
};

void DemoSession::open_usb(WukStream *stream) {
  auto usb = std::make_unique<Usb>();
  Usb *u = usb.get();
  u->say = say_;
  srv::UsbChannelServer::Options o;
  constexpr std::uint32_t kAny = 0xffffffffu;
  o.allowlist = std::vector<zul::features::usb::UsbDeviceInfo>{{"Any device", kAny, kAny, kAny, kAny, kAny, false, false}};
  o.decide = [u](const srv::UsbClientRecord &r) -> std::optional<std::pair<std::int32_t, std::string>> {
    if (u->stack) return std::make_pair(0, std::string("this demo redirects one device at a time"));
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", r.vendor_id, r.product_id);
    u->say("usb: virtual device " + std::to_string(r.id) + " '" + r.device_name + "' " + ids + " accepted");
    u->start(r.id);
    return std::make_pair(1, std::string());
  };
  o.on_message = [u](const srv::UsbClientRecord &r) {
    if (r.field == 2) u->on_packet(r.payload);
    if (r.field == 4) {
      u->say("usb: virtual device " + std::to_string(r.id) + " removed");
      u->stop(r.id);
    }
  };
  o.removal_result = 1;
  usb->server = std::make_unique<srv::UsbChannelServer>(stream, std::move(o));
  hold(usb_servers_, std::move(usb));
}

// The smartcard channel: one remote application (process 1, connection 1)
// asks the client's PC/SC service for its readers once the client attaches.
void DemoSession::open_smartcard(WukStream *stream) {
  namespace codec = srv::smartcard_codec;
  constexpr std::uint32_t kConnection = 1, kEstablish = 1, kRelease = 2, kList = 3;
  constexpr std::uint64_t kProcess = 1;
  constexpr std::uint32_t kScopeSystem = 2;
  auto holder = std::make_shared<srv::SmartcardChannelServer *>(nullptr);
  srv::SmartcardChannelServer::Options o;
  o.statuses = {{1, false}};  // available, no status cache
  auto context = std::make_shared<std::int32_t>(0);
  o.on_message = [this, holder, context](const srv::SmartcardClientRecord &r) {
    srv::SmartcardChannelServer *server = *holder;
    if (server == nullptr) return;
    if (!r.error.empty()) {
      say_("smartcard: undecodable message: " + r.error);
    } else if (r.field == 10) {
      say_("smartcard: the client attached its readers");
      server->send_status(2, false);  // active
      server->send_request(kConnection, kEstablish, kProcess, codec::establish_context(kScopeSystem));
    } else if (r.field == 20) {
      say_("smartcard: the client released its readers");
    } else if (r.field == 30) {
      const auto reply = codec::read_reply(r.command_id, r.payload);
      const auto failed = [&](const char *call, std::uint32_t rv) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", rv);
        say_(std::string("smartcard: ") + call + " failed: " + code);
      };
      if (!reply) {
        say_("smartcard: reply " + std::to_string(r.command_id) + " of an unexpected size");
      } else if (r.command_id == kEstablish) {
        if (reply->rv != 0) return failed("establishing a context", reply->rv);
        server->send_request(kConnection, kList, kProcess, codec::list_readers(reply->handle));
        *context = reply->handle;
      } else if (r.command_id == kList) {
        if (reply->rv == 0x8010002Eu) {  // SCARD_E_NO_READERS_AVAILABLE
          say_("smartcard: readers: none");
        } else if (reply->rv != 0) {
          failed("listing the readers", reply->rv);
        } else {
          say_("smartcard: readers: " + std::to_string(reply->readers.size()));
          for (const std::string &name : reply->readers) say_("smartcard: reader \"" + name + "\"");
        }
        server->send_request(kConnection, kRelease, kProcess, codec::release_context(*context));
      } else if (r.command_id == kRelease) {
        if (reply->rv != 0) return failed("releasing the context", reply->rv);
        say_("smartcard: context released");
      }
    } else if (r.field == 40) {
      const auto atrs = [](const std::vector<srv::SmartcardBytes> &list) {
        std::string out;
        for (const auto &atr : list) {
          out += out.empty() ? "" : ", ";
          for (std::uint8_t b : atr) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            out += hex;
          }
        }
        return out.empty() ? std::string("none") : out;
      };
      say_("smartcard: card types: PIV " + atrs(r.piv) + "; MS-GIDS " + atrs(r.idmp));
    }
  };
  *holder = hold(smartcard_servers_, std::make_unique<srv::SmartcardChannelServer>(stream, std::move(o)));
}

DemoSession::~DemoSession() {
  // The record's channel watch looks at the servers below: it goes first.
  recorder_.reset();
  if (held_stream_ != nullptr) g_object_unref(held_stream_);
  if (desktop_ != nullptr) desktop_->watch_clipboard(nullptr);
  if (desktop_ != nullptr) desktop_->watch_cursor(nullptr);
  if (prune_ != nullptr) {
    g_source_destroy(prune_);
    g_source_unref(prune_);
  }
  if (churn_.timer != nullptr) {
    g_source_destroy(churn_.timer);
    g_source_unref(churn_.timer);
  }
  for (const auto &d : desktop_displays_) desktop_->detach_display(d.get());
  desktop_displays_.clear();
  desktop_inputs_.clear();
  usb_servers_.clear();
  smartcard_servers_.clear();
  audio_.clear();
  displays_.clear();
  clipboards_.clear();
  inputs_.clear();
  filestorage_.clear();
  redirection_servers_.clear();
  agentic_servers_.clear();
  url_servers_.clear();
  if (announce_source_ != nullptr) {
    g_source_destroy(announce_source_);
    g_source_unref(announce_source_);
  }
  session_.reset();
  for (auto &[generation, s] : channels_) g_object_unref(s);
}

void DemoSession::serve(WukStream *stream) {
  if (stop_on_stream(stream)) return;
  session_->serve(stream);
}

bool DemoSession::stop_on_stream(WukStream *stream) {
  // The first stream after the confirmed main channel's is a data
  // channel's: held, never answered, until the server goes.
  if (stop_point_ != StopPoint::DataChannel || live_main() == nullptr || !stop_) return false;
  held_stream_ = WUK_STREAM(g_object_ref(stream));
  say_("data channel: a stream arrived, stopping with it unserved");
  std::exchange(stop_, nullptr)();
  return true;
}

void DemoSession::prune_channels() {
  if (prune_ != nullptr) return;
  // From the main loop: a channel's own handler is running now.
  prune_ = g_idle_source_new();
  g_source_set_callback(
      prune_,
      +[](gpointer data) -> gboolean {
        auto *self = static_cast<DemoSession *>(data);
        g_source_unref(std::exchange(self->prune_, nullptr));
        self->prune_now();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(prune_, g_main_context_get_thread_default());
}

void DemoSession::prune_now() {
  // A session is over once its main channel ended; those side by side with
  // it (the pattern modes take any number) keep what they hold.
  std::set<std::uint64_t> live;
  {
    const std::vector<srv::MainChannelServer *> mains = session_->live_main_channels();
    const std::set<const srv::MainChannelServer *> up(mains.begin(), mains.end());
    for (auto it = main_generations_.begin(); it != main_generations_.end();) {
      if (up.count(it->first) != 0) {
        live.insert(it->second);
        ++it;
      } else {
        it = main_generations_.erase(it);
      }
    }
  }
  const auto is_live = [&live](std::uint64_t generation) { return live.count(generation) != 0; };
  const auto gone = [this, &is_live](const void *server, bool ended) {
    const auto it = owners_.find(server);
    const bool drop = ended || it == owners_.end() || !is_live(it->second);
    if (drop && it != owners_.end()) owners_.erase(it);
    return drop;
  };
  const auto prune = [&](auto &servers, auto ended) {
    std::erase_if(servers, [&](const auto &s) { return gone(s.get(), ended(*s)); });
  };
  const auto self_ended = [](const auto &s) { return s.ended(); };
  if (desktop_ != nullptr) {
    // The share lets go of a display it streams to before that goes.
    for (const auto &d : desktop_displays_) {
      const auto it = owners_.find(d.get());
      if (d->ended() || it == owners_.end() || !is_live(it->second)) desktop_->detach_display(d.get());
    }
  }
  prune(desktop_displays_, self_ended);
  const std::size_t desktop_inputs = desktop_inputs_.size();
  prune(desktop_inputs_, self_ended);
  // Keys or buttons the gone client held are let go.
  if (desktop_ != nullptr && desktop_inputs_.size() != desktop_inputs) desktop_->release_all();
  prune(displays_, [](const Display &d) { return d.server->ended(); });
  prune(usb_servers_, [](const Usb &u) { return u.server->ended(); });
  prune(audio_, self_ended);
  prune(filestorage_, self_ended);
  prune(redirection_servers_, self_ended);
  prune(agentic_servers_, self_ended);
  prune(signaling_, self_ended);
  prune(smartcard_servers_, self_ended);
  prune(url_servers_, self_ended);
  prune(clipboards_, self_ended);
  prune(inputs_, self_ended);
  std::erase_if(channels_, [&is_live](const auto &c) {
    if (is_live(c.first)) return false;
    g_object_unref(c.second);
    return true;
  });
  std::erase_if(issued_, [&is_live](const auto &t) { return !is_live(t.second.second); });
  session_->forget_ended();
}

void DemoSession::ping() {
  for (srv::MainChannelServer *each : session_->live_main_channels()) each->send(srv::ping(demo_session_now_ms()));
  srv::MainChannelServer *main = live_main();
  if (main == nullptr) return;
  // The warning comes every second ping until the client resets its idle
  // timer: a client still setting up its session may miss the first one.
  if (idle_warning_seconds_ > 0 && !idle_reset_ && ++idle_pings_ % 2 == 0) send_idle_warning(main);
}

bool DemoSession::shut_down() {
  // Every client side by side hears it, not only the newest.
  const std::vector<srv::MainChannelServer *> mains = session_->live_main_channels();
  for (srv::MainChannelServer *main : mains)
    main->send(srv::connection_close(ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__NO_ERROR));
  if (mains.size() == 1) say_("main channel: shutting down, the client told");
  if (mains.size() > 1) say_("main channel: shutting down, " + std::to_string(mains.size()) + " clients told");
  return !mains.empty();
}

bool DemoSession::end_session(std::int32_t reason, const std::string &name) {
  srv::MainChannelServer *main = live_main();
  if (main == nullptr) {
    say_("main channel: no session to end (" + name + ")");
    return false;
  }
  main->send(srv::connection_close(reason));
  say_("main channel: session ended by the server (" + name + "), the client told");
  return true;
}

bool DemoSession::ended() { return live_main() == nullptr; }

srv::MainChannelServer *DemoSession::live_main() {
  return session_->live_main_channel();
}

void DemoSession::announce() {
  // Every session confirmed since the last announcement: several may have
  // come in one turn of the loop (clients connecting at once), and only the
  // newest was announced to, the others never streamed.
  for (srv::MainChannelServer *main : session_->live_main_channels()) {
    if (main_generations_.count(main) != 0) continue;
    // A new session: a generation of its own, whose channels go with it.
    main_generations_[main] = ++generation_;
    if (!announce_to(main)) return;
  }
}

bool DemoSession::announce_to(srv::MainChannelServer *main) {
  if (stop_point_ == StopPoint::Confirmed && stop_) {
    say_("main channel: confirmed, stopping before the announcement");
    std::exchange(stop_, nullptr)();
    return false;
  }
  std::vector<srv::ChannelEntry> entries;
  std::vector<const char *> names{"display", "pointer", "input", "clipboard", "audio"};
  if (!files_.empty()) names.push_back("filestorage");
  if (redirection_) names.push_back("redirection");
  if (url_check_) names.push_back(kDemoUrlChannel);
  if (usb_) names.push_back("usb");
  if (smartcard_) names.push_back("smartcard");
  if (agentic_) names.push_back("agentic");
  for (const char *name : names) {
    // Each announcement carries a token of its own for the channel's setup.
    char *token = g_uuid_string_random();
    issued_[token] = {std::string(kDemoSessionSpace) + "::" + name, generation_};
    entries.push_back({name, token, kDemoSessionSpace});
    g_free(token);
  }
  if (webrtc_signaling_) {
    char *token = g_uuid_string_random();
    issued_[token] = {kDemoSignalingSpace + "::" + kDemoSignalingName, generation_};
    entries.push_back({kDemoSignalingName, token, kDemoSignalingSpace});
    g_free(token);
  }
  main->send(srv::channel_notification(entries));
  if (timezone_setting_)
    main->send(srv::timezone_setting(*timezone_setting_));
  else if (redirection_)
    main->send(srv::timezone_setting(1));  // always on
  if (!collaborators_.empty() || !joining_.empty() || collaborator_churn_ > 0) send_collaborators(main);
  if (timezone_failures_ > 0) {
    for (int i = 0; i < timezone_failures_; ++i) main->send(srv::timezone_status(1));
    say_("time zone: " + std::to_string(timezone_failures_) + " failures sent");
  }
  main->send(srv::ping(demo_session_now_ms()));
  if (stop_point_ == StopPoint::Announced && stop_) {
    say_("main channel: data channels announced, stopping");
    std::exchange(stop_, nullptr)();
    return false;
  }
  return true;
}

void DemoSession::send_collaborators(srv::MainChannelServer *main) {
  // The client's own connection is the confirm's (1), its owner's.
  std::vector<srv::Collaborator> list{{"demo", true, 1}};
  for (const auto &name : collaborators_) list.push_back({name, false, static_cast<std::uint32_t>(list.size() + 1)});
  main->send(srv::collaborator_list(list));
  say_("collaboration: " + std::to_string(list.size()) + " connections listed");
  for (const auto &name : joining_) {
    list.push_back({name, false, static_cast<std::uint32_t>(list.size() + 1)});
    main->send(srv::collaborator_list(list));
  }
  if (!joining_.empty()) say_("collaboration: " + std::to_string(joining_.size()) + " connections joined");
  if (collaborator_churn_ <= 0) return;
  if (churn_.timer != nullptr) return;  // one churn at a time
  churn_ = Churn{main, std::move(list), 0, 0, g_get_monotonic_time() / 1000, nullptr};
  churn_.base = churn_.list.size();
  if (churn_ms_ <= 0) {
    churn_step();
    return;
  }
  // Every 10 ms the lists due by then: a steady stream of joins, then of
  // leaves, over the span asked for.
  churn_.timer = g_timeout_source_new(10);
  g_source_set_callback(
      churn_.timer,
      +[](gpointer data) -> gboolean {
        auto *self = static_cast<DemoSession *>(data);
        if (self->churn_step()) return G_SOURCE_CONTINUE;
        g_source_unref(std::exchange(self->churn_.timer, nullptr));
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(churn_.timer, g_main_context_get_thread_default());
}

bool DemoSession::churn_step() {
  srv::MainChannelServer *main = churn_.main;
  // A connection gone (or replaced) takes no more of the churn.
  const std::vector<srv::MainChannelServer *> mains = session_->live_main_channels();
  if (std::find(mains.begin(), mains.end(), main) == mains.end()) {
    say_("collaboration: the churn stopped, its connection gone after " + std::to_string(churn_.sent) + " lists");
    return false;
  }
  const int total = 2 * collaborator_churn_;
  int due = total;
  if (churn_ms_ > 0) {
    const std::int64_t elapsed = g_get_monotonic_time() / 1000 - churn_.began_ms;
    due = static_cast<int>(std::min<std::int64_t>(total, (elapsed * total) / churn_ms_ + 1));
  }
  for (; churn_.sent < due; ++churn_.sent) {
    if (churn_.sent < collaborator_churn_) {
      churn_.list.push_back({"guest-" + std::to_string(churn_.sent + 1), false,
                             static_cast<std::uint32_t>(churn_.list.size() + 1)});
    } else {
      churn_.list.pop_back();
    }
    main->send(srv::collaborator_list(churn_.list));
  }
  if (churn_.sent < total) return true;
  churn_done(main);
  return false;
}

void DemoSession::churn_done(srv::MainChannelServer *main) {
  say_("collaboration: " + std::to_string(collaborator_churn_) + " connections joined and left" +
       (churn_ms_ > 0 ? " over " + std::to_string(g_get_monotonic_time() / 1000 - churn_.began_ms) + " ms" : ""));
  lists_ping_ = demo_session_now_ms();
  main->send(srv::ping(*lists_ping_));
}

bool demo_agentic_kind(const std::string &kind) {
  for (const char *k : {"permissions-none", "manifest", "manifest-large", "empty", "garbage", "unknown-response", "flood"})
    if (kind == k) return true;
  return false;
}

void DemoSession::open_agentic(WukStream *stream) {
  srv::AgenticChannelServer::Options o;
  o.permissions = std::vector<bool>{true, true, true, true, true, true};
  o.on_message = [this](const srv::AgenticClientRecord &r) {
    if (!r.error.empty())
      say_("agentic: undecodable message: " + r.error);
    else if (r.field == 40)
      say_("agentic: telemetry " + r.metric_name);
    else
      say_("agentic: client message " + std::to_string(r.field));
  };
  auto *agentic = hold(agentic_servers_, std::make_unique<srv::AgenticChannelServer>(stream, std::move(o)));
  say_("agentic: every permission granted");
  for (const auto &kind : agentic_sends_) {
    if (kind == "permissions-none") {
      agentic->send_permissions(false, false, false, false, false, false);
    } else if (kind == "manifest") {
      agentic->send_manifest(R"({"mcpServers":{"demo":{"url":"http://127.0.0.1:1/mcp"}}})", 0, "");
    } else if (kind == "manifest-large") {
      agentic->send_manifest(std::string(std::size_t{8} << 20, 'm'), 0, "");
    } else if (kind == "empty") {
      agentic->send(std::string());
    } else if (kind == "garbage") {
      agentic->send(std::string("\xff\xff\xff\xff\x0f\x08", 6));
    } else if (kind == "unknown-response") {
      agentic->send_response(10, 4242, 0, "", std::string("not asked for"));
    } else if (kind == "flood") {
      for (int i = 0; i < 1000; ++i) agentic->send_permissions(i % 2 == 0, true, false, false, false, false);
    }
    say_("agentic: sent " + kind);
  }
}

void DemoSession::send_idle_warning(srv::MainChannelServer *main) {
  GDateTime *now = g_date_time_new_now_utc();
  GDateTime *when = g_date_time_add_seconds(now, idle_warning_seconds_);
  gchar *text = g_date_time_format_iso8601(when);
  main->send(srv::idle_warning(text));
  say_(std::string("main channel: idle warning sent, disconnection at ") + text);
  g_free(text);
  g_date_time_unref(when);
  g_date_time_unref(now);
}

void DemoSession::record_to(std::unique_ptr<Recorder> recorder) { recorder_ = std::move(recorder); }

std::function<bool()> DemoSession::channel_ended(const std::string &name) const {
  // A server freed with its session counts as ended (the pointer is only
  // looked at while it is still held).
  const auto watch = [this](const void *held, auto *server) -> std::function<bool()> {
    return [this, held, server] { return !owners_.contains(held) || server->ended(); };
  };
  if (name == "display" && !displays_.empty())
    return watch(displays_.back().get(), displays_.back()->server.get());
  if (name == "display" && !desktop_displays_.empty())
    return watch(desktop_displays_.back().get(), desktop_displays_.back().get());
  if (name == "input" && !inputs_.empty()) return watch(inputs_.back().get(), inputs_.back().get());
  if (name == "input" && !desktop_inputs_.empty())
    return watch(desktop_inputs_.back().get(), desktop_inputs_.back().get());
  if (name == "clipboard" && !clipboards_.empty()) return watch(clipboards_.back().get(), clipboards_.back().get());
  if (name == "audio" && !audio_.empty()) return watch(audio_.back().get(), audio_.back().get());
  if (name == "filestorage" && !filestorage_.empty())
    return watch(filestorage_.back().get(), filestorage_.back().get());
  return nullptr;
}

void DemoSession::serve_files(std::string folder) { files_ = std::move(folder); }

void DemoSession::serve_redirection() { redirection_ = true; }

void DemoSession::serve_webrtc_signaling() { webrtc_signaling_ = true; }

void DemoSession::serve_url_check() { url_check_ = true; }

// The Content-Disposition of a served file as RFC 6266 writes any name: a
// quoted ASCII fallback (quotes and backslashes escaped, other bytes as
// "_") and the exact name as UTF-8, percent-encoded, in filename*.
static std::string demo_session_disposition(const std::string &name) {
  std::string fallback, exact;
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') fallback += '\\';
    fallback += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '_';
    if (g_ascii_isalnum(c) || std::strchr("!#$&+-.^_`|~", c) != nullptr) {
      exact += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      exact += hex;
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + exact;
}

void DemoSession::answer_resource(WukHttpRequest *request) {
  // .../resource/file/<session>/<connection>/<identifier, percent-encoded>
  char *path = wuk_http_request_get_path(request);
  std::string text = path != nullptr ? path : "";
  g_free(path);
  const std::size_t slash = text.rfind('/');
  char *id = g_uri_unescape_string(text.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), nullptr);
  const auto it = id != nullptr ? resources_.find(id) : resources_.end();
  g_free(id);
  if (it == resources_.end()) {
    srv::answer_status(request, 404);
    return;
  }
  if (file_transfer_pace_ > 0 && it->first.rfind("print-", 0) != 0) {
    const int fd = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      srv::answer_status(request, 404);
      return;
    }
    gchar *base = g_path_get_basename(it->second.c_str());
    say_("file storage: serving " + it->first);
    wuk_http_request_set_response_status(request, 200);
    wuk_http_request_append_response_header(request, "Content-Disposition", demo_session_disposition(base).c_str());
    g_free(base);
    paced_download_start(request, fd, file_transfer_pace_);
    return;
  }
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(it->second.c_str(), &contents, &length, nullptr)) {
    srv::answer_status(request, 404);
    return;
  }
  gchar *base = g_path_get_basename(it->second.c_str());
  say_(std::string(it->first.rfind("print-", 0) == 0 ? "printer: serving " : "file storage: serving ") + it->first);
  srv::answer_file(request, demo_session_disposition(base), std::string(contents, length));
  g_free(base);
  g_free(contents);
}

srv::ChannelReply DemoSession::answer(const srv::ChannelRequest &request) const {
  srv::ChannelReply reply;
  const auto it = issued_.find(request.token);
  if (it == issued_.end() || it->second.first != request.space + "::" + request.name) {
    reply.accept = false;
    reply.abort_reason = ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__AUTHENTICATION_FAILED;
  } else if (std::find(refused_channels_.begin(), refused_channels_.end(), request.name) != refused_channels_.end()) {
    reply.accept = false;
    reply.abort_reason = ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__INTERNAL_SERVER_ERROR;
  }
  return reply;
}

}  // namespace zul::demo
