#include <gtest/gtest.h>

#include "model/settings.hpp"
#include "support/temp_dir.h"

namespace zul::viewer {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  zul::test::TempDir dir_;
  UserDefaults defaults_{dir_ / "defaults.ini"};
};

TEST_F(SettingsTest, NewInstallation) {
  Settings s({}, defaults_);
  // Super reaches the remote as its Windows key; Ctrl+click stays Ctrl+click.
  EXPECT_EQ(s.command_key_mode().get(), CommandKeyMode::Meta);
  EXPECT_EQ(s.option_key_mode().get(), OptionKeyMode::Alt);
  EXPECT_FALSE(s.control_click_as_right_click().get());
  EXPECT_TRUE(s.scale_to_fit().get());
  EXPECT_TRUE(s.playback().get());
  EXPECT_EQ(s.resolution().get(), Resolution::automatic());
  EXPECT_EQ(s.streaming_mode().get(), StreamingMode::Smooth);
  EXPECT_FALSE(s.microphone().get() || s.smartcard().get() || s.echo_cancellation().get() ||
               s.high_pixel_density().get() || s.timezone_redirection().get() || s.relative_mode().get());
  EXPECT_EQ(s.webcam().get(), std::nullopt);
  EXPECT_TRUE(s.prompt_reconnect());
  EXPECT_FALSE(defaults_.contains("connectionPlayback"));  // binding writes nothing
}

TEST_F(SettingsTest, StoredTextsAndResolutionRule) {
  defaults_.set("keyboardOptionKeyMode", std::string("Local"));
  defaults_.set("connectionQuality", std::string("sharp "));
  defaults_.set("keyboardCommandKeyMode", std::string("meta"));
  struct ResolutionCase {
    bool adaptive;
    const char *text;
    Resolution want;
  };
  const ResolutionCase cases[] = {
      {true, "(1280, 720)", Resolution::automatic()},
      {false, "(1280, 720)", Resolution::fixed(1280, 720)},
      {false, "(0, 720)", Resolution::automatic()},
      {false, "1280x720", Resolution::automatic()},
      {false, nullptr, Resolution::automatic()},
  };
  for (const auto &c : cases) {
    defaults_.set("connectionAdaptiveResolution", c.adaptive);
    if (c.text) {
      defaults_.set("connectionResolution", std::string(c.text));
    } else {
      defaults_.remove("connectionResolution");
    }
    Settings s({}, defaults_);
    EXPECT_EQ(s.resolution().get(), c.want) << (c.text ? c.text : "none");
    EXPECT_EQ(s.option_key_mode().get(), OptionKeyMode::Alt);
    EXPECT_EQ(s.streaming_mode().get(), StreamingMode::Smooth);
    EXPECT_EQ(s.command_key_mode().get(), CommandKeyMode::Meta);
  }
  EXPECT_EQ(Resolution::fixed(1920, 1080).description(), "1920x1080");
  EXPECT_EQ(Resolution::automatic().description(), "Auto");
  EXPECT_EQ(Resolution::current("2560x1440 (current)").description(), "2560x1440 (current)");
}

// Each mode a window writes is the one the next window reads.
TEST_F(SettingsTest, EveryStoredModeReadsBack) {
  struct Modes {
    StreamingMode streaming;
    OptionKeyMode option;
    CommandKeyMode command;
  };
  const Modes cases[] = {
      {StreamingMode::Sharp, OptionKeyMode::Local, CommandKeyMode::Meta},
      {StreamingMode::Smooth, OptionKeyMode::Alt, CommandKeyMode::Control},
  };
  for (const auto &c : cases) {
    {
      Settings s({}, defaults_);
      s.set_streaming_mode(c.streaming);
      s.set_option_key_mode(c.option);
      s.set_command_key_mode(c.command);
    }
    Settings next({}, defaults_);
    EXPECT_EQ(next.streaming_mode().get(), c.streaming) << raw_value(c.streaming);
    EXPECT_EQ(next.option_key_mode().get(), c.option) << raw_value(c.option);
    EXPECT_EQ(next.command_key_mode().get(), c.command) << raw_value(c.command);
  }
}

