// libFuzzer target: frames an extension writes, handled by an extension
// record as it handles them after each read (decode, every request's
// checks and answers), on a record whose child does not run, so the
// answers stay queued.
//
// Properties: handling stops at the first frame that does not decode (as
// the record stops the extension), each frame queues at most one answer,
// and the queue is freed with the record.
#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "extensions/extension_private.hpp"
#include "extensions/protocol/extension_protocol.hpp"
#include "zul/zul-extensions-extension.h"

namespace ext = zul::features::extensions;

namespace {

ZulExtensionManifest *process_fuzz_manifest() {
  static ZulExtensionManifest *manifest = [] {
    char *dir = g_dir_make_tmp("zul-process-fuzz-XXXXXX", nullptr);
    const std::string path = std::string(dir) + "/fuzz.json";
    const std::string text =
        R"({"name": "fuzz", "description": "d", "path": "/bin/true", "start_on_server": false, )"
        R"("start_on_client": true, "virtual_channel_namespace": "ns.example", "termination_timeout": 0})";
    g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
    ZulExtensionManifest *m = zul_extension_manifest_from_path(path.c_str(), nullptr);
    g_unlink(path.c_str());
    g_rmdir(dir);
    g_free(dir);
    if (m == nullptr) std::abort();
    return m;
  }();
  return manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the party: naming and metrics differ by it.
  const bool first_party = (data[0] & 1) != 0;
  ZulExtensionsExtension *record = zul_extensions_extension_new(1, process_fuzz_manifest(), nullptr, nullptr, 2, FALSE,
                                                                nullptr, first_party);
  GInputStream *in = g_memory_input_stream_new_from_data(data + 1, static_cast<gssize>(size - 1), nullptr);
  std::size_t frames = 0;
  for (;;) {
    auto frame = ext::read_frame(in, nullptr);
    if (frame.is_err()) break;
    ++frames;
    const bool goes_on = ext::extension_process_message(record, frame.value().span());
    if (ext::extension_queued_frames(record) > frames) std::abort();
    if (!goes_on) break;
  }
  g_object_unref(in);
  zul_extensions_extension_unref(record);
  return 0;
}
