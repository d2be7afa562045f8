// The property bridge driven by random sequences: property writes and bare
// notifies on the fake client's components, configuration signals, client
// statuses, objects created and released, setters and reads on the viewer's
// side. Every observer must run on the main context; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <zul/cocoa/client.hpp>

#include "bridge_fixture.hpp"

using namespace zul::cocoa;
using namespace zul::cocoa::testing;

namespace {

// Decodes the input as pairs of bytes, an operation and its argument, and plays them against one
// fake connection. Changes on the SDK side go through fake.sdk().run, while the viewer's objects
// are used directly on the thread that entered the function. Observers compare their thread with
// that one and record a mismatch in a shared flag. The flag is read only after queued work is
// drained and the connection's scope has closed. An exhausted input yields zeros, so an odd last
// byte gets argument 0.
struct BridgeFuzzInput {
  const std::uint8_t *p;
  std::size_t n;
  std::uint8_t next() { return n == 0 ? 0 : (--n, *p++); }
};

const char *const kBridgeFuzzAudioNames[] = {"playback-status", "recording-status", "playback-volume",
                                             "enable-microphone", "enable-echo-cancellation"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Two bytes per step, so 512 bytes bound a run to 256 steps.
  if (size > 512) return 0;
  BridgeFuzzInput in{data, size};
  zul::testing::MainLoop loop;
  const std::thread::id main = std::this_thread::get_id();
  bool off_main = false;
  {
    // Declared before the objects that use its handle, so it is destroyed after them.
    FakeConnection fake(loop);
    std::vector<std::shared_ptr<ZulCocoaAudio>> audios;
    std::shared_ptr<ZulCocoaClient> client;
    auto watch = [&](properties::ObservableObject &o, const char *key) {
      o.addObserver(key, [&off_main, main](const std::string &, bool) {
        if (std::this_thread::get_id() != main) off_main = true;
      });
    };
    while (in.n > 0) {
      std::uint8_t op = in.next(), arg = in.next();
      switch (op % 9) {
        case 0:  // a new audio object
          if (audios.size() < 4) {
            audios.push_back(ZulCocoaAudio::initPrivate(fake.handle()));
            for (const char *k : {"playbackVolume", "microphone", "playbackStatus"}) watch(*audios.back(), k);
          }
          break;
        case 1:  // release one
          // The emptiness test also keeps the modulo from dividing by zero; with 3 objects, arg 7
          // erases index 1.
          if (!audios.empty()) audios.erase(audios.begin() + arg % audios.size());
          break;
        case 2:  // the GObject changes
          fake.sdk().run([&] {
            GObject *audio = fake.component(Component::Audio);
            const char *name = kBridgeFuzzAudioNames[arg % 5];
            GParamSpec *p = g_object_class_find_property(G_OBJECT_GET_CLASS(audio), name);
            GValue v = G_VALUE_INIT;
            // Initialised with the property's own type, so the branches below can pick the
            // matching setter.
            g_value_init(&v, p->value_type);
            // Stays within 0.0 to 1.0: arg 250 gives 48, hence 0.48.
            if (G_VALUE_HOLDS_DOUBLE(&v)) g_value_set_double(&v, (arg % 101) / 100.0);
            else if (G_VALUE_HOLDS_BOOLEAN(&v)) g_value_set_boolean(&v, arg & 1);
            else g_value_set_enum(&v, arg % 7);
            g_object_set_property(audio, name, &v);
            g_value_unset(&v);
          });
          break;
        case 3:  // a notify without a change
          fake.sdk().run([&] { g_object_notify(fake.component(Component::Audio), kBridgeFuzzAudioNames[arg % 5]); });
          break;
        case 4:  // the viewer writes
          if (!audios.empty()) {
            auto &a = audios[arg % audios.size()];
            // Bit 0 picks the setter and bit 1 the microphone value: 3 switches it on, 1 off, and
            // even values set the volume.
            if (arg & 1) a->setMicrophone(arg & 2);
            else a->setPlaybackVolume((arg % 101) / 100.0);
          }
          break;
        case 5:  // the viewer reads
          for (auto &a : audios) (void)a->playbackVolume(), (void)a->microphone(), (void)a->playbackStatus();
          break;
        case 6:  // the client object and the statuses
          if (!client) {
            // Happens once per run, and this step's arg goes unused; later steps of this kind set
            // a status.
            client = ZulCocoaClient::init("fuzz", std::string("localhost"), 0, 0, 0, nullptr, std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt);
            client->createConnection(zul_cocoa_connection_proxy_clone(fake.handle()));
            watch(*client, "status");
          } else {
            fake.sdk().run([&] {
              zul::session::client::set_status(fake.client(), static_cast<zul::session::ClientStatus>(arg % 8));
            });
          }
          break;
        case 7:  // a configuration signal
          fake.sdk().run([&] {
            // The emission is variadic, so the argument is cast to the exact type it is read as.
            g_signal_emit_by_name(fake.component(Component::Display), "configuration-received", gboolean(arg & 1));
          });
          break;
        default:  // let the main context run
          // One to eight non-blocking turns, so callbacks interleave with later steps at varying
          // points.
          for (int i = 0; i < (arg % 8) + 1; ++i) g_main_context_iteration(loop.context(), FALSE);
          break;
      }
    }
    fake.sdk().run([] { return 0; });
    // Runs until a turn dispatches nothing, while the observed objects still exist.
    while (g_main_context_iteration(loop.context(), FALSE)) {
    }
  }
  // Placed after the scope so that observers run during destruction count too.
  if (off_main) std::abort();
  return 0;
}
