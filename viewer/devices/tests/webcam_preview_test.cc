// The camera preview's switch over a fake opener that keeps each set-up's
// completion until the test finishes it.
#include <gtest/gtest.h>

#include "devices/model/webcam_preview.hpp"

namespace zul::viewer::devices {
namespace {

struct FakeWebcamOpener {
  struct Pending {
    std::string name;
    std::function<void(bool)> done;
  };
  std::vector<Pending> opened;
  int live = 0;
  struct Session : WebcamSession {
    explicit Session(int &l) : live(l) { ++live; }
    ~Session() override { --live; }
    int &live;
  };
  WebcamOpener opener() {
    return [this](const std::string &name, std::function<void(bool)> done) {
      opened.push_back({name, std::move(done)});
      return std::make_unique<Session>(live);
    };
  }
};

TEST(WebcamPreview, SwitchingCameras) {
  FakeWebcamOpener fake;
  std::vector<WebcamState> states;
  WebcamPreviewSwitch preview(fake.opener(), [&](WebcamState s) { states.push_back(s); });
  preview.start("Cam A");
  preview.start("Cam A");  // same name: no restart
  EXPECT_EQ(fake.opened.size(), 1u);
  preview.start("Cam B");
  EXPECT_EQ(fake.live, 1);  // A's session stopped first
  fake.opened[0].done(true);  // A's late result: dropped
  EXPECT_EQ(states, (std::vector<WebcamState>{WebcamState::Loading, WebcamState::Loading}));
  fake.opened[1].done(false);
  EXPECT_EQ(states.back(), WebcamState::Failed);
  EXPECT_EQ(webcam_overlay_text(states.back()), "Camera unavailable");
  EXPECT_FALSE(webcam_overlay_text(WebcamState::Ready));
  preview.start(std::nullopt);
  EXPECT_EQ(fake.live, 0);
  EXPECT_EQ(states.size(), 3u);  // none: state unchanged
}

TEST(WebcamPreview, SizeWithinTheRow) {
  struct Case {
    std::uint32_t width, height, shown_width, shown_height;
  };
  for (const Case &c : {Case{640, 480, 240, 180}, Case{1280, 720, 320, 180}, Case{160, 120, 160, 120},
                        Case{320, 180, 320, 180}, Case{1920, 1080, 320, 180}, Case{641, 481, 240, 180},
                        Case{1, 1000, 2, 180}}) {
    const auto shown = webcam_preview_size(WebcamFormat{c.width, c.height, {}}, 180);
    EXPECT_EQ(shown, (std::pair<std::uint32_t, std::uint32_t>{c.shown_width, c.shown_height}))
        << c.width << "x" << c.height;
  }
}

TEST(WebcamPreview, SmallestFormatAndRate) {
  std::vector<WebcamFormat> formats = {{640, 480, {15, 30}}, {320, 240, {}}, {240, 320, {7.5}}};
  EXPECT_EQ(smallest_webcam_format(formats), 1u);  // the earlier on a tie
  EXPECT_FALSE(smallest_webcam_format({}));
  EXPECT_EQ(webcam_frame_rate(formats[0]), 15u);
  EXPECT_EQ(webcam_frame_rate(formats[1]), 1u);
  EXPECT_EQ(webcam_frame_rate(formats[2]), 8u);
}

}  // namespace
}  // namespace zul::viewer::devices
