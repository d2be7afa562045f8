/*
 * Checks how stored settings, command line, connection file and built-in defaults combine into the
 * values a client receives, and where each setting is kept. Most tests write to a settings file in
 * a temporary folder, build a Preferences over it and a memory secret store, then read its getters
 * or apply it to a recording client. Others open the settings file twice to check what really
 * reached the disk. The last two run the real secret store against a bus that is absent and one
 * that stays silent, which requires the bus address to be set in the environment before the store
 * is used.
 */
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/constants.hpp"
#include "model/preferences.hpp"
#include "platform/secret_store.hpp"
#include "support/log_capture.hpp"
#include "support/peer_skip.hpp"
#include "support/temp_dir.h"

namespace zul::viewer {
namespace {

// Records every setter call as "name value", in order.
class RecordingClient final : public ClientSettings {
 public:
  // Whole-list comparisons against this also pin the order of the setter calls, not just their
  // values.
  std::vector<std::string> calls;
  std::vector<CustomChannel> channels;
  std::vector<std::string> sent;
  // Bools arrive here as 0 or 1, and 64 bits hold the full range of both the signed and unsigned
  // 32-bit arguments.
  void rec(const char *name, std::int64_t v) { calls.push_back(fmt::format("{} {}", name, v)); }
  void set_audio_buffer_time(std::uint32_t v) override { rec("audioBufferTime", v); }
  void set_audio_buffer_time_avsync(std::uint32_t v) override { rec("audioBufferTimeAvsync", v); }
  void set_audio_frame_length(std::uint32_t v) override { rec("audioFrameLength", v); }
  void set_audio_playback_channels(std::uint32_t v) override { rec("audioPlaybackChannels", v); }
  void set_connection_block_retry_attempts(std::uint32_t v) override { rec("connectionBlockRetryAttempts", v); }
  void set_connection_failure_retry_attempts(std::uint32_t v) override { rec("connectionFailureRetryAttempts", v); }
  void set_network_warning_timeout_ms(std::uint32_t v) override { rec("networkWarningTimeoutMs", v); }
  // The count is recorded before the move empties the argument. The list is kept so that tests can
  // call the message handlers themselves.
  void set_custom_channels(std::vector<CustomChannel> c) override {
    rec("customChannels", static_cast<std::int64_t>(c.size()));
    channels = std::move(c);
  }
  void set_debug_layer_fadeout(std::uint32_t v) override { rec("debugLayerFadeout", v); }
  void set_enable_datagrams_audio(bool v) override { rec("enableDatagramsAudio", v); }
  void set_enable_datagrams_display(bool v) override { rec("enableDatagramsDisplay", v); }
  void set_enabled_codecs(const std::string &v) override { calls.push_back("enabledCodecs " + v); }
  void set_enable_hardware_decoder(bool v) override { rec("enableHardwareDecoder", v); }
  void set_enable_high_color_accuracy(bool v) override { rec("enableHighColorAccuracy", v); }
  void set_enable_high_pixel_density(bool v) override { rec("enableHighPixelDensity", v); }
  void set_enable_pixel_format_selection(bool v) override { rec("enablePixelFormatSelection", v); }
  void set_enable_printer_redirection(bool v) override { rec("enablePrinterRedirection", v); }
  void set_enable_qu(bool v) override { rec("enableQu", v); }
  void set_enable_quic_probe(bool v) override { rec("enableQuicProbe", v); }
  void set_enable_timezone_redirection(bool v) override { rec("enableTimezoneRedirection", v); }
  void set_extensions_load_policy(std::uint32_t v) override { rec("extensionsLoadPolicy", v); }
  void set_clipboard_sync_mode(std::uint32_t v) override { rec("clipboardSyncMode", v); }
  void set_lossless_colorspace(std::uint32_t v) override { rec("losslessColorspace", v); }
  void set_seamless_windows(bool v) override { rec("seamlessWindows", v); }
  void set_smooth_playback(bool v) override { rec("smoothPlayback", v); }
  void set_smooth_playback_buffer_ms(std::int32_t v) override { rec("smoothPlaybackBufferMs", v); }
  void set_sharp_quality_max(std::uint32_t v) override { rec("sharpQualityMax", v); }
  void set_sharp_quality_min(std::uint32_t v) override { rec("sharpQualityMin", v); }
  void set_smooth_quality_max(std::uint32_t v) override { rec("smoothQualityMax", v); }
  void set_smooth_quality_min(std::uint32_t v) override { rec("smoothQualityMin", v); }
  void set_webcam_target_bitrate(std::uint32_t v) override { rec("webcamTargetBitrate", v); }
  // A channel without a namespace shows up as an empty first part, as in "|plain|yo".
  bool send_custom_channel_message(const std::string &ns, const std::string &name, const wuk::Bytes &m) override {
    sent.push_back(ns + "|" + name + "|" + std::string(reinterpret_cast<const char *>(m.data()), m.size()));
    return true;
  }
  // Gives the value of the first matching call. The space added to the name keeps
  // "audioBufferTime" from matching "audioBufferTimeAvsync".
  std::string find(std::string_view name) const {
    for (const auto &c : calls) {
      if (c.rfind(std::string(name) + " ", 0) == 0) return c.substr(name.size() + 1);
    }
    return "(not called)";
  }
};

// Gives each test its own folder, settings and secrets. The folder is declared first because the
// settings path is built from it, and it is therefore destroyed after them.
class PreferencesTest : public ::testing::Test {
 protected:
  // Instances made one after another in a test share the same settings and secrets, so a later one
  // sees what an earlier one stored.
  std::unique_ptr<Preferences> make(CommandLineOptions cli = {}) {
    return std::make_unique<Preferences>(std::move(cli), defaults_, secrets_);
  }
  // The Preferences object is gone when this returns, while the client lives on in last_. Anything
  // the client was handed, such as channel handlers, has to work without the Preferences.
  std::vector<std::string> apply(CommandLineOptions cli = {}, const ConnectionConfig *config = nullptr) {
    auto prefs = make(std::move(cli));
    auto client = std::make_shared<RecordingClient>();
    prefs->apply_to_client(client, config);
    last_ = client;
    return client->calls;
  }
  zul::test::TempDir dir_;
  UserDefaults defaults_{dir_ / "config/defaults.ini"};
  MemorySecretStore secrets_;
  std::shared_ptr<RecordingClient> last_;
};

TEST_F(PreferencesTest, EmptyDefaults) {
  auto p = make();
  EXPECT_EQ(p->proxy_type(), Proxy::System);
  EXPECT_EQ(p->proxy_hostname(), "127.0.0.1");
  EXPECT_EQ(p->proxy_port(), 1080);
  EXPECT_EQ(p->transport(), Transport::Auto);
  EXPECT_EQ(p->web_port(), 8443);
  EXPECT_EQ(p->quic_port(), 8443);
  EXPECT_EQ(p->log_level(), LogLevel::Info);
  EXPECT_EQ(p->grab_keyboard_mode(), GrabKeyboardMode::OnFullscreen);
  EXPECT_FALSE(p->metrics_in_toolbar());
  EXPECT_EQ(p->log_rotation_count(), 10);
  EXPECT_EQ(p->proxy_password(), "");
  EXPECT_TRUE(p->filestorage());
  EXPECT_EQ(p->metrics_json_report_interval(), 60u);
  EXPECT_EQ(p->log_directory(), default_log_directory());
  EXPECT_EQ(p->download_folder(), std::nullopt);
}

// A stored value that cannot be used gives the same result as no value: wrong letter case, an
// empty path, or a negative count, where -1 becomes the default 10 instead of wrapping to a huge
// unsigned number.
TEST_F(PreferencesTest, StoredTextsCompareExactly) {
  defaults_.set("proxyType", std::string("HTTP"));
  defaults_.set("connectionTransport", std::string("QUIC"));
  defaults_.set("logDirectory", std::string(""));
  defaults_.set("connectionFilestorageDownloadPath", std::string(""));
  defaults_.set("metricsEmfMaxReports", std::int64_t{-1});
  auto p = make();
  EXPECT_EQ(p->proxy_type(), Proxy::System);
  EXPECT_EQ(p->transport(), Transport::Auto);
  EXPECT_EQ(p->log_directory(), default_log_directory());
  EXPECT_EQ(p->download_folder(), std::nullopt);
  EXPECT_EQ(p->metrics_emf_max_reports(), 10u);
}

TEST_F(PreferencesTest, AssignmentsPersistAndNotifyOnChange) {
  std::vector<std::string> seen;
  {
    auto p = make();
    p->observe([&](std::string_view name) { seen.emplace_back(name); });
    p->set_proxy_type(Proxy::Http);
    // Choosing a type also sets its usual port, here moving it from 1080 to 8080.
    EXPECT_EQ(p->proxy_port(), 8080);
    p->set_proxy_port(1);
    p->set_proxy_type(Proxy::Http);  // re-selecting resets the port
    EXPECT_EQ(p->proxy_port(), 8080);
    p->set_proxy_type(Proxy::None);
    // None brings no port of its own, so the previous one stays.
    EXPECT_EQ(p->proxy_port(), 8080);
    p->set_transport(Transport::Quic);
    p->set_transport(Transport::Quic);
    p->set_metrics_in_toolbar(true);
  }
  // Choosing http reports type and port, and setting port 1 reports the port. Choosing http again
  // reports only the port, going from 1 back to 8080, since the type did not change. None reports
  // only the type, and the repeated transport is silent. The names are those of the properties,
  // not the stored keys, which read "connectionTransport" and the like.
  EXPECT_EQ(seen, (std::vector<std::string>{"proxyType", "proxyPort", "proxyPort", "proxyPort", "proxyType",
                                            "transport", "metricsInToolbar"}));
  struct stat st {};
  ASSERT_EQ(::stat(defaults_.path().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second instance on the same path shows what was written to disk rather than what the first
  // one holds in memory.
  UserDefaults reread(defaults_.path());
  EXPECT_EQ(reread.string("proxyType"), "none");
  EXPECT_EQ(reread.string("connectionTransport"), "quic");
  EXPECT_EQ(reread.integer("proxyPort"), 8080);
  EXPECT_TRUE(reread.boolean("connectionMetricsInToolbar"));
}

// Two viewers of one user (standalone, or without a session bus) write
// the one file whole.
TEST_F(PreferencesTest, TwoViewersKeepEachOthersSettings) {
  // Opened before anything is stored, so its own picture of the file is out of date from the next
  // line on. Each write has to take in what the file holds by then, or it would drop the other
  // viewer's keys.
  UserDefaults other(defaults_.path());
  defaults_.set("proxyPort", std::int64_t{3128});
  other.set("connectionTransport", std::string("quic"));
  defaults_.set("proxyType", std::string("http"));
  // The key was never set, but the removal still must not undo the proxyType just written by the
  // other instance.
  other.remove("connectionMetricsInToolbar");
  UserDefaults reread(defaults_.path());
  EXPECT_EQ(reread.integer("proxyPort"), 3128);
  EXPECT_EQ(reread.string("connectionTransport"), "quic");
  EXPECT_EQ(reread.string("proxyType"), "http");
  // Damaged since: ours is written over it, nothing of ours dropped.
  { std::ofstream(defaults_.path()) << "[[ not a key file"; }
  // proxyPort was set through the other instance, yet it is expected back after this write. This
  // instance must therefore have taken it over when it merged the file earlier.
  other.set("logLevel", std::string("debug"));
  UserDefaults after(defaults_.path());
  EXPECT_EQ(after.string("connectionTransport"), "quic");
  EXPECT_EQ(after.integer("proxyPort"), 3128);
  EXPECT_EQ(after.string("logLevel"), "debug");
}

// What a person is told about settings that cannot be kept: a file that
// could not be read at the start is kept beside the new one, byte for byte,
// and said once; writes that fail (here under a plain file, which no user,
// root included, can make a folder in) are said once per run of failures.
TEST_F(PreferencesTest, SettingsThatCannotBeKeptAreSaidOnce) {
  std::vector<std::string> told;
  auto listen = [&told](UserDefaults &d) {
    d.set_trouble_listener([&told](const std::string &title, const std::string &) { told.push_back(title); });
  };
  const std::string folder = dir_ / "hand";
  std::filesystem::create_directories(folder);
  // The last line has no equals sign, which makes the file as a whole unreadable, including the
  // well-formed port above it.
  const std::string hand = "[defaults]\nproxyPort=i:3128\nproxyHostname s:typed-by-hand\n";
  { std::ofstream(folder + "/defaults.ini") << hand; }
  UserDefaults unreadable(folder + "/defaults.ini");
  listen(unreadable);
  unreadable.set("connectionWebPort", std::int64_t{443});
  // A second write finds a readable file again, so it neither makes another copy nor repeats the
  // message.
  unreadable.set("proxyPort", std::int64_t{8080});
  EXPECT_EQ(told, std::vector<std::string>{"Settings File Replaced"});
  std::vector<std::string> copies;
  // The copy's name ends in a part that varies, so it is found by its prefix.
  for (const auto &e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind("defaults.ini.unreadable-", 0) == 0) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(zul::test::read_file(copies[0]), hand);
  EXPECT_EQ(UserDefaults(folder + "/defaults.ini").integer("connectionWebPort"), 443);

  told.clear();
  { std::ofstream(dir_ / "plain") << "x"; }
  UserDefaults failing(dir_ / "plain/defaults.ini");
  listen(failing);
  failing.set("proxyPort", std::int64_t{3128});
  failing.set("proxyType", std::string("http"));
  failing.remove("proxyPort");
  // Two sets and a removal fail in a row and count as one run, hence a single message.
  EXPECT_EQ(told, std::vector<std::string>{"Settings Not Saved"});
  EXPECT_EQ(failing.string("proxyType"), "http");  // held for this run
}

TEST_F(PreferencesTest, ProxyPasswordLivesInTheSecretStore) {
  // An older place for the password: it is found in the settings file, moved to the secret store
  // and then erased from the file.
  defaults_.set("proxyPassword", std::string("old secret"));
  {
    auto p = make();
    EXPECT_EQ(p->proxy_password(), "old secret");
    EXPECT_FALSE(defaults_.contains("proxyPassword"));
    EXPECT_EQ(secrets_.get("proxyPassword").value(), "old secret");
    p->set_proxy_password("new");
    EXPECT_EQ(secrets_.get("proxyPassword").value(), "new");
  }
  // Searches the raw text of the file, so a leftover under any key would be found.
  std::ifstream in(defaults_.path());
  std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(file.find("secret"), std::string::npos);
  EXPECT_EQ(make()->proxy_password(), "new");
  // An empty password removes the entry, so the store answers with no value rather than an empty
  // string.
  make()->set_proxy_password("");
  EXPECT_EQ(secrets_.get("proxyPassword").value(), std::nullopt);
}

TEST_F(PreferencesTest, LegacyPasswordStaysWhenTheStoreRefuses) {
  defaults_.set("proxyPassword", std::string("pw"));
  // The store takes nothing from here on. Erasing the password from the settings would then
  // destroy its only lasting copy, so it has to stay there.
  secrets_.refuse = true;
  auto p = make();
  EXPECT_EQ(p->proxy_password(), "pw");
  EXPECT_TRUE(defaults_.contains("proxyPassword"));
}

// A proxy password the keyring will not take holds for the run and is said
// once; clearing it, or a keyring that takes it, says nothing.
TEST_F(PreferencesTest, ProxyPasswordTheKeyringRefusesIsSaidOnce) {
  std::vector<std::string> told;
  defaults_.set_trouble_listener([&told](const std::string &title, const std::string &) { told.push_back(title); });
  auto p = make();
  p->set_proxy_password("first");
  EXPECT_TRUE(told.empty());
  secrets_.refuse = true;
  // Nothing is lost when there is no password to keep, so a refusal at this point stays silent.
  p->set_proxy_password("");
  EXPECT_TRUE(told.empty());
  p->set_proxy_password("second");
  p->set_proxy_password("third");
  EXPECT_EQ(told, std::vector<std::string>{"Proxy Password Not Kept"});
  EXPECT_EQ(p->proxy_password(), "third");
  // A refused password must not end up in the plain settings file instead.
  EXPECT_FALSE(defaults_.contains("proxyPassword"));
}

TEST_F(PreferencesTest, DefaultsProxy) {
  auto p = make();
  // Ports are clamped, not wrapped: 70000 becomes 65535, where cutting it to 16 bits would give
  // 4464, and the -1 further down becomes 0.
  p->set_proxy_port(70000);
  p->set_proxy_username("u");
  p->set_proxy_password("w");
  auto proxy = p->defaults_proxy();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->type, 1u);
  EXPECT_EQ(proxy->host, "127.0.0.1");
  EXPECT_EQ(proxy->port, 65535);
  // The name and password are stored, but are handed out only once a password is required.
  EXPECT_FALSE(proxy->username || proxy->password);
  p->set_proxy_port(-1);
  p->set_proxy_require_password(true);
  proxy = p->defaults_proxy();
  EXPECT_EQ(proxy->port, 0);
  EXPECT_EQ(proxy->username, "u");
  EXPECT_EQ(proxy->password, "w");
  p->set_proxy_type(Proxy::None);
  EXPECT_EQ(p->defaults_proxy(), nullptr);
}

// The order is command line, then connection, then stored setting, then built-in default. What
// counts as given differs by option, which the first two values below show.
TEST_F(PreferencesTest, Resolvers) {
  CommandLineOptions cli;
  // A blank alias counts as not given, so the connection's alias is used, trimmed.
  cli.alias = "   ";
  // An empty version list does count as given, and wins over the connection's "x".
  cli.fwx_alpn_versions = "";
  auto p = make(cli);
  EXPECT_EQ(p->resolved_alias(std::string("  name \t")), "name");
  EXPECT_EQ(p->resolved_alias(std::string("  ")), std::nullopt);
  EXPECT_EQ(p->resolved_alpn_versions(std::string("x")), "");
  EXPECT_EQ(make()->resolved_alpn_versions(std::string("x")), "x");
  EXPECT_EQ(make()->resolved_alpn_versions(std::nullopt), "Fwx10,Zul20Basic");
  EXPECT_EQ(make()->resolved_certificate_policy(std::nullopt), CertificatePolicy::AskUser);
  EXPECT_EQ(make()->resolved_certificate_policy(CertificatePolicy::Strict), CertificatePolicy::Strict);
  EXPECT_EQ(make()->resolved_fullscreen_mode(FullscreenMode::AllMonitors), FullscreenMode::AllMonitors);
  EXPECT_EQ(make()->resolved_os_lock_shortcut(std::nullopt), std::nullopt);
  defaults_.set("keyboardOsLockShortcut", std::string(" F9 "));
  // The connection's shortcut is blank, so the stored one is used, without the spaces around it.
  EXPECT_EQ(make()->resolved_os_lock_shortcut(std::string(" ")), "F9");
  EXPECT_EQ(make()->resolved_os_lock_shortcut(std::string("Shift+F9")), "Shift+F9");

  // Every value set here also has a rival from the connection below, and must win against it.
  CommandLineOptions wins;
  wins.fullscreen_mode = FullscreenMode::Fullscreen;
  wins.certificate_policy = CertificatePolicy::Strict;
  wins.transport = Transport::Websocket;
  wins.web_port = 1;
  wins.quic_port = 2;
  wins.os_lock_shortcut = "F1";
  auto w = make(wins);
  EXPECT_EQ(w->resolved_fullscreen_mode(FullscreenMode::AllMonitors), FullscreenMode::Fullscreen);
  EXPECT_EQ(w->resolved_certificate_policy(CertificatePolicy::AskUser), CertificatePolicy::Strict);
  EXPECT_EQ(w->resolved_transport(Transport::Quic), Transport::Websocket);
  EXPECT_EQ(w->resolved_web_port(5), 1);
  EXPECT_EQ(w->resolved_quic_port(5), 2);
  EXPECT_EQ(w->resolved_os_lock_shortcut(std::string("F2")), "F1");
  EXPECT_EQ(make()->resolved_transport(Transport::Quic), Transport::Quic);
  EXPECT_EQ(make()->resolved_web_port(5), 5);
  EXPECT_EQ(make()->resolved_web_port(std::nullopt), 8443);
}

TEST_F(PreferencesTest, ResolvedProxy) {
  auto connection = std::make_shared<ProxyConfig>();
  connection->type = 3;
  CommandLineOptions cli;
  cli.proxy = "socks5://p:1";
  auto parsed = std::make_shared<ProxyConfig>();
  parsed->type = 2;
  // The parser is passed in, so the test decides which text is valid, and comparing pointers shows
  // which source was chosen.
  Preferences with_parser(cli, defaults_, secrets_, [&](const std::string &t) {
    return t == "socks5://p:1" ? parsed : nullptr;
  });
  EXPECT_EQ(with_parser.resolved_proxy(connection), parsed);
  // Text the parser rejects is passed over instead of disabling the proxy, so the connection's
  // proxy is next in line.
  cli.proxy = "garbage";
  with_parser.set_cli(cli);
  EXPECT_EQ(with_parser.resolved_proxy(connection), connection);
  // With neither source left, the stored settings decide: the default type, System, has number 1.
  EXPECT_EQ(with_parser.resolved_proxy(nullptr)->type, 1u);
}

TEST_F(PreferencesTest, ApplyWithNothingSet) {
  // Settings that have no default are not sent at all: customChannels, enabledCodecs and
  // webcamTargetBitrate are absent here. For both quality ranges the maximum goes out before the
  // minimum.
  const std::vector<std::string> want = {
      "audioBufferTime 40", "audioBufferTimeAvsync 30", "audioFrameLength 0", "audioPlaybackChannels 0",
      "connectionBlockRetryAttempts 0", "connectionFailureRetryAttempts 10", "networkWarningTimeoutMs 5000",
      "debugLayerFadeout 0",
      "enableDatagramsAudio 1", "enableDatagramsDisplay 0", "enableHardwareDecoder 1",
      "enableHighColorAccuracy 0", "enableHighPixelDensity 0", "enablePixelFormatSelection 1",
      "enablePrinterRedirection 1", "enableQu 1", "enableQuicProbe 1", "enableTimezoneRedirection 0", "extensionsLoadPolicy 0",
      "clipboardSyncMode 0", "losslessColorspace 0", "seamlessWindows 0", "smoothPlayback 0",
      "smoothPlaybackBufferMs 0", "sharpQualityMax 90", "sharpQualityMin 70", "smoothQualityMax 90",
      "smoothQualityMin 20"};
  EXPECT_EQ(apply(), want);
}

TEST_F(PreferencesTest, ApplyEverySetterInOrder) {
  CommandLineOptions cli;
  // Zero on the command line is a real value and must be sent, so the code has to test whether the
  // option is present, not whether it is nonzero.
  cli.audio_buffer_time = 0;
  cli.audio_buffer_time_avsync = 1;
  cli.audio_frame_length = 2;
  // More channels than the limit are capped, so 12 is sent as 8.
  cli.audio_playback_channels = 12;
  cli.connection_block_retry_attempts = 3;
  cli.connection_failure_retry_attempts = 4;
  cli.custom_channels = "a::b";
  cli.debug_layer_fadeout = 0;
  cli.enable_datagrams_audio = false;
  cli.enable_datagrams_display = true;
  cli.enable_hardware_decoder = false;
  cli.enable_high_color_accuracy = true;
  cli.enable_high_pixel_density = true;
  cli.enable_qu = false;
  cli.enable_quic_probe = false;
  cli.enable_timezone_redirection = true;
  cli.extensions_load_policy = ExtensionsLoadPolicy::All;
  cli.clipboard_sync_mode = ClipboardSyncMode::OnConnection;
  cli.seamless_windows = true;
  cli.smooth_playback = true;
  cli.smooth_playback_buffer = 250;
  cli.webcam_target_bitrate = 900;
  defaults_.set("displayCodecs", std::string("h264,av1"));
  defaults_.set("displayLosslessColorspace", std::string("yuv_rec709"));
  // Stored as minimum and maximum, so 95 is sent first and then 80. The unreadable range on the
  // next line gives the default 90 and 20.
  defaults_.set("qualitySharpRange", std::string("(80, 95)"));
  defaults_.set("qualitySmoothRange", std::string("bad"));
  const std::vector<std::string> want = {
      "audioBufferTime 0", "audioBufferTimeAvsync 1", "audioFrameLength 2", "audioPlaybackChannels 8",
      "connectionBlockRetryAttempts 3", "connectionFailureRetryAttempts 4", "networkWarningTimeoutMs 5000",
      "customChannels 1",
      "debugLayerFadeout 0", "enableDatagramsAudio 0", "enableDatagramsDisplay 1", "enabledCodecs h264,av1",
      "enableHardwareDecoder 0", "enableHighColorAccuracy 1", "enableHighPixelDensity 1",
      "enablePixelFormatSelection 1", "enablePrinterRedirection 1", "enableQu 0", "enableQuicProbe 0",
      "enableTimezoneRedirection 1", "extensionsLoadPolicy 1", "clipboardSyncMode 1", "losslessColorspace 2", "seamlessWindows 1",
      "smoothPlayback 1", "smoothPlaybackBufferMs 250", "sharpQualityMax 95", "sharpQualityMin 80",
      "smoothQualityMax 90", "smoothQualityMin 20", "webcamTargetBitrate 900"};
  EXPECT_EQ(apply(cli), want);
}

TEST_F(PreferencesTest, ApplyPrecedence) {
  ConnectionConfig config;
  config.host = "h";
  config.enable_debug_layer = true;
  config.enable_qu = false;
  config.redirect_timezone = true;
  config.custom_channels = "conn";
  config.extensions_load_policy = ExtensionsLoadPolicy::All;
  // A stored zero leaves the buffer time uncalled, unlike a zero on the command line, which is
  // sent.
  defaults_.set("audioBufferTime", std::int64_t{0});
  defaults_.set("connectionCustomChannels", std::string("stored"));
  defaults_.set("extensionsLoadPolicy", std::string("ALL"));
  apply({}, &config);
  EXPECT_EQ(last_->find("audioBufferTime"), "(not called)");
  // The connection can only switch the debug layer on, which becomes a fadeout of 3. A number on
  // the command line replaces it, even 0.
  EXPECT_EQ(last_->find("debugLayerFadeout"), "3");
  EXPECT_EQ(last_->find("enableQu"), "0");
  EXPECT_EQ(last_->find("enableTimezoneRedirection"), "1");
  EXPECT_EQ(last_->find("extensionsLoadPolicy"), "1");
  ASSERT_EQ(last_->channels.size(), 1u);
  EXPECT_EQ(last_->channels[0].name, "conn");
  CommandLineOptions cli;
  cli.custom_channels = "cli";
  cli.enable_qu = true;
  cli.debug_layer_fadeout = 0;
  apply(cli, &config);
  // Custom channels go against the usual order: the connection's list beats the command line,
  // while enableQu in the same call follows the command line.
  EXPECT_EQ(last_->channels[0].name, "conn");
  EXPECT_EQ(last_->find("enableQu"), "1");
  EXPECT_EQ(last_->find("debugLayerFadeout"), "0");
  apply(cli);
  EXPECT_EQ(last_->channels[0].name, "cli");
  EXPECT_EQ(last_->find("extensionsLoadPolicy"), "0");  // "ALL" is not "all"
  apply();
  EXPECT_EQ(last_->channels[0].name, "stored");
  defaults_.set("displayLosslessColorspace", std::string("YUV_REC709"));
  defaults_.set("audioPlaybackChannels", std::int64_t{-1});
  // Too large for the setter's 32-bit argument. Cutting it down would give 0, so the setter must
  // be left alone instead.
  defaults_.set("displaySmoothPlaybackBuffer", std::int64_t{1} << 40);
  apply();
  EXPECT_EQ(last_->find("losslessColorspace"), "0");
  EXPECT_EQ(last_->find("audioPlaybackChannels"), "(not called)");
  EXPECT_EQ(last_->find("smoothPlaybackBufferMs"), "(not called)");
}

TEST_F(PreferencesTest, CustomChannelsEchoThroughAWeakClient) {
  CommandLineOptions cli;
  // Holds separators and spaces but no names, so there is no channel to set and the setter is not
  // called.
  cli.custom_channels = ", ,,";
  apply(cli);
  EXPECT_EQ(last_->find("customChannels"), "(not called)");
  // Entries are trimmed and split at the first "::" only, giving namespace "ns" and name "a::b".
  // An entry without it has no namespace, and the trailing comma adds nothing.
  cli.custom_channels = " ns::a::b , plain ,";
  apply(cli);
  ASSERT_EQ(last_->channels.size(), 2u);
  EXPECT_EQ(last_->channels[0].name_space, "ns");
  EXPECT_EQ(last_->channels[0].name, "a::b");
  EXPECT_EQ(last_->channels[1].name_space, std::nullopt);
  // Each handler sends the message back through the client on the channel it came from.
  last_->channels[0].message_handler(wuk::Bytes::copy_from("hi"));
  last_->channels[1].message_handler(wuk::Bytes::copy_from("yo"));
  EXPECT_EQ(last_->sent, (std::vector<std::string>{"ns|a::b|hi", "|plain|yo"}));
  // Copied because the original is destroyed along with the client. The handler may hold the
  // client only weakly: the client owns its channels, so a strong reference would form a cycle and
  // keep both alive.
  auto handler = last_->channels[0].message_handler;
  last_.reset();
  handler(wuk::Bytes::copy_from("gone"));  // the client is gone: nothing happens
}

TEST_F(PreferencesTest, ExtensionWarningOncePerCall) {
  zul::testing::LogCapture capture;
  auto warnings = [&] {
    std::vector<std::string> out;
    // Taking the records empties the capture, so each call sees only the warnings logged since the
    // one before.
    for (const auto &r : capture.take())
      if (r.target == "ZUL:viewer" && r.level == zul::log::Level::Warn) out.push_back(r.message);
    return out;
  };
  defaults_.set("extensionsLoadPolicy", std::string("ALL"));
  apply();
  // In capitals the stored text is not a valid policy, so signatures are still checked and there
  // is nothing to warn about.
  EXPECT_TRUE(warnings().empty());
  defaults_.set("extensionsLoadPolicy", std::string("all"));
  apply();
  EXPECT_EQ(warnings(), std::vector<std::string>{"Extension signature validation is disabled (policy: all)"});
  CommandLineOptions cli;
  cli.extensions_load_policy = ExtensionsLoadPolicy::All;
  apply(cli);
  // The stored setting and the command line both ask for it now, but one application gives one
  // warning.
  EXPECT_EQ(warnings().size(), 1u);
}

TEST(ViewerSecretStore, RefusedWithoutASecretService) {
  // No secret service on this bus address: every operation fails, nothing
  // is kept anywhere else.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zul-no-bus", 1);
  auto store = make_libsecret_store(bundle_id());
  // A failure has to come back as an error, since reading an entry that does not exist is a
  // success with no value.
  EXPECT_TRUE(store->set("proxyPassword", "pw").is_err());
  EXPECT_TRUE(store->get("proxyPassword").is_err());
  EXPECT_TRUE(store->remove("proxyPassword").is_err());
}

// A keyring that takes the call and never answers, as a locked collection
// waiting on its unlock prompt does: a private bus where the secret service's
// name is owned by a connection that swallows every call to it.
TEST(ViewerSecretStore, AKeyringThatNeverAnswersIsGivenUpAfterTheDeadline) {
  // Without forking, the process started here is the daemon itself, so its id can be used to stop
  // it at the end. The address goes to standard output, which is the pipe read below.
  gchar *argv[] = {const_cast<gchar *>("dbus-daemon"), const_cast<gchar *>("--session"),
                   const_cast<gchar *>("--nofork"), const_cast<gchar *>("--print-address=1"), nullptr};
  GPid daemon = 0;
  gint out = -1;
  GError *error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &daemon, nullptr,
                                &out, nullptr, &error)) {
    // Copied before the error that owns the text is freed.
    std::string why = error->message;
    g_error_free(error);
    ZUL_SKIP_WITHOUT_PEER("dbus-daemon: " + why);
  }
  std::string address;
  // Reading stops at the line end because the daemon keeps its output open while it runs, and
  // waiting for the end of the file could block forever.
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') address += c;
  ::close(out);
  ASSERT_FALSE(address.empty()) << "dbus-daemon printed no address";

