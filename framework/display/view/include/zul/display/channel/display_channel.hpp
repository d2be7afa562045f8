// The display channel's operations from C++ (the object: <zul/zul-display-channel.h>).
// Everything runs on the SDK thread's main context.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/display/display_layout.hpp>
#include <zul/session/connection.hpp>
#include <zul/display/pipeline/received_frames.hpp>
#include <zul/zul-display-channel.h>

namespace zul::display::dispatch {
class DisplayChannelCore;
struct FrameResponsivenessState;
struct SeamlessWindowData;
}  // namespace zul::display::dispatch

namespace zul::channel {
class InputSignals;
}


namespace zul::display::channel {

// The channel's state and senders (acknowledgements, negotiation, layout
// and configuration requests, seamless commands, screenshots).
dispatch::DisplayChannelCore &core(ZulDisplayChannel *channel);
// The frame assembly: its frame receiver, acknowledgement, decode-error,
// tile and layout streams.
pipeline::ReceivedFrames &received_frames(ZulDisplayChannel *channel);
// The channel's metric labels: its metric dimensions two by two.
std::vector<std::pair<std::string, std::string>> metric_labels(ZulDisplayChannel *channel);

// The client's estimate (kept only from protocol 1.12 on) and the input
// channel's timing record it reads.
void set_frame_responsiveness_state(ZulDisplayChannel *channel,
                                    std::shared_ptr<dispatch::FrameResponsivenessState> state);
void set_input_signals(ZulDisplayChannel *channel, std::shared_ptr<zul::channel::InputSignals> signals);
// The client's shared record, where the input channel leaves its timing
// record when it connects (read at each use, whichever channel came first).
void set_client_responsiveness(ZulDisplayChannel *channel,
                               std::shared_ptr<zul::session::FrameResponsivenessState> state);

// The value carried by "seamless-data-received" (boxed type "ZulSeamlessWindowData").
GType seamless_window_data_get_type();
const dispatch::SeamlessWindowData &seamless_window_data(gconstpointer boxed);

}  // namespace zul::display::channel
