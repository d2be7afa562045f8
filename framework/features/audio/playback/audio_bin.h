// What the player and the grabber do alike with the bin each runs on an
// audio engine (one of its own, or one shared with the other): parsing the
// bin from its launch description, setting it up on the engine with a bus
// handler that holds its owner weakly, switching it on and off, and the bus
// messages both read the same way. The texts name the owner ("player",
// "grabber"); what only one of them does stays with it.
#pragma once

#include <glib-object.h>
#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>

#include "playback/audio_engine.h"

namespace zul::features::audio {

enum class AudioRunState { Stopped, Starting, Playing };

// How an owner is named in its texts, and where they go.
struct AudioBinKind {
  const char *target;  // the log target
  const char *name;    // "player"
  const char *title;   // "Player"
};

// An owner's bin on its engine: the run state and how the engine is held.
struct AudioBinRun {
  AudioRunState run = AudioRunState::Stopped;
  std::unique_ptr<AudioController> controller;
};

// A custom buffer meta of that name, registered once (in class_init).
void audio_register_meta(const char *name);

// Switches the bin the controller holds to NULL (a failure is logged) and
// lets the controller go.
void audio_bin_release(const AudioBinKind &kind, AudioBinRun &run);

// The owner's bin and the two elements its code drives, each one reference.
struct AudioBinEnds {
  GstElement *bin = nullptr;
  GstElement *src = nullptr;
  GstElement *sink = nullptr;
  // Lets all three go (on a failure after the parse).
  void release();
};

// The bin from the owner's launch description (logged at debug level
// first) with its elements named `src` and `sink`: the parser's error, or
// "Failed to get <name> element", or, when `src_is` refuses the source,
// "Failed to cast <name> element".
wuk::Result<AudioBinEnds, ErrorPtr> audio_bin_parse(const AudioBinKind &kind, const std::string &description,
                                                    const char *src, const char *sink,
                                                    bool (*src_is)(GstElement *) = nullptr);

// Adds a bin to the engine; the owner's setup hands it the bin it built
// and its bus handler.
using AudioAddBin = std::function<wuk::Result<wuk::Ok, ErrorPtr>(GstElement *bin, BusCallback callback)>;

// Sets an owner up on an engine of its own (`shared` null) or on a shared
// one: refused while it runs; `build` builds its bin, adds it through the
// function it is given and returns it (the owner keeps its own reference).
wuk::Result<wuk::Ok, ErrorPtr> audio_bin_setup(const AudioBinKind &kind, AudioBinRun &run, AudioEngine *shared,
                                               const std::function<wuk::Result<GstElement *, ErrorPtr>(const AudioAddBin &)> &build);

// A bus handler that calls `handler` with the owner while it lives.
template <class Owner>
BusCallback audio_bus_callback(std::shared_ptr<GWeakRef> weak, void (*handler)(Owner *, GstElement *, GstMessage *)) {
  return [weak = std::move(weak), handler](GstElement *bin, GstMessage *message) {
    auto *owner = static_cast<Owner *>(g_weak_ref_get(weak.get()));
    if (owner == nullptr) return;
    handler(owner, bin, message);
    g_object_unref(owner);
  };
}

// Switches the bin to PLAYING; false (logged) when it runs already, has no
// engine or refuses. `starting` runs just before the switch (the owner's
// "Starting ..." line and what it resets); the state is Starting after.
bool audio_bin_start(const AudioBinKind &kind, AudioBinRun &run, const std::function<void()> &starting);
// Switches the bin to NULL; false (logged) when it is stopped already, has
// no engine or refuses; the state is Stopped after.
bool audio_bin_stop(const AudioBinKind &kind, AudioBinRun &run);

enum class AudioBusSeen {
  Handled,  // an error or a state change, taken care of
  Started,  // the bin has reached PLAYING while starting: now Playing
  Other,    // another message, for the owner
};
// An error while running: logged, and `failed` (which stops the owner and
// tells of the error) is called with it. A state change of the bin itself:
// logged, and the end of the start.
AudioBusSeen audio_bin_bus_message(const AudioBinKind &kind, AudioBinRun &run, GstElement *bin, GstMessage *message,
                                   const std::function<void(GError *)> &failed);

}  // namespace zul::features::audio
