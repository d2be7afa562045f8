/*
 * Queues work on GLib's default main context as one-shot sources, and folds repeated requests for
 * a re-read into one queued run. The free functions hand a closure on the heap to a source that
 * deletes it afterwards. A Reread keeps its source in a shared State instead, where a non-null
 * pointer means that a run is queued; scheduling sets it and reread_run empties it.
 */
#include "platform/reread.hpp"

#include <utility>

#include <glib.h>

namespace zul::viewer {

struct Reread::State {
  std::function<void()> action;
  GSource *source = nullptr;
};

namespace {

using RereadTrack = std::function<void(std::function<void()>)>;

struct SoonWork {
  std::weak_ptr<void> alive;
  bool bound = true;
  std::function<void()> work;
};

gboolean soon_run(gpointer data) {
  auto *w = static_cast<SoonWork *>(data);
  // An empty weak_ptr also reads as expired, so `bound` keeps work without an owner from being
  // dropped.
  if ((!w->bound || !w->alive.expired()) && w->work) w->work();
  return G_SOURCE_REMOVE;
}

void soon_free(gpointer data) { delete static_cast<SoonWork *>(data); }

GSource *reread_attach(GSourceFunc run, gpointer data, GDestroyNotify free_data) {
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, data, free_data);
  g_source_attach(source, g_main_context_default());
  return source;
}

}  // namespace

void run_soon(std::weak_ptr<void> alive, std::function<void()> work) {
  // The context holds its own reference once attached, so dropping ours leaves the source queued.
  g_source_unref(reread_attach(soon_run, new SoonWork{std::move(alive), true, std::move(work)}, soon_free));
}

void run_soon(std::function<void()> work) { run_at_priority(G_PRIORITY_DEFAULT, std::move(work)); }

void run_when_idle(std::function<void()> work) { run_at_priority(G_PRIORITY_DEFAULT_IDLE, std::move(work)); }

void run_at_priority(int priority, std::function<void()> work) {
  GSource *source = reread_attach(soon_run, new SoonWork{{}, false, std::move(work)}, soon_free);
  g_source_set_priority(source, priority);
  g_source_unref(source);
}

namespace {

gboolean reread_run(gpointer data) {
  auto *state = static_cast<Reread::State *>(data);
  // Cleared before the action, so that a schedule() made from inside it queues a new run.
  g_source_unref(std::exchange(state->source, nullptr));
  // The action may end the re-read's owner, and this state with it: it
  // runs from a copy, and nothing of the state is touched after it.
  auto action = state->action;
  if (action) action();
  return G_SOURCE_REMOVE;
}

void schedule_state(const std::shared_ptr<Reread::State> &state) {
  if (state->source) return;
  // The source gets a bare pointer, so ~Reread must destroy it before the state goes.
  state->source = reread_attach(reread_run, state.get(), nullptr);
}

void reread_arm(std::weak_ptr<Reread::State> state, std::shared_ptr<RereadTrack> track) {
  (*track)([state, track] {
    auto s = state.lock();
    if (!s) return;
    // Three changes before the loop turns register three times, yet queue one source.
    reread_arm(state, track);
    schedule_state(s);
  });
}

}  // namespace

Reread::Reread(std::function<void()> action) : state_(std::make_shared<State>()) { state_->action = std::move(action); }

Reread::~Reread() {
  if (state_->source) {
    g_source_destroy(state_->source);
    g_source_unref(state_->source);
    state_->source = nullptr;
  }
}

void Reread::schedule() { schedule_state(state_); }

bool Reread::pending() const { return state_->source != nullptr; }

std::function<void()> Reread::trigger() const {
  return [state = std::weak_ptr<State>(state_)] {
    if (auto s = state.lock()) schedule_state(s);
  };
}

void Reread::follow(std::function<void(std::function<void()>)> track) {
  reread_arm(state_, std::make_shared<RereadTrack>(std::move(track)));
}

}  // namespace zul::viewer
