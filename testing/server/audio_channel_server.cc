// The server's half of the audio channel and its tone source.
#include <zul/testing/audio_channel_server.hpp>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <span>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>

#include "audio.pb-c.h"
#include "audio/protocol/protocol.h"

namespace zul::testing {

namespace audio {

namespace {

// Plays the server end of the audio channel, webcam messages included, and can feed it a generated
// Opus tone. The builders in the audio namespace each pack one ServerMessage to bytes, and
// audio_server_write sends them. A loop of single asynchronous reads decodes each client message,
// stores it, answers it as the options direct, and then reads again until the stream ends. Tone
// packets are encoded on GStreamer threads and handed to the main context captured at
// construction, with a generation number to discard late ones. Pending reads hold the shared state
// strongly, while the timer and the tone hold it weakly.
char *audio_server_c(const std::string &text) { return const_cast<char *>(text.c_str()); }

// Sizes the string exactly first, because pack writes without a bounds check. Everything the
// message points to, such as strings, arrays and submessages, must still be alive during this
// call.
std::string audio_server_pack(Zul__Audio__ServerMessage &m) {
  std::string out(zul__audio__server_message__get_packed_size(&m), '\0');
  zul__audio__server_message__pack(&m, reinterpret_cast<uint8_t *>(out.data()));
  return out;
}

}  // namespace

std::string handshake_start(std::uint64_t negotiation_id) {
  Zul__Audio__HandshakeStart h = ZUL__AUDIO__HANDSHAKE_START__INIT;
  h.negotiation_id = negotiation_id;
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_HANDSHAKE_START;
  m.handshake_start = &h;
  return audio_server_pack(m);
}

// The message borrows arrays rather than owning them, so the bitrates, mapping and available
// vectors stay as locals until the final pack.
std::string configuration(const Configuration &c) {
  Zul__Audio__Configuration__Codec codec = ZUL__AUDIO__CONFIGURATION__CODEC__INIT;
  codec.name = audio_server_c(c.codec_name);
  codec.audio_profile = audio_server_c(c.audio_profile);
  std::vector<uint32_t> bitrates(c.bitrates.begin(), c.bitrates.end());
  codec.n_bitrates = bitrates.size();
  codec.bitrates = bitrates.data();
  codec.level = c.level;
  Zul__Audio__Configuration conf = ZUL__AUDIO__CONFIGURATION__INIT;
  conf.inject_frame_length = c.inject_frame_length;
  conf.stream_frame_length = c.stream_frame_length;
  conf.type = static_cast<Zul__Audio__AudioType>(c.type);
  std::vector<Zul__Audio__AudioChannelPosition> mapping;
  // Copied element by element because the generated field wants an array of its own enum type, not
  // of integers.
  for (auto v : c.channel_mapping) mapping.push_back(static_cast<Zul__Audio__AudioChannelPosition>(v));
  conf.n_channel_mapping = mapping.size();
  conf.channel_mapping = mapping.data();
  // The codec is filled in regardless but linked only when asked for; left unlinked, it is absent
  // from the packed bytes.
  if (c.codec) conf.codec = &codec;
  std::vector<Zul__Audio__AudioType> available;
  for (auto v : c.available_types) available.push_back(static_cast<Zul__Audio__AudioType>(v));
  conf.n_available_types = available.size();
  conf.available_types = available.data();
  conf.av_sync_supported = c.av_sync_supported;
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_CONFIGURATION;
  m.configuration = &conf;
  return audio_server_pack(m);
}

// Each pair is a service and its status. Protobuf-c wants a repeated message field as an array of
// pointers, hence the two vectors: two pairs give two items, two pointers into them and n_service
// 2.
std::string status_update(const std::vector<std::pair<std::int32_t, std::int32_t>> &service_statuses) {
  // Sized up front and never grown, since a reallocation would leave the collected pointers
  // dangling.
  std::vector<Zul__Audio__StatusUpdate__ServiceStatus> items(service_statuses.size());
  std::vector<Zul__Audio__StatusUpdate__ServiceStatus *> pointers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The INIT value carries the message descriptor, which packing needs; a merely zeroed element
    // has none.
    Zul__Audio__StatusUpdate__ServiceStatus init = ZUL__AUDIO__STATUS_UPDATE__SERVICE_STATUS__INIT;
    items[i] = init;
    items[i].service = static_cast<Zul__Audio__AudioService>(service_statuses[i].first);
    items[i].status = static_cast<Zul__Audio__AudioStatus>(service_statuses[i].second);
    pointers.push_back(&items[i]);
  }
  Zul__Audio__StatusUpdate u = ZUL__AUDIO__STATUS_UPDATE__INIT;
  u.n_service = pointers.size();
  u.service = pointers.data();
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_STATUS_UPDATE;
  m.status_update = &u;
  return audio_server_pack(m);
}

std::string stream_configuration(std::uint32_t encoding_level, std::int32_t type, std::uint32_t frame_length,
                                 bool av_sync) {
  Zul__Audio__StreamConfiguration s = ZUL__AUDIO__STREAM_CONFIGURATION__INIT;
  s.encoding_level = encoding_level;
  s.type = static_cast<Zul__Audio__AudioType>(type);
  s.frame_length = frame_length;
  s.av_sync = av_sync;
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_STREAM_CONFIGURATION;
  m.stream_configuration = &s;
  return audio_server_pack(m);
}

std::string audio_spectrum(const std::vector<std::int32_t> &spectrum) {
  // A mutable copy, because the generated field is a non-const pointer and the argument is const.
  std::vector<int32_t> values(spectrum.begin(), spectrum.end());
  Zul__Audio__AudioSpectrum s = ZUL__AUDIO__AUDIO_SPECTRUM__INIT;
  s.n_spectrum = values.size();
  s.spectrum = values.data();
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_AUDIO_SPECTRUM;
  m.audio_spectrum = &s;
  return audio_server_pack(m);
}

std::string audio_packet(std::int64_t timestamp, std::int64_t index, float strength) {
  Zul__Audio__AudioPacket p = ZUL__AUDIO__AUDIO_PACKET__INIT;
  p.timestamp = timestamp;
  p.index = index;
  p.strength = strength;
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_AUDIO_PACKET;
  m.audio_packet = &p;
  return audio_server_pack(m);
}

// Uses the same items and pointers pairing as status_update. The codec names are borrowed from the
// caller's strings, which outlive the pack.
std::string webcam_server_capabilities(const std::vector<std::string> &codecs, std::uint32_t max_width,
                                       std::uint32_t max_height) {
  std::vector<Zul__Webcam__Codec> items(codecs.size());
  std::vector<Zul__Webcam__Codec *> pointers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Zul__Webcam__Codec init = ZUL__WEBCAM__CODEC__INIT;
    items[i] = init;
    items[i].name = audio_server_c(codecs[i]);
    pointers.push_back(&items[i]);
  }
  Zul__Webcam__Resolution r = ZUL__WEBCAM__RESOLUTION__INIT;
  r.width = max_width;
  r.height = max_height;
  Zul__Webcam__ServerCapabilities c = ZUL__WEBCAM__SERVER_CAPABILITIES__INIT;
  c.n_codecs = pointers.size();
  c.codecs = pointers.data();
  c.max_resolution = &r;
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_SERVER_CAPABILITIES;
  m.webcam_server_capabilities = &c;
  return audio_server_pack(m);
}

