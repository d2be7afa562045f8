/*
 * Connects the audio channel to the client session once per process, by registering its GType and
 * a hook that switches audio/video sync on a channel.
 */
#include <zul/features/client_wiring.hpp>

#include <atomic>

#include <zul/features/audio_channel.hpp>
#include <zul/session/client_features.hpp>

namespace zul::features {
namespace {

std::atomic<bool> audio_features_registered{false};

}  // namespace

void register_audio_features() {
  // The exchange sets the flag and returns its old value in one atomic step, so of several callers
  // only the first registers.
  if (audio_features_registered.exchange(true)) return;
  session::ChannelWiring wiring;
  wiring.type = zul_audio_channel_get_type();
  session::register_channel_wiring(session::WiredChannel::Audio, std::move(wiring));
  session::ClientFeatureHooks hooks;
  hooks.set_audio_channel_avsync = [](ZulChannel *channel, bool enable) {
    audio_channel::set_avsync(ZUL_AUDIO_CHANNEL(channel), enable);
  };
  session::set_client_feature_hooks(hooks);
}

// Clears the flag only; wiring and hooks already registered stay, and the next call registers them
// again.
void reset_audio_features_for_tests() { audio_features_registered = false; }

}  // namespace zul::features
