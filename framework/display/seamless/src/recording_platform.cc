/*
 * Keeps windows, their stacking order, the key window and renderer calls as plain in-memory state
 * that other code can inspect. Each window holds a reference to its platform and edits the
 * platform's raw-pointer lists itself, so the platform must outlive its windows. The stack runs
 * back to front: raising a window appends it. A process-wide slot hands out the current platform
 * and falls back to a recording one when none was set.
 */
#include <zul/seamless/recording_platform.hpp>

#include <algorithm>
#include <mutex>

namespace zul::seamless {

RecordingWindow::~RecordingWindow() {
  owner.remove_from_stack(this);
  std::erase(owner.windows, this);
  if (owner.key == this) owner.key = nullptr;
}

void RecordingWindow::set_frame(const LocalRect &f) {
  // Counts calls, not changes: setting an equal frame still adds one, while the sink hears
  // nothing.
  frames_set += 1;
  const bool moved = f.x != frame_.x || f.y != frame_.y;
  const bool resized = f.width != frame_.width || f.height != frame_.height;
  frame_ = f;
  if (sink != nullptr) {
    if (moved) sink->did_move();
    if (resized) sink->did_resize();
  }
}

void RecordingWindow::order_front() {
  visible = true;
  owner.raise(this);
}

void RecordingWindow::order_out() {
  visible = false;
  owner.remove_from_stack(this);
  if (owner.key == this) owner.key = nullptr;
}

void RecordingWindow::make_key_and_order_front() {
  order_front();
  if (owner.key != this) {
    owner.key = this;
    if (sink != nullptr) sink->did_become_key();
  }
}

void RecordingWindow::order_above(PlatformWindow &other) {
  visible = true;
  // Erasing first keeps the window in the stack once and comes before the search, since it would
  // invalidate the iterator. Ordering C above A in [A, B, C] gives [A, C, B]; an absent other puts
  // this window on top.
  owner.remove_from_stack(this);
  auto it = std::find(owner.stack.begin(), owner.stack.end(), &other);
  if (it == owner.stack.end())
    owner.stack.push_back(this);
  else
    owner.stack.insert(it + 1, this);
}

void RecordingPlatform::raise(RecordingWindow *w) {
  remove_from_stack(w);
  stack.push_back(w);
}

void RecordingPlatform::remove_from_stack(RecordingWindow *w) { std::erase(stack, w); }

std::vector<RecordingWindow *> RecordingPlatform::visible_of(WindowRole role) const {
  std::vector<RecordingWindow *> out;
  for (RecordingWindow *w : stack)
    if (w->role == role) out.push_back(w);
  return out;
}

std::unique_ptr<PlatformWindow> RecordingPlatform::create_window(WindowRole role, const LocalRect &frame,
                                                                 WindowEventSink *sink) {
  auto w = std::make_unique<RecordingWindow>(*this, role, frame, sink);
  // The list does not own the window; the caller does, and the destructor takes the pointer out
  // again.
  windows.push_back(w.get());
  return w;
}

std::unique_ptr<FrameRenderer> RecordingPlatform::renderer_for(void *render_system) {
  if (render_system == nullptr) return nullptr;
  auto r = std::make_unique<RecordingRenderer>();
  last_renderer = r.get();
  renderers_made += 1;
  return r;
}

FrameRenderer::Begin RecordingRenderer::begin() {
  frozen += 1;
  return result;
}

void RecordingRenderer::end(bool) {
  frozen -= 1;
  ends += 1;
}

std::optional<std::size_t> RecordingRenderer::new_swap_chain() {
  // Chains are numbered from 0: with max_chains at 2, calls give 0, 1, then nullopt.
  if (chains >= max_chains) return std::nullopt;
  return chains++;
}

bool RecordingRenderer::begin_image(std::size_t chain, std::uint32_t width, std::uint32_t height) {
  return chain < chains && width != 0 && height != 0;
}

FrameRenderer::Drawn RecordingRenderer::draw(std::size_t chain, const ServerRect &rect) {
  draws.push_back(rect);
  return {true, chain};
}

// ---- the process's platform ----

namespace {

struct RecordingPlatformSlot {
  std::mutex mutex;
  std::shared_ptr<SeamlessPlatform> platform;
};

RecordingPlatformSlot &recording_platform_slot() {
  // Never freed, so the slot stays usable while other static objects are destroyed at exit.
  static auto *s = new RecordingPlatformSlot();
  return *s;
}

}  // namespace

void set_platform(std::shared_ptr<SeamlessPlatform> p) {
  auto &s = recording_platform_slot();
  std::lock_guard l(s.mutex);
  s.platform = std::move(p);
}

std::shared_ptr<SeamlessPlatform> platform() {
  auto &s = recording_platform_slot();
  std::lock_guard l(s.mutex);
  if (!s.platform) {
    auto r = std::make_shared<RecordingPlatform>();
    r->follow_snapshot = true;
    s.platform = std::move(r);
  }
  return s.platform;
}

bool RecordingPlatform::key_down(const KeyEventRecord &key) {
  // Loops over a copy, so a monitor may add another while it runs. The first to return true ends
  // the search.
  for (auto &m : std::vector<std::function<bool(const KeyEventRecord &)>>(key_monitors))
    if (m(key)) return true;
  return false;
}

std::shared_ptr<void> RecordingPlatform::observe_screens(std::function<void()> changed) {
  auto token = std::make_shared<std::function<void()>>(std::move(changed));
  // Held weakly here: dropping the returned token ends the subscription.
  screen_observers.push_back(token);
  return token;
}

void RecordingPlatform::notify_screens_changed() {
  // Strong references are gathered first, so a callback may subscribe or drop tokens without
  // disturbing the loop.
  std::vector<std::shared_ptr<std::function<void()>>> live;
  for (auto &w : screen_observers)
    if (auto s = w.lock()) live.push_back(std::move(s));
  for (auto &f : live) (*f)();
}

}  // namespace zul::seamless