std::string webcam_status_update(std::int32_t status) {
  Zul__Webcam__StatusUpdate u = ZUL__WEBCAM__STATUS_UPDATE__INIT;
  u.status = static_cast<Zul__Webcam__StatusUpdate__Status>(status);
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_STATUS_UPDATE;
  m.webcam_status_update = &u;
  return audio_server_pack(m);
}

// The resolution and the codec are submessages linked by address, so both are locals that live
// until the pack at the end.
std::string webcam_stream_configuration(std::uint32_t id, std::uint32_t width, std::uint32_t height,
                                        const std::string &codec, std::uint32_t bitrate, std::uint32_t fps) {
  Zul__Webcam__Resolution r = ZUL__WEBCAM__RESOLUTION__INIT;
  r.width = width;
  r.height = height;
  Zul__Webcam__Codec c = ZUL__WEBCAM__CODEC__INIT;
  c.name = audio_server_c(codec);
  Zul__Webcam__StreamConfiguration s = ZUL__WEBCAM__STREAM_CONFIGURATION__INIT;
  s.id = id;
  s.resolution = &r;
  s.codec = &c;
  s.bitrate = bitrate;
  s.fps = fps;
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_STREAMING_CONFIGURATION;
  m.webcam_streaming_configuration = &s;
  return audio_server_pack(m);
}

