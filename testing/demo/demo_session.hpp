// The demo server's session half: confirms every session, announces the
// data channels zul::display, zul::pointer, zul::clipboard and zul::audio once a main
// channel is up (each announcement with a token of its own), answers pongs
// with pangs, and opens a data channel only for a token it issued for that
// channel; any other token is refused with "authentication failed". On the
// display channel it negotiates LZ4 and serves a test pattern (a row of
// tiles moving across a 256 x 128 head, ten frames a second, or on request
// a 1280 x 720 head of JPEG frames) once the client is ready. On the clipboard channel it offers a text on the remote
// clipboard and prints the text the client copies.
// On the audio channel it negotiates stereo Opus and plays
// a 440 Hz tone while the client has the speakers attached.
//
// Runs on the thread-default main context of the thread that creates it.
#pragma once

#include <optional>
#include <tuple>
#include <utility>

#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-http.h>
#include <zul/testing/agentic_channel_server.hpp>
#include <zul/testing/clipboard_channel_server.hpp>
#include <zul/testing/audio_channel_server.hpp>
#include <zul/testing/auth_server.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/filestorage_channel_server.hpp>
#include <zul/testing/input_channel_server.hpp>
#include <zul/testing/custom_channel_server.hpp>
#include <zul/testing/redirection_channel_server.hpp>
#include <zul/testing/smartcard_channel_server.hpp>
#include <zul/testing/url_redir_channel_server.hpp>
#include <zul/testing/usb_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>

#include "demo_clipboard_feed.hpp"
#include "demo_record.hpp"

namespace zul::demo {

class DesktopShare;

// An input service's status as the command line names it: "active",
// "available", "busy", or "none" (not reported: none); false for any other
// text.
bool demo_input_status(const std::string &text, std::optional<std::int32_t> *status);

// The pointer's shape a demo session gives its client: none (no cursor
// message, as a server that never sends one), image (the demo's cursor
// with its image), named (its id alone: the client asks for the image,
// which is sent then) or hidden (the pointer hidden over the desktop).
enum class CursorKind { None, Image, Named, Hidden };
bool demo_cursor_kind(const std::string &text, CursorKind *kind);

// The demo's cursor: kDemoCursorSize pixels square, its hot spot at
// (kDemoCursorHotX, kDemoCursorHotY), opaque magenta on and below the
// diagonal and transparent above it, A, R, G, B per pixel.
constexpr std::uint32_t kDemoCursorSize = 32, kDemoCursorHotX = 3, kDemoCursorHotY = 5;
constexpr std::uint64_t kDemoCursorId = 7;
std::vector<std::uint8_t> demo_cursor_pixels();

// What `--agentic-send` can send on the agent channel: "permissions-none"
// (every permission taken back), "manifest" (an MCP redirection manifest),
// "manifest-large" (one of 8 MiB), "empty" (a message with no member),
// "garbage" (bytes that decode as no message), "unknown-response" (a
// screenshot response nobody asked for), "flood" (a thousand permission
// messages at once).
bool demo_agentic_kind(const std::string &kind);

class DemoSession {
 public:
  // `say` receives one line for each main channel and data channel event.
  explicit DemoSession(std::function<void(const std::string &line)> say);
  ~DemoSession();
  DemoSession(const DemoSession &) = delete;
  DemoSession &operator=(const DemoSession &) = delete;

  // Serves one accepted stream (suits TestServer::set_handler).
  void serve(WukStream *stream);
  // Sends a ping to the newest main channel, if one is up.
  void ping();
  // Tells the client of the newest main channel, if one is up, that the
  // session ends (a connection close with no error): the server is
  // stopping. Whether one was told.
  bool shut_down();
  // Ends the newest main channel's session, if one is up, with a
  // connection close of `reason` (a ClosingReason of the main protocol,
  // named `name` in the line said), as a server that takes the session away
  // (idle, taken over by another sign-in, ended by its owner) while it runs
  // on. Whether one was ended.
  bool end_session(std::int32_t reason, const std::string &name);
  // Whether the newest main channel's stream has ended (or there is none up).
  bool ended();
  // Points of a session's configuration at which the server can be made
  // to stop (as on SIGTERM): right after the main channel is confirmed,
  // before any data channel is announced; right after the announcement,
  // before the client opens any; when the client's first data channel
  // stream arrives (left unserved, so its opening is still under way when
  // the server goes).
  enum class StopPoint { None, Confirmed, Announced, DataChannel };
  // `stop` runs once at `point` of the first session.
  void stop_at(StopPoint point, std::function<void()> stop) {
    stop_point_ = point;
    stop_ = std::move(stop);
  }
  // Takes the stream when the session is to stop at its arrival; serve()
  // then leaves it alone.
  bool stop_on_stream(WukStream *stream);

