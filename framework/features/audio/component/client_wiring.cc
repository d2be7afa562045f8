/*
 * Ties the audio coordinator and the webcam component to a client's life, and tests whether the
 * sound server can be opened. Registration hands the session both component types, the callbacks
 * for the audio channel coming and going, and the client hooks. Each callback looks the components
 * up afresh and passes them the channel, or null once it is gone. The service check is independent
 * of all this: it brings a one-element pipeline to READY and returns an empty string, or the
 * reason it failed.
 */
#include <zul/features/client_wiring.hpp>

#include <atomic>
#include <string>

#include <gst/gst.h>

#include <zul/features/audio_channel.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/zul-audio.h>

#include "component/webcam_component.h"
#include "coordinator/audio_coordinator_ops.h"

namespace zul::features {
namespace {

std::atomic<bool> audio_features_registered{false};

// Gives null both for a missing component and for one of another type, so the callbacks below
// simply skip it.
ZulAudio *wiring_audio(ZulClient *client) {
  GObject *audio = session::client::component(client, session::ClientComponent::Audio);
  return audio != nullptr && ZUL_IS_AUDIO(audio) ? ZUL_AUDIO(audio) : nullptr;
}

ZulWebcam *wiring_webcam(ZulClient *client) {
  GObject *webcam = session::client::component(client, session::ClientComponent::Webcam);
  return webcam != nullptr && ZUL_IS_WEBCAM(webcam) ? ZUL_WEBCAM(webcam) : nullptr;
}

}  // namespace

void register_audio_features() {
  // The exchange reads and sets the flag in one step, so among several callers just one registers.
  if (audio_features_registered.exchange(true)) return;
  // The coordinator first: it is the first to get the audio channel.
  session::register_client_component(session::ClientComponent::Audio, zul_audio_get_type());
  session::register_client_component(session::ClientComponent::Webcam, zul_webcam_get_type());
  session::ChannelWiring wiring;
  wiring.type = zul_audio_channel_get_type();
  wiring.connected = [](ZulClient *client, GObject *, ZulChannel *channel) {
    if (ZulAudio *audio = wiring_audio(client)) audio_coordinator::set_audio_channel(ZUL_AUDIO_CHANNEL(channel), audio);
    if (ZulWebcam *webcam = wiring_webcam(client))
      webcam_component::set_audio_channel(webcam, ZUL_AUDIO_CHANNEL(channel));
  };
  wiring.disconnected = [](ZulClient *client, ZulChannel *, ZulDisconnectionReason) {
    if (ZulAudio *audio = wiring_audio(client)) audio_coordinator::set_audio_channel(nullptr, audio);
    if (ZulWebcam *webcam = wiring_webcam(client)) webcam_component::set_audio_channel(webcam, nullptr);
  };
  session::register_channel_wiring(session::WiredChannel::Audio, std::move(wiring));
  session::ClientFeatureHooks hooks;
  hooks.constructed = [](ZulClient *client) {
    if (ZulAudio *audio = wiring_audio(client))
      audio_coordinator::set_audio_anchor(audio, session::client_audio_anchor(client));
  };
  // Drops the channel from both components, as a disconnect does, for a client that is disposed
  // while still connected.
  hooks.dispose = [](ZulClient *client) {
    if (ZulAudio *audio = wiring_audio(client)) audio_coordinator::set_audio_channel(nullptr, audio);
    if (ZulWebcam *webcam = wiring_webcam(client)) webcam_component::set_audio_channel(webcam, nullptr);
  };
  hooks.set_audio_channel_avsync = [](ZulChannel *channel, bool enable) {
    audio_channel::set_avsync(ZUL_AUDIO_CHANNEL(channel), enable);
  };
  session::set_client_feature_hooks(hooks);
}

// Clears the flag alone; what the session has already registered is left as it is.
void reset_audio_features_for_tests() { audio_features_registered = false; }

}  // namespace zul::features

namespace zul::features {

// The player plays into pulsesink and the grabber records from pulsesrc
// (their defaults): each connects to the sound server when it goes from
// NULL to READY, so that step shows whether the server is there.
std::string audio_service_check(bool capture) {
  gst_init(nullptr, nullptr);
  const char *factory = capture ? "pulsesrc" : "pulsesink";
  GstElement *element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) return std::string("the GStreamer element ") + factory + " is not installed";
  GstElement *pipeline = gst_pipeline_new(nullptr);
  // The bin takes over the element's floating reference, so releasing the pipeline below releases
  // the element too.
  gst_bin_add(GST_BIN(pipeline), element);
  std::string failure;
  if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    failure = std::string(factory) + " could not open the sound server";
    GstBus *bus = gst_element_get_bus(pipeline);
    // The element posts its reason on the bus; without such a message the general text above
    // stands.
    if (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError *error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      if (error != nullptr && error->message != nullptr) failure = std::string(factory) + ": " + error->message;
      if (error != nullptr) g_error_free(error);
      gst_message_unref(message);
    }
    gst_object_unref(bus);
  }
  // Needed after a failure as well: an element has to be back in NULL before its last reference
  // goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return failure;
}

}  // namespace zul::features