// Echoes the frame index and stream id, by which the client can match the acknowledgement to a
// frame it sent.
std::string webcam_ack(std::uint64_t frame_index, std::uint32_t stream_id) {
  Zul__Webcam__Ack a = ZUL__WEBCAM__ACK__INIT;
  a.frame_index = frame_index;
  a.stream_id = stream_id;
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_ACK;
  m.webcam_ack = &a;
  return audio_server_pack(m);
}

std::string webcam_error_response(std::int32_t code, const std::string &details) {
  Zul__Webcam__ErrorResponse e = ZUL__WEBCAM__ERROR_RESPONSE__INIT;
  e.code = static_cast<Zul__Webcam__ErrorResponse__Code>(code);
  e.details = audio_server_c(details);
  Zul__Audio__ServerMessage m = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_ERROR_RESPONSE;
  m.webcam_error_response = &e;
  return audio_server_pack(m);
}

}  // namespace audio

struct AudioChannelServer::State {
  // An owned reference, set by the server's constructor and released in the destructor below,
  // which expects it to be non-null.
  WukStream *stream = nullptr;
  // Shared by the reads and the writes, so a single cancel stops both. It is not reset, so nothing
  // can be read or written with it after close.
  GCancellable *cancellable = g_cancellable_new();
  // The context that was thread-default when the server was built; the paced timer and the tone
  // packets are dispatched to it.
  GMainContext *context = g_main_context_ref_thread_default();
  Options options;
  std::vector<AudioClientRecord> messages;
  // Set when a read returns no message or when close is called, and never cleared. Writes and
  // further reads check it.
  bool ended = false;
  // Non-null exactly while a tone run exists; tone_playing reports just that.
  GstElement *tone = nullptr;
  // Number of the last packet sent. It is raised before use, so the first packet is 1, and a stop
  // does not reset it: after 50 packets, a restarted tone goes on at 51.
  std::int64_t tone_index = 0;
  std::string tone_error;
  // The id of the last webcam stream configured.
  std::uint32_t webcam_stream = 0;
  // Bumped by every start and stop: packets of an earlier run are dropped.
  std::atomic<std::uint64_t> tone_generation{0};
  // The speakers' requests waiting for the paced answer of an attach (the
  // attach first); the timer of that answer.
  std::vector<AudioClientRecord> speakers_waiting;
  // Non-null exactly while a paced answer is pending, which is how audio_server_handle knows to
  // queue. The state holds its own reference beside the one of the context.
  GSource *speakers_answer = nullptr;

  // The timer goes first so that it cannot fire later. The pipeline is brought to NULL before the
  // context is released, because its sink data holds a bare pointer to that context.
  ~State() {
    if (speakers_answer != nullptr) {
      g_source_destroy(speakers_answer);
      g_source_unref(speakers_answer);
    }
    if (tone != nullptr) {
      gst_element_set_state(tone, GST_STATE_NULL);
      gst_object_unref(tone);
    }
    g_object_unref(cancellable);
    g_object_unref(stream);
    g_main_context_unref(context);
  }
};