  zul::testing::SessionServer &server() { return *session_; }

  // Offers `folder` over the file-storage channel (announced with the
  // others): listings, management, uploads, and downloads announced as
  // "file" resources and served by answer_resource.
  void serve_files(std::string folder);
  // The first `count` upload and download requests are taken and left
  // unanswered.
  void hold_file_transfers(unsigned count) { hold_file_transfers_ = count; }
  // Uploads taken and downloads sent at most at this many bytes a second
  // (0: as fast as they go).
  void pace_file_transfers(std::uint64_t bytes_per_second) { file_transfer_pace_ = bytes_per_second; }
  // Answers the speakers' attach `ms` after it came (0: at once), as a
  // desktop whose sound takes that long to open.
  void pace_speakers_answer(unsigned ms) { speakers_answer_ms_ = ms; }
  // Every session's set-up is refused with the connection abort `reason`
  // (its name, `name`, printed), as a server that turns the client away.
  void refuse_sessions(std::int32_t reason, std::string name) {
    session_refusal_ = reason;
    session_refusal_name_ = std::move(name);
  }
  // The opening of the data channel `name` ("display") is refused.
  void refuse_channel(std::string name) { refused_channels_.push_back(std::move(name)); }
  // The first `count` openings of the data channel `name` ("input") are
  // closed unanswered; later ones are served.
  void drop_channel(std::string name, unsigned count) { dropped_channels_[std::move(name)] = count; }
  // Offers the redirection channel (announced with the others) with the
  // printer and battery services available and the time zone always on,
  // and prints what the client reports: its printers, battery readings and
  // time zone.
  void serve_redirection();
  // The time zone's redirection as the server decides it, sent after the
  // announcement: 0 always off, 1 always on (what serve_redirection
  // sends), 2 the client's choice; the time zone the client reports is
  // printed.
  void set_timezone_setting(std::int32_t setting) { timezone_setting_ = setting; }
  // After the announcement, says `count` times at once that the client's
  // time zone could not be set (a time-zone status of no permission), as a
  // server that fails to apply it again and again.
  void fail_timezone(int count) { timezone_failures_ = count; }
  // With the redirection channel: once the client reports its printers,
  // announces one print job ("Demo Print Job", on the default printer it
  // reported) whose document is the PDF `path`, served as a "printer"
  // resource when the client asks for it.
  void serve_print_job(std::string path) { print_job_ = std::move(path); }
  // The job is announced on the printer `name` instead (one the client may
  // not have).
  void print_job_printer(std::string name) { print_job_printer_ = std::move(name); }
  // Announces the built-in web redirection's "webrtc-signaling" channel (in
  // its reserved namespace) and prints the bytes an extension relays on it.
  void serve_webrtc_signaling();
  // Sends `text` on that channel as one message once the client opens it
  // (the remote page's first signaling message).
  void send_webrtc_signaling(std::string text) { webrtc_signaling_send_ = std::move(text); }
  // Offers the URL-redirection channel (announced with the others), sends
  // it a capability check once it opens and prints the client's reply.
  void serve_url_check();
  // With the URL-redirection channel: after the capability check, asks the
  // client to open `target` (a mailto: target as mailto.redirect, ftp://
  // as ftp.redirect, anything else as url.redirect), as a remote
  // application opening a link does, and prints the client's answer.
  void ask_to_open_url(std::string target) { url_targets_.push_back(std::move(target)); }
  // The session's other connections: once the data channels are announced
  // a collaborator list names the client's own connection ("demo", the
  // session's owner, connection 1) and one connection for each name given,
  // in that order (connections 2, 3, ...), as a session shared with others.
  void add_collaborator(std::string name) { collaborators_.push_back(std::move(name)); }
  // After that list, a connection for each of these joins, one list each,
  // and stays: the client tells of each joining.
  void join_collaborator(std::string name) { joining_.push_back(std::move(name)); }
  // Then `count` more connections join at once, one list for each
  // ("guest-1", "guest-2", ...), and leave again, one list for each, as a
  // busy shared session or a hostile server floods the client with joins.
  void churn_collaborators(int count) { collaborator_churn_ = count; }
  // The churn's lists spread evenly over `ms` milliseconds instead of sent
  // at once: a client that takes the newest of its lists every so often
  // then sees guests joining and leaving across several of them, not one
  // list that ends as it began.
  void spread_churn(int ms) { churn_ms_ = ms; }
  // Offers the agent channel ("agentic", announced with the others): every
  // permission granted once it opens, the client's input and telemetry
  // printed.
  void serve_agentic() { agentic_ = true; }
  // Then sends `kind` on it, as a faulty or hostile agent backend might
  // (demo_agentic_kinds lists them); in the order given.
  void send_agentic(std::string kind) { agentic_sends_.push_back(std::move(kind)); }
  // Once the session is up, warns every two seconds that it disconnects the
  // idle client in `seconds` (the warning only: nothing disconnects) until
  // the client resets its idle timer; logs the resets.
  void warn_idle(int seconds) { idle_warning_seconds_ = seconds; }
  // The input channel offers the server pointer mode too (relative moves).
  void offer_server_pointer() { server_pointer_ = true; }
  // The pointer's shape the input channel gives the client once it opens
  // (demo_cursor_kind: none, image, named or hidden; none sends nothing).
  void set_cursor(CursorKind kind) { cursor_kind_ = kind; }
  // The input channel asks for raw key injection (the physical keys, as a
  // server that injects scan codes through its own layout does).
  void inject_raw_keys() { raw_keys_ = true; }
  // The pattern's display says it cannot be resized (its layout
  // capabilities), as a server whose desktop keeps its size does.
  void keep_fixed_size() { fixed_size_ = true; }
  // The audio channel takes the client's camera: it says the webcam is
  // available, answers an attach by streaming the camera at its own size
  // in `codec` ("vp8" or "jpeg") and prints the attach, the first frame and
  // the detach.
  void take_camera(const std::string &codec) { camera_codec_ = codec; }
  // The remote asks for a security key `count` times, one request after
  // the other: the first once the client says it takes them (its
  // capability on the input channel), each next one once the client
  // answered the one before. Requests and answers are printed. With a
  // user verification (`register_uv`: discouraged, preferred or required)
  // each request registers a key instead of signing in.
  void ask_security_key(int count, std::string register_uv = {}) {
    webauthn_requests_ = count;
    webauthn_register_uv_ = std::move(register_uv);
  }
  // What the input channel reports for the secure attention sequence
  // (Ctrl+Alt+Del) and for locking the OS session: an InputStatus value
  // (active by default, as a desktop server has them), or none to leave
  // the service unreported (not available to the client).
  void set_sas_status(std::optional<std::int32_t> status) { sas_status_ = status; }
  void set_lock_session_status(std::optional<std::int32_t> status) { lock_session_status_ = status; }
  // Offers the usb channel (announced with the others) with an allow-list
  // that admits every device; each virtual device the client asks for is
  // accepted, started and read by the redirection engine's client
  // translator as this server's USB stack, which prints the device's
  // descriptor and, for a flash drive, its capacity.
  void serve_usb() { usb_ = true; }
  // Offers the smartcard channel (announced with the others) with the
  // service available; once the client attaches, it runs one remote
  // application's calls through it (establish a context, list the readers,
  // release the context) and prints the readers the client's PC/SC service
  // lists, and the card types the client reports.
  void serve_smartcard() { smartcard_ = true; }
  // Describes two remote windows over the display channel once a second
  // while the pattern streams (seamless mode's window records).
  void serve_seamless() { seamless_ = true; }
  // With seamless windows: at the first key-down of a key that types a
  // character (not Escape, Shift or an arrow), the application opens a
  // third window, "dialog" (144,8 96x48), in front of the two, as a program
  // opens a search field at the first letter typed (prints `seamless: the
  // application opened its window "dialog"`).
  void serve_seamless_dialog() { seamless_dialog_ = true; }
  // Serves a 1280 x 720 head of JPEG frames instead of the LZ4 tiles: colour
  // bars with a box moving across them and a grey ramp, ten frames a second
  // (unless serve_frame_interval says otherwise).
  void serve_jpeg_pattern() { jpeg_pattern_ = true; }
  // The pattern's next frame every `ms` milliseconds instead of every 100
  // (seamless window records stay once a second).
  void serve_frame_interval(unsigned ms) { frame_interval_ms_ = ms; }
  // The lz4 pattern on a head of this size (it keeps it whatever the client asks).
  void serve_head_size(std::uint32_t width, std::uint32_t height) { head_size_ = std::pair(width, height); }
  // The lz4 pattern on up to `n` heads: with more than one, a layout request
  // of at most `n` heads is taken as asked (each head where and as large as
  // asked) and the pattern drawn on each, as a server with several monitors
  // answers a client's full screen on all of its monitors.
  void serve_heads(std::uint32_t n) { max_heads_ = n; }
  // A second of streaming after the first layout, a layout of `count`
  // heads of `width` x `height` side by side, past the one head of at most
  // 3840x2160 the server announced: what a hostile server sends to make the
  // client hold gigabytes.
  void send_oversized_layout(std::uint32_t width, std::uint32_t height, std::uint32_t count) {
    oversized_layout_ = {width, height, count};
  }
  // Lets a session in only with a token `sign_in` issued for it (its
  // sign-in endpoint); any other is refused with "authentication failed".
  // `sign_in` outlives this session.
  void require_sign_in(const zul::testing::AuthServer *sign_in) { sign_in_ = sign_in; }
  // Writes every event the client sends into `recorder` (keys, pointer,
  // touch, pen and gamepad, clipboard, file storage, layout requests,
  // channels opening and closing).
  void record_to(std::unique_ptr<Recorder> recorder);
  // Streams `desktop` (an X display) over the display channel instead of a
  // pattern and injects the input channel's keys and pointer into it; one
  // session at a time: while one is up, another is refused with
  // "connection limit reached". `desktop` outlives this session.
  void serve_desktop(DesktopShare *desktop) { desktop_ = desktop; }
  // What the server holds, for the tests that check it stays flat: channel
  // servers, data channel streams and issued tokens.
  std::size_t held_channels() const { return owners_.size() + channels_.size() + issued_.size(); }
  // Answers a request below "/resource" with the announced file, or 404.
  void answer_resource(WukHttpRequest *request);
  // The remote clipboard holds the text of the file at `path` instead of
  // the greeting, offered again to the client each time the file changes.
  void offer_clipboard_from(const std::string &path);
  // The remote clipboard holds `bytes` under `target` ("zul/image",
  // "zul/html", "zul/rtf") beside its text, as a person copying a picture or
  // a formatted text on the remote.
  void offer_clipboard_format(const std::string &target, std::string bytes) {
    clipboard_formats_[target] = std::move(bytes);
  }
  // Asks the client for `target` too whenever it offers it (the text is
  // always asked for), as a remote program pasting a picture would.
  void ask_clipboard_format(const std::string &target) { clipboard_asked_.push_back(target); }
  // The server's clipboard policy: `to_client` false lists no format the
  // client may read (nothing copied on the remote reaches it), `to_server`
  // false none it may write (nothing copied here is taken).
  void clipboard_policy(bool to_client, bool to_server) {
    clipboard_to_client_ = to_client;
    clipboard_to_server_ = to_server;
  }
  // The policy is the word in the file at `path` (both, to-client,
  // to-server, off; the one above while the file holds none of them), read
  // again as it changes: a change goes to the connected client at once as
  // the server's new lists (SupportedTargets), as an administrator
  // changing the policy mid-session.
  void clipboard_policy_from(const std::string &path);

