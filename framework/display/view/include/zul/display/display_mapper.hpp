// The display mapper: which local display view shows which head of the
// current layout. One view per head ("1:1"); each mapped view gets its own
// mappable view, the render target that draws that head's part of the remote
// desktop. It also applies scaling and capture protection to every mapped
// view and owns the focus tracker the mappable views report to.
//
// Used on one thread, the one that owns the views. The views and mappable
// views are the frame pipeline's objects; the mapper reaches them through
// ViewOperations, which the frame pipeline implements over its C functions
// (zul_display_view_*, zul_cocoa_mappable_view_new, zul_mappable_view_*).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include <wuk/runtime/result.h>
#include <zul/display/display_layout.hpp>
#include <zul/display/focus_tracker.hpp>

// The frame pipeline's display view (a boxed table of the view owner's
// functions); opaque here.
typedef struct _ZulDisplayView ZulDisplayView;

namespace zul::display {

class ViewOperations {
 public:
  virtual ~ViewOperations() = default;
  virtual ZulDisplayView *view_ref(ZulDisplayView *view) = 0;
  virtual void view_unref(ZulDisplayView *view) = 0;
  // Same platform view.
  virtual bool view_equal(ZulDisplayView *a, ZulDisplayView *b) = 0;
  virtual std::uint32_t view_hash(ZulDisplayView *view) = 0;
  // The display view hosts what the mappable view renders / nothing.
  virtual void view_map(ZulDisplayView *view, GObject *mappable_view) = 0;
  virtual void view_unmap(ZulDisplayView *view) = 0;
  // A new mappable view (full reference) on the input handler, render system
  // and focus tracker.
  virtual GObject *mappable_view_new(GObject *input_handler, GObject *render_system, ZulFocusTracker *tracker) = 0;
  virtual void mappable_view_map(GObject *mappable_view, const ZulRect &rect, bool scaling) = 0;
  virtual void mappable_view_unmap(GObject *mappable_view) = 0;
  virtual void mappable_view_set_scaling(GObject *mappable_view, bool scaling) = 0;
  virtual void mappable_view_set_capture_protection(GObject *mappable_view, bool protect) = 0;
};

// The connection's render system once it exists: set once, read by anyone.
class RenderSystemCell {
 public:
  RenderSystemCell() = default;
  RenderSystemCell(const RenderSystemCell &) = delete;
  RenderSystemCell &operator=(const RenderSystemCell &) = delete;
  ~RenderSystemCell();
  // Takes a reference; false (and nothing kept) when already set.
  bool set(GObject *render_system);
  // A new reference, or NULL while unset.
  GObject *get() const;

 private:
  mutable std::mutex m_;
  GObject *render_system_ = nullptr;
};

// The request for one view: show head `head_index` of the current layout
// (its sorted order). The view is borrowed for the call.
struct DisplayMapping {
  ZulDisplayView *view = nullptr;
  std::uint32_t head_index = 0;
};

// "DisplayView { inner: 0x... }" and "DisplayMapping { view: ..., head_index: N }".
std::string display_view_debug_text(const ZulDisplayView *view);
std::string display_mapping_debug_text(const DisplayMapping &mapping);

class DisplayMapper {
 public:
  // Keeps a weak reference to the input handler.
  DisplayMapper(std::shared_ptr<ViewOperations> ops, std::shared_ptr<RenderSystemCell> render_system,
                GObject *input_handler);
  DisplayMapper(const DisplayMapper &) = delete;
  DisplayMapper &operator=(const DisplayMapper &) = delete;
  // Releases its references; does not unmap the views.
  ~DisplayMapper();

  // A layout of another geometry drops every mapping (map again afterwards);
  // one that differs only in names or dpi keeps them.
  void set_display_layout(const DisplayLayout &layout);
  // Validates the whole list before changing anything; an error (its text)
  // leaves everything as it was. An empty list clears.
  wuk::Result<wuk::Ok, std::string> map(std::span<const DisplayMapping> mappings);
  void set_capture_protection(bool protect);
  void request_scaling(bool scaling);
  // Re-applies the capture-protection flag to every mapped view.
  void update_protection();
  // The views of the occupied slots in slot order, each a new reference.
  std::vector<ZulDisplayView *> display_views() const;
  FocusChangeStream focus_change_events() { return focus_tracker_.events(); }
  // The application's focus in seamless mode is reported under 1.
  void report_seamless_focus(std::uintptr_t reporter, bool focused) { focus_tracker_.set_focus(reporter, focused); }

  const FocusTracker &focus_tracker() const noexcept { return focus_tracker_; }
  const std::optional<DisplayLayout> &layout() const noexcept { return layout_; }

 private:
  struct Slot {
    ZulDisplayView *view;
    GObject *mappable_view;
  };
  void release_slot(std::optional<Slot> &slot);

  std::shared_ptr<ViewOperations> ops_;
  std::shared_ptr<RenderSystemCell> render_system_;
  GWeakRef input_handler_;
  FocusTracker focus_tracker_;
  std::optional<DisplayLayout> layout_;
  std::vector<std::optional<Slot>> slots_;
  bool scaling_ = false;
  bool capture_protection_ = false;
};

}  // namespace zul::display