namespace {

using AudioStatePtr = std::shared_ptr<AudioChannelServer::State>;

// Single exit for everything sent. An empty payload is turned into no payload, so callers pass {}
// for messages that have none.
void audio_server_write(const AudioStatePtr &state, const std::string &body, const std::string &payload) {
  if (state->ended) return;
  write_channel_message(state->stream, state->cancellable, body,
                        payload.empty() ? std::nullopt : std::optional<std::string>(payload));
}

// One encoded tone packet on its way from the encoder's thread.
struct AudioToneHandoff {
  // Weak, so a queued packet does not keep a finished server's state alive.
  std::weak_ptr<AudioChannelServer::State> state;
  std::uint64_t generation = 0;
  std::string bytes;
};

// Sends one encoded packet, or drops it if the state is gone, the tone is stopped or the packet
// belongs to an earlier run. The handoff is freed by the destroy notify given with it, whichever
// way this returns.
gboolean audio_tone_deliver(gpointer data) {
  auto *h = static_cast<AudioToneHandoff *>(data);
  AudioStatePtr state = h->state.lock();
  // Checking tone alone would not do: if run 1 is stopped and another started, the tone is
  // non-null again, and only the generation shows that a packet left from run 1 is stale.
  if (state == nullptr || state->tone == nullptr || h->generation != state->tone_generation.load()) return G_SOURCE_REMOVE;
  state->tone_index += 1;
  // The timestamp is the monotonic clock in microseconds at delivery, not at encoding.
  audio_server_write(state, audio::audio_packet(g_get_monotonic_time(), state->tone_index, 1.0f), h->bytes);
  return G_SOURCE_REMOVE;
}

// Context for the appsink callback, owned by the sink and freed by its destroy notify. The
// generation is fixed when the run starts, so every packet is stamped with the run that produced
// it.
struct AudioToneSinkData {
  std::weak_ptr<AudioChannelServer::State> state;
  GMainContext *context = nullptr;
  std::uint64_t generation = 0;
};

// Runs on a GStreamer streaming thread, so it touches no field of the state: it copies the bytes
// and passes them on to the context.
GstFlowReturn audio_tone_new_sample(GstAppSink *sink, gpointer data) {
  auto *d = static_cast<AudioToneSinkData *>(data);
  GstSample *sample = gst_app_sink_pull_sample(sink);
  // A null sample means the sink reached the end or is being stopped, so the streaming thread is
  // told to finish.
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // The bytes are copied because the mapping ends at the unmap below, while delivery may happen
    // later.
    auto *h = new AudioToneHandoff{d->state, d->generation,
                                   std::string(reinterpret_cast<const char *>(map.data), map.size)};
    gst_buffer_unmap(buffer, &map);
    g_main_context_invoke_full(d->context, G_PRIORITY_DEFAULT, audio_tone_deliver, h,
                               +[](gpointer p) { delete static_cast<AudioToneHandoff *>(p); });
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Does nothing without a tone, so callers need not check first.
void audio_server_stop_tone(const AudioStatePtr &state) {
  if (state->tone == nullptr) return;
  // Bumped before the pipeline stops, so packets already queued for delivery no longer match.
  state->tone_generation += 1;
  // Joins the streaming threads: no packet is produced after this.
  gst_element_set_state(state->tone, GST_STATE_NULL);
  gst_object_unref(state->tone);
  state->tone = nullptr;
}

// Returns true at once if a tone is already running, so a repeated attach does not build a second
// pipeline. On failure it returns false and leaves the reason in tone_error.
bool audio_server_start_tone(const AudioStatePtr &state) {
  if (state->tone != nullptr) return true;
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GError *error = nullptr;
  // 960 samples a buffer: one 20 ms frame at 48 kHz, produced in real time.
  GstElement *pipeline = gst_parse_launch(
      "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=960 "
      "! audio/x-raw,rate=48000,channels=2 ! audioconvert ! opusenc frame-size=20 "
      "! appsink name=sink sync=false max-buffers=50",
      &error);
  // gst_parse_launch can return a pipeline and set an error as well. Either sign counts as
  // failure, and both objects are released.
  if (pipeline == nullptr || error != nullptr) {
    state->tone_error = error != nullptr ? error->message : "cannot build the tone pipeline";
    if (error != nullptr) g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return false;
  }
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // Stamped with the current generation plus one, the value the counter reaches a few lines down:
  // at 2, packets are stamped 3 and the counter becomes 3. The two must stay in step, or every
  // packet would be dropped as stale.
  auto *d = new AudioToneSinkData{state, state->context, state->tone_generation.load() + 1};
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = audio_tone_new_sample;
  // The sink copies the callbacks struct, so a local is enough, and takes over d along with its
  // deleter.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, d,
                             +[](gpointer p) { delete static_cast<AudioToneSinkData *>(p); });
  // gst_bin_get_by_name returned a new reference; the pipeline still holds its own.
  gst_object_unref(sink);
  state->tone_generation += 1;
  // Generation and tone are both set before PLAYING, since packets can arrive from then on and
  // delivery checks both. It also lets the failure branch clean up through audio_server_stop_tone.
  state->tone = pipeline;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    state->tone_error = "the tone pipeline does not play";
    audio_server_stop_tone(state);
    return false;
  }
  return true;
}

