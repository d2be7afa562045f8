// The audio channel's registration with the client.
#include <gtest/gtest.h>

#include <zul/features/client_wiring.hpp>
#include <zul/zul-audio-channel.h>
#include <zul/session/client_features.hpp>


namespace {

TEST(AudioClientWiring, RegistersTheChannelClassOnce) {
  zul::session::reset_client_features_for_tests();
  zul::features::reset_audio_features_for_tests();
  zul::features::register_audio_features();
  zul::features::register_audio_features();  // once only
  EXPECT_EQ(zul::session::wired_channel_type(zul::session::WiredChannel::Audio), ZUL_TYPE_AUDIO_CHANNEL);
  // The webcam component is the client's, and gets the same channel.
  EXPECT_EQ(zul::session::client_component_type(zul::session::ClientComponent::Webcam),
            g_type_from_name("ZulWebcam"));
  EXPECT_NE(g_type_from_name("ZulWebcam"), G_TYPE_INVALID);
  zul::session::reset_client_features_for_tests();
  zul::features::reset_audio_features_for_tests();
}

}  // namespace
