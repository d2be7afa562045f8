/*
 * Assigns display views to the heads of the current layout, one slot per head, and drives the
 * mapping through the ViewOperations it is given. A layout with new geometry empties the slots and
 * resizes them to its heads; a later call to map fills them again. Protection and scaling are
 * remembered in the mapper, so they reach views mapped afterwards as well as those already shown.
 * The render system comes from a lock-guarded cell that is filled once, and the input handler is
 * held only weakly.
 */
#include <zul/display/display_mapper.hpp>

#include <fmt/format.h>
#include <zul/log.hpp>

namespace zul::display {
namespace {
constexpr std::string_view kTarget = "ZUL:mapper";

// Takes over a reference the caller already owns and drops it at scope exit, so early returns in
// map leak nothing. Null is accepted; copying is deleted because two owners would unref the same
// object twice.
struct ObjectRef {
  GObject *object;
  explicit ObjectRef(GObject *o) : object(o) {}
  ObjectRef(const ObjectRef &) = delete;
  ObjectRef &operator=(const ObjectRef &) = delete;
  ~ObjectRef() {
    if (object) g_object_unref(object);
  }
};

}  // namespace

RenderSystemCell::~RenderSystemCell() {
  if (render_system_) g_object_unref(render_system_);
}

// Only the first call stores an object, with a reference of its own; later calls return false and
// leave the first in place.
bool RenderSystemCell::set(GObject *render_system) {
  std::lock_guard l(m_);
  if (render_system_) return false;
  render_system_ = G_OBJECT(g_object_ref(render_system));
  return true;
}

// The reference is taken under the lock and belongs to the caller, who must unref it. Null until
// set has succeeded.
GObject *RenderSystemCell::get() const {
  std::lock_guard l(m_);
  return render_system_ ? G_OBJECT(g_object_ref(render_system_)) : nullptr;
}

std::string display_view_debug_text(const ZulDisplayView *view) {
  return fmt::format("DisplayView {{ inner: {} }}", static_cast<const void *>(view));
}

std::string display_mapping_debug_text(const DisplayMapping &mapping) {
  return fmt::format("DisplayMapping {{ view: {}, head_index: {} }}", display_view_debug_text(mapping.view),
                     mapping.head_index);
}

DisplayMapper::DisplayMapper(std::shared_ptr<ViewOperations> ops, std::shared_ptr<RenderSystemCell> render_system,
                             GObject *input_handler)
    : ops_(std::move(ops)), render_system_(std::move(render_system)) {
  g_weak_ref_init(&input_handler_, input_handler);
}

// Drops the two references each slot holds, without the unmap calls that release_slot makes.
DisplayMapper::~DisplayMapper() {
  for (auto &slot : slots_) {
    if (!slot) continue;
    ops_->view_unref(slot->view);
    g_object_unref(slot->mappable_view);
  }
  g_weak_ref_clear(&input_handler_);
}

// Unmaps while both references are still held, then drops them. The slot must be occupied.
void DisplayMapper::release_slot(std::optional<Slot> &slot) {
  ops_->view_unmap(slot->view);
  ops_->mappable_view_unmap(slot->mappable_view);
  ops_->view_unref(slot->view);
  g_object_unref(slot->mappable_view);
  slot.reset();
}

void DisplayMapper::set_display_layout(const DisplayLayout &layout) {
  // With equal geometry the stored layout is kept too, not replaced by the new one.
  if (layout_ && DisplayLayoutComparator::geometry().compare_inner(*layout_, layout)) {
    ZUL_LOG_DEBUG(kTarget, "Geometry unchanged, preserving existing mappings");
    return;
  }
  layout_ = layout;
  ZUL_LOG_DEBUG(kTarget, "Updating mappings, count: {}", layout.heads().size());
  for (auto &slot : slots_)
    if (slot) release_slot(slot);
  // Done after the releases, since emptying a slot does not itself drop its references. From here
  // slots_ has one entry per head of layout_, which lets map index both alike.
  slots_.assign(layout.heads().size(), std::nullopt);
  update_protection();
  ZUL_LOG_DEBUG(kTarget, "Updated mappings");
}

wuk::Result<wuk::Ok, std::string> DisplayMapper::map(std::span<const DisplayMapping> mappings) {
  ZUL_LOG_DEBUG(kTarget, "Mapping, mode=1:1");
  // An empty list needs no layout or render system, so clearing works before either is there.
  if (mappings.empty()) {
    for (auto &slot : slots_) {
      if (!slot) continue;
      ZUL_LOG_DEBUG(kTarget, "Unmapping {} as its head index differs from the provided one",
                    display_view_debug_text(slot->view));
      release_slot(slot);
    }
    update_protection();
    ZUL_LOG_DEBUG(kTarget, "Cleared mappings");
    return wuk::ok;
  }
  if (!layout_) {
    return wuk::err(std::string("No display layout available"));
  }
  ObjectRef render_system(render_system_->get());
  if (!render_system.object) {
    return wuk::err(std::string("No render system available"));
  }
  // The owner keeps the input handler alive as long as the mapper; should it
  // be gone anyway, refuse before anything changes.
  ObjectRef input_handler(G_OBJECT(g_weak_ref_get(&input_handler_)));
  if (!input_handler.object) {
    return wuk::err(std::string("No input handler available"));
  }

  // Validate the whole list first.
  const std::size_t n_heads = layout_->heads().size();
  // The view requested for each head, null where none is. With two heads, (A,0) (B,1) (A,0)
  // passes, the repeat being skipped; (A,0) (B,0) and (A,0) (A,1) are both refused. No slot has
  // been touched yet, so an error keeps the current mappings.
  std::vector<ZulDisplayView *> wanted(n_heads, nullptr);
  std::vector<std::pair<std::uint32_t, ZulDisplayView *>> seen;  // (hash, view)
  for (const DisplayMapping &m : mappings) {
    if (m.head_index >= n_heads) {
      return wuk::err(std::string(fmt::format("Mapping {} specifies an head that is out of range of the current layout",
                                                   display_mapping_debug_text(m))));
    }
    ZulDisplayView *&entry = wanted[m.head_index];
    if (entry) {
      if (ops_->view_equal(entry, m.view)) continue;  // a repeated identical mapping
      return wuk::err(std::string(fmt::format("{} is referencing more than one head", display_view_debug_text(m.view))));
    }
    const std::uint32_t hash = ops_->view_hash(m.view);
    for (const auto &[h, v] : seen) {
      // Equal hashes alone may be a collision, so view_equal decides.
      if (h == hash && ops_->view_equal(v, m.view)) {
        return wuk::err(std::string(fmt::format("{} is referenced by more than one mapping",
                                                     display_view_debug_text(m.view))));
      }
    }
    seen.emplace_back(hash, m.view);
    entry = m.view;
  }

  // Keep what stays on its head, unmap the rest.
  for (std::size_t i = 0; i < n_heads; ++i) {
    auto &slot = slots_[i];
    if (!slot) continue;
    if (wanted[i] && ops_->view_equal(slot->view, wanted[i])) {
      ZUL_LOG_DEBUG(kTarget, "Keeping {} as its head index is the same as the provided one",
                    display_view_debug_text(slot->view));
      continue;
    }
    ZUL_LOG_DEBUG(kTarget, "Unmapping {} as its head index differs from the provided one",
                  display_view_debug_text(slot->view));
    release_slot(slot);
  }

  // Map the views whose slot is empty, in head order.
  for (std::size_t i = 0; i < n_heads; ++i) {
    // Runs as a second pass so that a view changing heads is unmapped before it is mapped again:
    // going from A,B to B,A releases both slots first, then maps B on head 0 and A on head 1.
    if (!wanted[i] || slots_[i]) continue;
    GObject *mappable = ops_->mappable_view_new(input_handler.object, render_system.object, focus_tracker_.c_ptr());
    ZUL_LOG_DEBUG(kTarget, "Mapping {} as its head index differs from the current one",
                  display_view_debug_text(wanted[i]));
    const ZulRect rect = layout_->heads()[i].rect.to_c();
    ops_->mappable_view_map(mappable, rect, scaling_);
    ops_->view_map(wanted[i], mappable);
    // The slot takes its own reference on the view and keeps the one that came with the new
    // mappable view; release_slot or the destructor drops both.
    slots_[i] = Slot{ops_->view_ref(wanted[i]), mappable};
  }
  // New mappable views have not been given the protection setting yet; this applies it to them
  // along with the kept ones.
  update_protection();
  ZUL_LOG_DEBUG(kTarget, "Mapped");
  return wuk::ok;
}

void DisplayMapper::update_protection() {
  std::size_t count = 0;
  for (const auto &slot : slots_) count += slot.has_value();
  ZUL_LOG_INFO(kTarget, "{} capture protection to {} toplevel windows", capture_protection_ ? "Adding" : "Removing",
               count);
  for (const auto &slot : slots_)
    if (slot) ops_->mappable_view_set_capture_protection(slot->mappable_view, capture_protection_);
}

void DisplayMapper::set_capture_protection(bool protect) {
  if (protect == capture_protection_) return;
  capture_protection_ = protect;
  update_protection();
}

void DisplayMapper::request_scaling(bool scaling) {
  scaling_ = scaling;
  for (const auto &slot : slots_)
    if (slot) ops_->mappable_view_set_scaling(slot->mappable_view, scaling);
}

// Each view carries a new reference that the caller must drop. Empty slots are skipped, so
// positions are not head indexes: with only head 1 mapped, its view is at position 0.
std::vector<ZulDisplayView *> DisplayMapper::display_views() const {
  std::vector<ZulDisplayView *> out;
  for (const auto &slot : slots_)
    if (slot) out.push_back(ops_->view_ref(slot->view));
  return out;
}

}  // namespace zul::display
