// The stand-in platform monitor of the clipboard tests.
#include "clipboard_stand_in_monitor.hpp"

// Answers the monitor's class hooks from a MonitorStandInRecord that the test owns: reads come
// from its local lists and flags, and whatever reaches the platform side is appended to its
// vectors. The test has to set the record pointer right after creating the object, since the hooks
// dereference it unchecked, and the record must outlive their last call.
G_DEFINE_FINAL_TYPE(ZulTestStandInMonitor, zul_test_stand_in_monitor, ZUL_TYPE_CLIPBOARD_MONITOR)

namespace {

MonitorStandInRecord &stand_in(ZulClipboardMonitor *m) { return *ZUL_TEST_STAND_IN_MONITOR(m)->record; }

// The zeroed extra slot is the terminating NULL: two entries take three slots, and an empty list
// gives a lone NULL, not a null pointer. Array and strings are fresh allocations.
char **stand_in_strv(const std::vector<std::string> &list) {
  char **out = g_new0(char *, list.size() + 1);
  for (std::size_t i = 0; i < list.size(); ++i) out[i] = g_strdup(list[i].c_str());
  return out;
}

}  // namespace

// Keeps "no data" (nullopt) apart from zero bytes (an empty string), for which GLib may return a
// null pointer.
std::optional<std::string> monitor_test_text(GBytes *b) {
  if (b == nullptr) return std::nullopt;
  gsize n = 0;
  const auto *p = static_cast<const char *>(g_bytes_get_data(b, &n));
  return std::string(p != nullptr ? p : "", n);
}

static void zul_test_stand_in_monitor_class_init(ZulTestStandInMonitorClass *klass) {
  auto *m = ZUL_CLIPBOARD_MONITOR_CLASS(klass);
  m->get_update_id = [](ZulClipboardMonitor *self) { return stand_in(self).update_id; };
  m->get_targets = [](ZulClipboardMonitor *self, char ***zul, guint *n_zul, char ***raw, guint *n_raw) {
    *zul = stand_in_strv(stand_in(self).local_zul);
    *n_zul = stand_in(self).local_zul.size();
    // A null n_raw means the raw list is not wanted.
    if (n_raw != nullptr) {
      *raw = stand_in_strv(stand_in(self).local_raw);
      *n_raw = stand_in(self).local_raw.size();
    }
  };
  m->targets_known = [](ZulClipboardMonitor *self) -> gboolean { return stand_in(self).targets_known; };
  m->set_parsed_targets = [](ZulClipboardMonitor *self, guint32 flags, const char *const *raw) {
    std::vector<std::string> r;
    for (; raw != nullptr && *raw != nullptr; ++raw) r.emplace_back(*raw);
    stand_in(self).parsed.emplace_back(flags, std::move(r));
    // An offer from the remote counts as a clipboard change: the first one moves 7 to 8.
    ++stand_in(self).update_id;
  };
  m->store_requested_data = [](ZulClipboardMonitor *self, guint id, const char *target, GBytes *data) {
    stand_in(self).stored.push_back({id, target, monitor_test_text(data)});
  };
  m->request_data = [](ZulClipboardMonitor *self, guint id, const char *target, guint requestor) {
    stand_in(self).requested.emplace_back(id, target, requestor);
  };
}
static void zul_test_stand_in_monitor_init(ZulTestStandInMonitor *) {}