TEST_F(SettingsTest, WritesOnEveryAssignmentNotifiesOnChange) {
  Settings s({}, defaults_);
  int notified = 0;
  std::function<void()> rearm;
  rearm = [&] {
    s.playback().track([&] {
      ++notified;
      rearm();
    });
  };
  rearm();
  s.set_playback(true);  // unchanged: written again, no notification
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(defaults_.contains("connectionPlayback"));
  s.set_playback(false);
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(UserDefaults(defaults_.path()).boolean("connectionPlayback"));
  s.set_resolution(Resolution::fixed(1920, 1080));
  EXPECT_EQ(defaults_.string("connectionResolution"), "(1920, 1080)");
  s.set_resolution(Resolution::automatic());
  EXPECT_TRUE(defaults_.boolean("connectionAdaptiveResolution"));
  EXPECT_EQ(defaults_.string("connectionResolution"), "(1920, 1080)");
  s.set_resolution(Resolution::current("x"));
  EXPECT_TRUE(defaults_.boolean("connectionAdaptiveResolution"));
  s.set_webcam(std::string("Cam"));
  EXPECT_EQ(defaults_.string("connectionWebcam"), "Cam");
  s.set_webcam(std::nullopt);
  EXPECT_FALSE(defaults_.contains("connectionWebcam"));
}

TEST_F(SettingsTest, CommandLineAndConnectionWinAtBindOnly) {
  defaults_.set("connectionHighPixelDensity", true);
  CommandLineOptions cli;
  cli.enable_high_pixel_density = false;
  Settings s(cli, defaults_);
  EXPECT_FALSE(s.high_pixel_density().get());
  EXPECT_TRUE(defaults_.boolean("connectionHighPixelDensity"));
  ConnectionConfig config;
  config.host = "h";
  config.redirect_timezone = true;
  config.enable_high_color_accuracy = true;
  config.auth_token = "t";
  config.prompt_reconnect = false;
  s.bind(&config);
  EXPECT_TRUE(s.timezone_redirection().get());
  EXPECT_TRUE(s.high_color_accuracy().get());
  EXPECT_FALSE(defaults_.contains("connectionTimezoneRedirection"));
  EXPECT_EQ(s.auth_token(), "t");
  EXPECT_FALSE(s.prompt_reconnect());
  // Window A's change reaches window B at B's next binding.
  Settings b({}, defaults_);
  s.set_microphone(true);
  EXPECT_FALSE(b.microphone().get());
  b.bind(nullptr);
  EXPECT_TRUE(b.microphone().get());
  s.set_relative_mode(true);
  EXPECT_FALSE(Settings({}, defaults_).relative_mode().get());
}

TEST_F(SettingsTest, ScalingIsKeptPerHostAndPort) {
  Settings s({}, defaults_);
  auto config = [](std::string host, std::optional<std::uint16_t> port) {
    ConnectionConfig c;
    c.host = std::move(host);
    c.port = port;
    return c;
  };
  const ConnectionConfig a = config("10.0.0.5", 4000), b = config("10.0.0.5", 4001),
                         odd = config("host=[x]", std::nullopt);
  s.set_scale_to_fit(false);  // without a connection: nothing is stored
  s.bind(&a);
  EXPECT_TRUE(s.scale_to_fit().get());
  s.set_scale_to_fit(false);
  s.bind(&b);
  EXPECT_TRUE(s.scale_to_fit().get()) << "another port is another server";
  s.bind(&odd);
  s.set_scale_to_fit(false);
  s.bind(&a);
  EXPECT_FALSE(s.scale_to_fit().get());
  // Read back by a new window and from the file.
  Settings later({}, defaults_);
  later.bind(&odd);
  EXPECT_FALSE(later.scale_to_fit().get());
  UserDefaults reread{dir_ / "defaults.ini"};
  Settings fresh({}, reread);
  fresh.bind(&a);
  EXPECT_FALSE(fresh.scale_to_fit().get());
  fresh.bind(&b);
  EXPECT_TRUE(fresh.scale_to_fit().get());
}

TEST_F(SettingsTest, PlaceholderWritesNothing) {
  Settings &u = Settings::undefined();
  EXPECT_FALSE(u.playback().get());
  bool seen = false;
  u.microphone().track([&] { seen = true; });
  u.set_microphone(true);
  EXPECT_TRUE(seen);
  EXPECT_EQ(&u, &Settings::undefined());
  EXPECT_EQ(sdk_mode(StreamingMode::Sharp), 1u);
  EXPECT_EQ(sdk_mode(OptionKeyMode::Local), 0u);
  EXPECT_EQ(label(CommandKeyMode::Meta), "Windows key (Meta)");
  EXPECT_EQ(label(CommandKeyMode::Control), "Ctrl");
  EXPECT_EQ(label(OptionKeyMode::Alt), "Remote (Alt)");
}

}  // namespace
}  // namespace zul::viewer
