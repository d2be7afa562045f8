// Random window records, layouts, clock steps and clean-ups through the
// handler on the recording window system. Properties: every window id is
// tracked at most once as a window and once as an overlay, every native
// window has a record, and the tables stay within what the input named
// (ids come from one byte, so at most 256 of each).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <zul/seamless/handle.hpp>
#include <zul/seamless/handler.hpp>
#include <zul/seamless/recording_platform.hpp>

#include "manual_scheduler.hpp"

namespace {

// Cursor over the fuzz input. Once the bytes run out every read gives 0, so a step cut short still
// gets all its arguments.
struct FuzzBytes {
  const std::uint8_t *p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    // First byte highest: 01 02 03 04 reads as 0x01020304, and with only 01 02 left the result is
    // 0x01020000.
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return v;
  }
};

void fuzz_check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Reads the input as a list of steps: one byte picks the action, the following ones supply its
// arguments, and the properties are checked after each step.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace zs = zul::seamless;
  zs::record_main_thread();
  auto clock = std::make_shared<seamless_test::ManualScheduler>();
  zs::set_main_scheduler(clock);
  auto platform = std::make_shared<zs::RecordingPlatform>();
  platform->screen_list = {{"a-0", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2, true},
                           {"b-1", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1, false}};
  zs::set_platform(platform);
  auto state = std::make_shared<zs::ConnState>();
  zs::register_state(state);
  state->set_active(true);
  std::size_t commands = 0;
  state->rect_command_sender.set([&](std::int32_t, std::uint64_t, std::int32_t, std::int32_t, std::uint32_t,
                                     std::uint32_t) { ++commands; });
  // The callback does nothing: the call is made so that the state has a handler, which the next
  // lines fetch and require.
  zs::with_handler(state, [](zs::MacosPlatformHandler &) {});
  zs::MacosPlatformHandler *h = zs::handler_of(state->id());
  fuzz_check(h != nullptr);
  FuzzBytes in{data, size};
  int render_system = 0;
  // Each pass consumes at least the selector byte, so the loop ends.
  while (in.n > 0) {
    switch (in.u8() % 8) {
      case 0:
      case 1: {
        zs::WindowData r;
        r.window_id = in.u8();
        // Swaps 255 for the all-ones id, which already contains kOverlayBit; the count of possible
        // ids stays 256.
        if (r.window_id == 255) r.window_id = ~0ull;
        r.process_name = (in.u8() & 1) ? "app" : "";
        r.process_id = in.u8() & 3;
        r.title = std::string(in.u8() % 8, 't');
        r.x = static_cast<std::int32_t>(in.u32());
        r.y = static_cast<std::int32_t>(in.u32());
        // The random shift of 0 to 31 mixes tiny and huge sizes: 0xFFFFFFFF shifted by 28 gives
        // 15, by 0 the full 4294967295.
        r.width = in.u32() >> (in.u8() % 32);
        r.height = in.u32() >> (in.u8() % 32);
        r.state = in.u8() % 15;
        r.attributes = in.u8();
        r.z_order = in.u8() % 6;
        h->create_or_update_window(r, in.u32());
        break;
      }
      case 2: {
        std::vector<zs::HeadRecord> heads(in.u8() % 4);
        for (auto &hd : heads) hd = {"h", in.u32(), in.u32(), in.u32() >> (in.u8() % 32), in.u32() >> (in.u8() % 32), std::nullopt};
        // Keeps the top 12 bits, so each side is 0 to 4095.
        h->set_head_size(in.u32() >> 20, in.u32() >> 20);
        h->set_server_layout(heads);
        h->after_layout_change();
        break;
      }
      case 3: clock->advance(in.u8() * 10); break;
      case 4: h->apply_z_order(in.u8()); break;
      case 5: h->cleanup_windows_only(); break;
      case 6:
        h->set_render_system(&render_system);
        h->render_frame();
        break;
      case 7: h->handle_seamless_command(in.u8() % 14, in.u8()); break;
    }
    // Fetched again after the step instead of trusting the earlier pointer; a step that leaves the
    // state without a handler fails here.
    h = zs::handler_of(state->id());
    fuzz_check(h != nullptr);
    fuzz_check(h->record_count() <= 256 && h->native_window_count() <= h->record_count());
    for (auto &[id, nw] : h->native_windows) {
      fuzz_check(h->window_manager.windows.contains(id));
      fuzz_check(state->window_id_of(nw.window.get()) == id);
      fuzz_check(state->window_id_of(nw.overlay.get()) == (id | zs::kOverlayBit));
    }
    // A native window is tracked twice, as window and as overlay: 3 native windows mean exactly 6
    // tracked entries.
    fuzz_check(state->tracked_count() == 2 * h->native_window_count());
    // One platform window beyond the pairs is allowed, so 3 native windows permit up to 7.
    fuzz_check(platform->windows.size() <= 2 * h->native_window_count() + 1);
    fuzz_check(h->nudge_targets.size() <= h->record_count());
  }
  // Moves the clock far ahead while the handler, scheduler and platform are still in place; the
  // handler is shut down before the two globals are cleared for the next input.
  clock->advance(100000);
  zs::shutdown_handler(state);
  zs::set_main_scheduler(nullptr);
  zs::set_platform(nullptr);
  return 0;
}