  // A connection separate from the shared one the store uses, so the calls really cross the bus.
  // The message bus flag makes it register with the daemon, which has to happen before it can ask
  // for a name.
  GDBusConnection *keyring = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(keyring, nullptr) << error->message;
  // Every call addressed to this connection is dropped unanswered.
  g_dbus_connection_add_filter(
      keyring,
      [](GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer) -> GDBusMessage * {
        // Only incoming calls are swallowed. The reply to the name request below must still get
        // through. Without the filter GDBus would itself answer unknown calls with an error, and
        // the store would fail at once instead of waiting.
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          // The filter owns the message it is given, so dropping it means releasing it, while
          // returning it passes the ownership on.
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  // The name is requested after the filter is installed, so no call to it can slip through and be
  // answered.
  GVariant *owned = g_dbus_connection_call_sync(keyring, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 0u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(owned, nullptr) << error->message;
  g_variant_unref(owned);

  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // Created after the address is set, since GLib reads the variable when it opens the shared
  // session connection.
  auto store = make_libsecret_store(bundle_id());
  const auto start = std::chrono::steady_clock::now();
  auto first = store->get("proxyPassword");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Stops here on success, as there would be no error text to read on the next line.
  ASSERT_TRUE(first.is_err());
  EXPECT_NE(first.error().find("no answer in time"), std::string::npos) << first.error();
  // Given up at the deadline, well before the bus's own 25 s call timeout.
  EXPECT_LT(waited, std::chrono::seconds(10));
  // Once given up, the rest of the run does not wait on it again.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_TRUE(store->set("proxyPassword", "pw").is_err());
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));

  // The store talks over this process's shared session-bus connection,
  // which by GLib's default raises SIGTERM in the process once its bus goes
  // away: stopping the bus below must not end the test program after its
  // test passed.
  if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Gives back only the reference obtained by this lookup.
    g_object_unref(bus);
  }
  // Needs no such setting, because GLib turns on exiting at close by default only for the shared
  // bus connections.
  g_object_unref(keyring);
  ::kill(daemon, SIGTERM);
  // On Unix this has no effect on the process; the signal above is what ends the daemon.
  g_spawn_close_pid(daemon);
}

}  // namespace
}  // namespace zul::viewer