void audio_server_answer(const AudioStatePtr &state, const AudioClientRecord &record);

// The paced attach answered, then what came for the speakers meanwhile.
gboolean audio_server_paced_answer(gpointer data) {
  AudioStatePtr state = static_cast<std::weak_ptr<AudioChannelServer::State> *>(data)->lock();
  if (!state) return G_SOURCE_REMOVE;
  // Gives up the state's reference only; returning G_SOURCE_REMOVE then detaches the source from
  // its context. With the pointer null, later requests are no longer queued.
  g_source_unref(state->speakers_answer);
  state->speakers_answer = nullptr;
  // Moved out before answering, so the loop runs over a list nothing else can change. The clear
  // after it makes the emptiness certain, which a move alone does not promise.
  std::vector<AudioClientRecord> waiting = std::move(state->speakers_waiting);
  state->speakers_waiting.clear();
  // Calls the answer directly rather than audio_server_handle, which would see the queued attach
  // and start another wait.
  for (const AudioClientRecord &r : waiting) audio_server_answer(state, r);
  return G_SOURCE_REMOVE;
}

// Decides whether a request is answered now or after the pause. With speakers_answer_ms at 200, an
// attach at 0 ms starts the timer and a detach at 50 ms joins the queue; at 200 ms both are
// answered in that order. Requests for other services, and other messages, are not delayed.
void audio_server_handle(const AudioStatePtr &state, const AudioClientRecord &record) {
  const AudioChannelServer::Options &o = state->options;
  const bool speakers = (record.field == ZUL__AUDIO__CLIENT_MESSAGE__MSG_ATTACH_SERVICE ||
                         record.field == ZUL__AUDIO__CLIENT_MESSAGE__MSG_DETACH_SERVICE) &&
                        record.service == ZUL__AUDIO__AUDIO_SERVICE__SpeakersStream;
  if (speakers && o.tone_while_attached && o.speakers_answer_ms > 0) {
    // While an answer is pending, attaches and detaches alike wait their turn, so the client sees
    // replies in the order it asked. The timer is not restarted.
    if (state->speakers_answer != nullptr) {
      state->speakers_waiting.push_back(record);
      return;
    }
    // Only an attach starts the wait; a detach with nothing pending falls through and is answered
    // at once.
    if (record.field == ZUL__AUDIO__CLIENT_MESSAGE__MSG_ATTACH_SERVICE) {
      state->speakers_waiting.push_back(record);
      state->speakers_answer = g_timeout_source_new(o.speakers_answer_ms);
      g_source_set_callback(state->speakers_answer, audio_server_paced_answer,
                            new std::weak_ptr<AudioChannelServer::State>(state),
                            +[](gpointer p) { delete static_cast<std::weak_ptr<AudioChannelServer::State> *>(p); });
      g_source_attach(state->speakers_answer, state->context);
      return;
    }
  }
  audio_server_answer(state, record);
}

