// Re-reads of what a person sees, after a model announced a change.
//
// A model tells its readers before a change lands, so a widget reads the
// new value a moment later, from the main loop. That moment is queued at
// the default priority, never at an idle one: a main loop that draws a
// streaming desktop without a pause (a busy machine, a software renderer)
// is never idle, and a re-read queued at idle priority waited behind every
// frame while the control kept showing what was true at the start.
//
// Rereads coalesces: any number of changes before the re-read runs make one
// run of it. Its owner's end cancels a pending run, so a re-read never
// reaches a widget that is gone.
//
// Not through glibmm's idle signal: glibmm (2.74) leaves an idle source at
// the idle priority when asked for Glib::PRIORITY_DEFAULT (it sets the
// priority only when it differs from the default one, and an idle source
// starts at the idle priority), so a "default priority" idle callback
// starved all the same. The viewer queues its main-loop work through these
// helpers only (the test zulviewer_no_glibmm_idle checks the sources).
#pragma once

#include <functional>
#include <memory>

namespace zul::viewer {

// Work to run once, soon, on the main loop at the default priority: what
// must follow the current handler (a switch put back once its own handler
// is over, a focus given once a row is laid out). Bound to `alive`: it does
// not run once `alive` is gone.
void run_soon(std::weak_ptr<void> alive, std::function<void()> work);
// The same for work that guards its own lifetimes.
void run_soon(std::function<void()> work);
// Background work for when the main loop has nothing else to do: the
// release of what a window that is gone held. Never what a person waits for.
void run_when_idle(std::function<void()> work);
// Work at a priority of the caller's choice (GLib's G_PRIORITY_*).
void run_at_priority(int priority, std::function<void()> work);

class Reread {
 public:
  // `action` reads the models again and updates what shows them.
  explicit Reread(std::function<void()> action);
  ~Reread();
  Reread(const Reread &) = delete;
  Reread &operator=(const Reread &) = delete;

  // Queues one run of the action (none more while one is queued).
  void schedule();
  // Whether a run is queued.
  bool pending() const;

  // A callable that schedules this re-read while it lives (and does
  // nothing after): for a model's persistent watch.
  std::function<void()> trigger() const;

  // Schedules the re-read after every change `track` announces, from now on,
  // as long as this lives. `track` registers a one-shot action for the
  // next change (an Observable's track); it is called again right inside
  // each announcement, so the model holds one action of this re-read at a
  // time however often the re-read runs.
  void follow(std::function<void(std::function<void()>)> track);

  template <class Model>
  void follow_value(const Model &model) {
    follow([&model](std::function<void()> next) { model.track(std::move(next)); });
  }

  // What a queued run needs (the action, the queued source): the main
  // loop's side of it lives in reread.cc.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zul::viewer