 private:
  std::unique_ptr<Recorder> recorder_;
  // Whether the channel just opened (its server the newest of its kind)
  // has ended; none for channels without a server half here.
  std::function<bool()> channel_ended(const std::string &name) const;
  bool seamless_ = false;
  bool seamless_dialog_ = false, seamless_dialog_opened_ = false;
  bool jpeg_pattern_ = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> head_size_;
  unsigned frame_interval_ms_ = 100;
  std::uint32_t max_heads_ = 1;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> oversized_layout_;
  DesktopShare *desktop_ = nullptr;
  const zul::testing::AuthServer *sign_in_ = nullptr;
  zul::testing::MainChannelServer *live_main();
  void announce();
  // The announcement to one newly confirmed session; false when the server
  // was made to stop there.
  bool announce_to(zul::testing::MainChannelServer *main);
  // Each announced session's main channel and its generation.
  std::map<const zul::testing::MainChannelServer *, std::uint64_t> main_generations_;
  zul::testing::ChannelReply answer(const zul::testing::ChannelRequest &request) const;

  std::function<void(const std::string &)> say_;
  std::unique_ptr<zul::testing::SessionServer> session_;
  // Each confirmed session is a generation; the channels it opened go with
  // it once its main channel ended, so a server that runs for days
  // keeps only what its live session uses.
  std::uint64_t generation_ = 0;
  std::uint64_t opening_generation_ = 0;  // of the channel being opened
  // Tokens issued in announcements, each with the channel it opens
  // ("namespace::name") and its generation.
  std::map<std::string, std::pair<std::string, std::uint64_t>> issued_;
  // Data channels held open, with their generation.
  std::vector<std::pair<std::uint64_t, WukStream *>> channels_;
  // Every channel server held, with its generation.
  std::map<const void *, std::uint64_t> owners_;
  template <typename T>
  T *hold(std::vector<std::unique_ptr<T>> &servers, std::unique_ptr<T> server) {
    T *raw = server.get();
    owners_[raw] = opening_generation_;
    servers.push_back(std::move(server));
    return raw;
  }
  // Frees, from the main loop, what ended sessions and ended channels held.
  void prune_channels();
  void prune_now();
  GSource *prune_ = nullptr;
  GSource *announce_source_ = nullptr;
  // The display channel's server half and its test pattern.
  struct Display;
  std::vector<std::unique_ptr<Display>> displays_;
  void open_display(WukStream *stream);
  // The audio channel's server half: the tone while the speakers are attached.
  std::vector<std::unique_ptr<zul::testing::AudioChannelServer>> audio_;
  void open_audio(WukStream *stream);
  std::string files_;
  unsigned hold_file_transfers_ = 0;
  std::uint64_t file_transfer_pace_ = 0;
  unsigned speakers_answer_ms_ = 0;
  std::vector<std::string> refused_channels_;
  // Openings still to close unanswered, by channel name.
  std::map<std::string, unsigned> dropped_channels_;
  std::optional<std::int32_t> session_refusal_;
  std::string session_refusal_name_;
  StopPoint stop_point_ = StopPoint::None;
  std::function<void()> stop_;
  // The data channel stream held unserved at StopPoint::DataChannel.
  WukStream *held_stream_ = nullptr;
  std::vector<std::unique_ptr<zul::testing::FilestorageChannelServer>> filestorage_;
  bool redirection_ = false;
  std::optional<std::int32_t> timezone_setting_;
  int timezone_failures_ = 0;
  std::string print_job_;
  std::string print_job_printer_;
  unsigned print_jobs_announced_ = 0;
  std::vector<std::unique_ptr<zul::testing::RedirectionChannelServer>> redirection_servers_;
  bool webrtc_signaling_ = false;
  std::string webrtc_signaling_send_;
  std::vector<std::unique_ptr<zul::testing::CustomChannelServer>> signaling_;
  bool usb_ = false;
  struct Usb;
  std::vector<std::unique_ptr<Usb>> usb_servers_;
  void open_usb(WukStream *stream);
  bool smartcard_ = false;
  std::vector<std::unique_ptr<zul::testing::SmartcardChannelServer>> smartcard_servers_;
  void open_smartcard(WukStream *stream);
  bool url_check_ = false;
  std::vector<std::string> url_targets_;
  int idle_warning_seconds_ = 0;
  bool server_pointer_ = false;
  bool raw_keys_ = false;
  CursorKind cursor_kind_ = CursorKind::None;
  void send_demo_cursor(zul::testing::InputChannelServer &input, bool with_image);
  bool fixed_size_ = false;
  std::string camera_codec_;
  int webauthn_requests_ = 0;
  std::string webauthn_register_uv_;
  int webauthn_sent_ = 0;
  bool webauthn_answered_ = false;
  void send_webauthn_request(zul::testing::InputChannelServer &input);
  std::optional<std::int32_t> sas_status_ = ZUL__INPUT__INPUT_STATUS__Active;
  std::optional<std::int32_t> lock_session_status_ = ZUL__INPUT__INPUT_STATUS__Active;
  std::vector<std::string> collaborators_;
  std::vector<std::string> joining_;
  int collaborator_churn_ = 0;
  int churn_ms_ = 0;
  // A spread churn under way: the connection it goes to, the list as it
  // stands, the connections listed before it, the lists sent of its 2N,
  // when it began, and its timer.
  struct Churn {
    zul::testing::MainChannelServer *main = nullptr;
    std::vector<zul::testing::Collaborator> list;
    std::size_t base = 0;
    int sent = 0;
    std::int64_t began_ms = 0;
    GSource *timer = nullptr;
  };
  Churn churn_;
  // The churn's lists due by now; true while more are to come.
  bool churn_step();
  void churn_done(zul::testing::MainChannelServer *main);
  // The ping sent behind the collaborator lists: its pong tells that the
  // client read every list before it.
  std::optional<std::int64_t> lists_ping_;
  void send_collaborators(zul::testing::MainChannelServer *main);
  bool agentic_ = false;
  std::vector<std::string> agentic_sends_;
  std::vector<std::unique_ptr<zul::testing::AgenticChannelServer>> agentic_servers_;
  void open_agentic(WukStream *stream);
  int idle_pings_ = 0;
  bool idle_reset_ = false;
  void send_idle_warning(zul::testing::MainChannelServer *main);
  std::vector<std::unique_ptr<zul::testing::UrlRedirChannelServer>> url_servers_;
  // The clipboard channel's server half: offers a text, prints the text
  // the client announces and sends.
  std::vector<std::unique_ptr<zul::testing::ClipboardChannelServer>> clipboards_;
  void open_clipboard(WukStream *stream);
  std::unique_ptr<ClipboardFeed> clipboard_feed_;
  std::unique_ptr<ClipboardFeed> clipboard_policy_feed_;
  void apply_clipboard_policy(const std::string &word);
  std::map<std::string, std::string> clipboard_formats_;
  std::vector<std::string> clipboard_asked_;
  bool clipboard_to_client_ = true;
  bool clipboard_to_server_ = true;
  std::map<std::string, std::string> clipboard_contents(const std::string &text) const;
  // The input channel's server half: the keyboard service active, each key
  // the client sends printed.
  std::vector<std::unique_ptr<zul::testing::InputChannelServer>> inputs_;
  void open_input(WukStream *stream);
  // The shared desktop's display and input channels (desktop_session.cc);
  // those of a session that ended are freed from the main loop.
  std::vector<std::unique_ptr<zul::testing::DisplayChannelServer>> desktop_displays_;
  std::vector<std::unique_ptr<zul::testing::InputChannelServer>> desktop_inputs_;
  void open_desktop_display(WukStream *stream);
  void open_desktop_input(WukStream *stream);
  // The desktop's CLIPBOARD both ways, as text.
  void open_desktop_clipboard(WukStream *stream);
  bool desktop_clipboard_watched_ = false;
  std::optional<std::string> desktop_clipboard_;
  // Announced resources: the identifier (the remote path) to the local file.
  std::map<std::string, std::string> resources_;
};

}  // namespace zul::demo