// Sends the scripted reply to one record. Each branch is gated by an option, so a server with
// those options off only records; the order of the writes is the order the client sees.
void audio_server_answer(const AudioStatePtr &state, const AudioClientRecord &record) {
  const AudioChannelServer::Options &o = state->options;
  switch (record.field) {
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_CAPABILITIES:
      if (o.negotiate) {
        audio_server_write(state, audio::configuration(o.configuration), {});
        if (!o.statuses.empty()) audio_server_write(state, audio::status_update(o.statuses), {});
        if (o.take_webcam) {
          audio_server_write(state, audio::webcam_server_capabilities({"vp8", "jpeg"}, 1920, 1080), {});
          audio_server_write(state, audio::webcam_status_update(ZUL__WEBCAM__STATUS_UPDATE__STATUS__Available), {});
        }
      }
      break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_WEBCAM_ATTACH:
      if (o.take_webcam) {
        audio_server_write(state, audio::webcam_status_update(ZUL__WEBCAM__STATUS_UPDATE__STATUS__Attached), {});
        // The camera's own size, the first the client offered; an attach
        // without one is left attached and not streamed.
        if (!record.resolutions.empty()) {
          // Raised before use, so the first stream gets id 1 and a second attach gets 2.
          state->webcam_stream += 1;
          audio_server_write(state,
                             audio::webcam_stream_configuration(state->webcam_stream, record.resolutions[0].first,
                                                                record.resolutions[0].second, o.webcam_codec,
                                                                o.webcam_bitrate, o.webcam_fps),
                             {});
          audio_server_write(state, audio::webcam_status_update(ZUL__WEBCAM__STATUS_UPDATE__STATUS__Streaming), {});
        }
      }
      break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_WEBCAM_FRAME:
      // Every frame is acknowledged with the ids it came with; they are not compared with the last
      // stream configured.
      if (o.take_webcam) audio_server_write(state, audio::webcam_ack(record.frame_index, record.stream_id), {});
      break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_WEBCAM_DETACH:
      if (o.take_webcam)
        audio_server_write(state, audio::webcam_status_update(ZUL__WEBCAM__STATUS_UPDATE__STATUS__Available), {});
      break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_ATTACH_SERVICE:
      if (o.tone_while_attached && record.service == ZUL__AUDIO__AUDIO_SERVICE__SpeakersStream) {
        // Attached is written before the tone starts, so this status comes ahead of the packets of
        // the run it begins.
        audio_server_write(state, audio::status_update({{0, ZUL__AUDIO__AUDIO_STATUS__Attached}}), {});
        // Streaming, as a desktop server says once its sound flows: a
        // client plays the speakers' packets only while they are Active.
        if (audio_server_start_tone(state))
          audio_server_write(state, audio::status_update({{0, ZUL__AUDIO__AUDIO_STATUS__Active}}), {});
      }
      if (o.take_microphone && record.service == ZUL__AUDIO__AUDIO_SERVICE__MicrophoneInjection) {
        audio_server_write(state, audio::status_update({{1, ZUL__AUDIO__AUDIO_STATUS__Attached}}), {});
        audio_server_write(state, audio::status_update({{1, ZUL__AUDIO__AUDIO_STATUS__Active}}), {});
      }
      break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_DETACH_SERVICE:
      if (o.tone_while_attached && record.service == ZUL__AUDIO__AUDIO_SERVICE__SpeakersStream) {
        // Stopped before the status is written, so no tone packet follows the word that the
        // speakers are Available again.
        audio_server_stop_tone(state);
        audio_server_write(state, audio::status_update({{0, ZUL__AUDIO__AUDIO_STATUS__Available}}), {});
      }
      if (o.take_microphone && record.service == ZUL__AUDIO__AUDIO_SERVICE__MicrophoneInjection)
        audio_server_write(state, audio::status_update({{1, ZUL__AUDIO__AUDIO_STATUS__Available}}), {});
      break;
    default: break;
  }
}

// Flattens the decoded oneof into one record type, copying every value because the message is
// freed afterwards. Some fields serve several messages, so read them together with field: codecs
// holds audio codecs for capabilities and webcam codecs for a webcam attach.
void audio_server_record(const Zul__Audio__ClientMessage &m, AudioClientRecord &r) {
  r.field = static_cast<std::uint32_t>(m.msg_case);
  switch (m.msg_case) {
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_CAPABILITIES:
      for (std::size_t i = 0; i < m.capabilities->n_preferred_types; ++i)
        r.preferred_types.push_back(m.capabilities->preferred_types[i]);
      for (std::size_t i = 0; i < m.capabilities->n_audio_codecs; ++i)
        r.codecs.emplace_back(m.capabilities->audio_codecs[i]->name);
      // The injection frame length lands in the same record field that a stream configuration uses
      // for its own frame length.
      r.frame_length = m.capabilities->inject_frame_length;
      r.prefer_reliable_delivery = m.capabilities->prefer_reliable_delivery;
      break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_ATTACH_SERVICE: r.service = m.attach_service->service; break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_DETACH_SERVICE: r.service = m.detach_service->service; break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_SET_STREAM_CONFIGURATION:
      r.type = m.set_stream_configuration->type;
      r.frame_length = m.set_stream_configuration->frame_length;
      r.av_sync = m.set_stream_configuration->av_sync;
      break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_AUDIO_PACKET:
      r.timestamp = m.audio_packet->timestamp;
      r.index = m.audio_packet->index;
      r.strength = m.audio_packet->strength;
      break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_WEBCAM_ATTACH:
      r.name = m.webcam_attach->name;
      for (std::size_t i = 0; i < m.webcam_attach->n_resolutions; ++i)
        r.resolutions.emplace_back(m.webcam_attach->resolutions[i]->width, m.webcam_attach->resolutions[i]->height);
      for (std::size_t i = 0; i < m.webcam_attach->n_codecs; ++i) r.codecs.emplace_back(m.webcam_attach->codecs[i]->name);
      // Reads as false when the client left out the capabilities submessage altogether.
      r.videoscale = m.webcam_attach->capabilities != nullptr && m.webcam_attach->capabilities->videoscale;
      break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_WEBCAM_DETACH: r.reason = m.webcam_detach->reason; break;
    case ZUL__AUDIO__CLIENT_MESSAGE__MSG_WEBCAM_FRAME:
      r.frame_index = m.webcam_frame->frame_index;
      r.stream_id = m.webcam_frame->stream_id;
      r.timestamp = m.webcam_frame->timestamp;
      break;
    default: break;
  }
}

void audio_server_read_next(AudioStatePtr state);

// Completes one read: copies the body and payload, decodes, stores, answers, notifies, then starts
// the next read. A body that does not decode is still stored, with its error.
void audio_server_on_read(GObject *source, GAsyncResult *result, gpointer data) {
  // Takes back the heap-allocated shared_ptr made by audio_server_read_next, so it is freed on
  // every return path.
  std::unique_ptr<AudioStatePtr> holder(static_cast<AudioStatePtr *>(data));
  AudioStatePtr state = *holder;
  GError *error = nullptr;
  WukMessage *message = wuk_stream_read_finish(WUK_STREAM(source), result, &error);
  // No message means the end of the stream, an error or a cancelled read. All three end the
  // channel alike: the tone stops and no further read is started.
  if (message == nullptr) {
    state->ended = true;
    audio_server_stop_tone(state);
    if (error != nullptr) g_error_free(error);
    return;
  }
  GBytes *body = wuk_message_body(message);
  GBytes *payload = wuk_message_payload(message);
  gsize size = 0;
  const auto *bytes = static_cast<const std::uint8_t *>(g_bytes_get_data(body, &size));
  AudioClientRecord record;
  record.body.assign(reinterpret_cast<const char *>(bytes), size);
  if (payload != nullptr) {
    gsize n = 0;
    const auto *p = static_cast<const char *>(g_bytes_get_data(payload, &n));
    record.payload.assign(p != nullptr ? p : "", n);
  }
  auto decoded = zul::features::audio::protocol::kSchema.decode_client(std::span(bytes, size));
  if (decoded.is_ok())
    audio_server_record(*reinterpret_cast<const Zul__Audio__ClientMessage *>(decoded.value().get()), record);
  else
    record.error = decoded.error();
  g_bytes_unref(body);
  if (payload != nullptr) g_bytes_unref(payload);
  g_object_unref(message);
  // Stored before the answer, so the record is already in the list when on_message is handed its
  // last element. The hook therefore runs after any immediate reply has been written.
  state->messages.push_back(record);
  audio_server_handle(state, record);
  if (state->options.on_message) state->options.on_message(state->messages.back());
  // The hook or the answer may have closed the channel meanwhile. Reading again only from here
  // keeps one read outstanding at a time and the messages in order.
  if (!state->ended) audio_server_read_next(state);
}

// The heap copy of the pointer keeps the state alive until the read completes, even if the server
// object is destroyed first.
void audio_server_read_next(AudioStatePtr state) {
  // Both pointers are fetched before state is moved from: arguments are evaluated in no fixed
  // order, so state-> inside the call might find it already empty.
  WukStream *stream = state->stream;
  GCancellable *cancellable = state->cancellable;
  wuk_stream_read_async(stream, cancellable, audio_server_on_read, new AudioStatePtr(std::move(state)));
}

}  // namespace

AudioChannelServer::AudioChannelServer(WukStream *stream, Options options) : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  state_->options = std::move(options);
  // Frames travel in payloads, which a stream carries only for a trusted peer.
  wuk_stream_mark_peer_as_trusted(state_->stream);
  // The handshake is written before the first read is started, so it goes ahead of any reply.
  if (state_->options.negotiate) send(audio::handshake_start(1));
  audio_server_read_next(state_);
}

// The pending read shares the state, so this does not free it directly. Cancelling makes that read
// finish, and its callback then lets go of its share.
AudioChannelServer::~AudioChannelServer() {
  audio_server_stop_tone(state_);
  g_cancellable_cancel(state_->cancellable);
}

void AudioChannelServer::send(const std::string &body, const std::string &payload) {
  audio_server_write(state_, body, payload);
}

// A second call does nothing. The ended flag is set first, so neither the tone nor a reply can
// write while the stream is closing.
void AudioChannelServer::close() {
  if (state_->ended) return;
  state_->ended = true;
  audio_server_stop_tone(state_);
  g_cancellable_cancel(state_->cancellable);
  // Passes no cancellable, since the channel's own has just been cancelled and would abort the
  // close. The callback uses no state either, so it may run after the server is gone.
  wuk_stream_close_async(state_->stream, G_PRIORITY_DEFAULT, nullptr,
                         +[](GObject *s, GAsyncResult *r, gpointer) {
                           if (GError *e = wuk_stream_close_finish(WUK_STREAM(s), r)) g_error_free(e);
                         },
                         nullptr);
}

bool AudioChannelServer::start_tone() { return audio_server_start_tone(state_); }
void AudioChannelServer::stop_tone() { audio_server_stop_tone(state_); }
bool AudioChannelServer::tone_playing() const { return state_->tone != nullptr; }
// Counts over all tone runs, not just the current one.
std::int64_t AudioChannelServer::tone_packets_sent() const { return state_->tone_index; }
const std::string &AudioChannelServer::tone_error() const { return state_->tone_error; }

// A reference to the live list: the next message read may reallocate it, and clear_messages
// empties it. messages_of gives copies instead.
const std::vector<AudioClientRecord> &AudioChannelServer::messages() const { return state_->messages; }
std::vector<AudioClientRecord> AudioChannelServer::messages_of(std::uint32_t field) const {
  std::vector<AudioClientRecord> out;
  for (const auto &m : state_->messages)
    if (m.field == field) out.push_back(m);
  return out;
}
void AudioChannelServer::clear_messages() { state_->messages.clear(); }
bool AudioChannelServer::ended() const { return state_->ended; }
// Writable on purpose of use during a session: options are read when a message is answered, so a
// change applies from the next answer on. The handshake and a timer already started are
// unaffected.
AudioChannelServer::Options &AudioChannelServer::options() { return state_->options; }

}  // namespace zul::testing
