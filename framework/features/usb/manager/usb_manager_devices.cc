// The USB manager's local device records (from the daemon's
// notifications), each device's sharing status, the list model of
// ZulUsbDevice items, and automatic sharing of enrolled kinds.
#include <algorithm>

#include <fmt/format.h>
#include <zul/features/usb_device.hpp>
#include <zul/log.hpp>

#include "manager/usb_manager_private.hpp"
#include "protocol/usb_allowlist.hpp"

namespace zul::features::usb::manager {
namespace {

// Keeps one record per devname in records_ and derives from it what the user sees and what is
// shared without asking. A device arrives in two steps: on_device_added makes the record, then
// on_device_info fills in ids and class and, once per arrival, runs arrival_check. Later
// notifications move the record's state between Local, Held and Removed. Statuses combine that
// state with the allowlist and the sessions, and update_model publishes them when something shown
// has changed. Automatic sharing ends in request_share_device, and declined_auto_share_ holds back
// devices that were unshared before.
bool devices_not_redirectable(const LocalUsbDevice &r) { return r.device_class == 9 || r.device_class == 17; }
// One nonzero id is enough, so 0x0000:0x0001 counts as having ids. A record with both at zero is
// left out of the device list and cannot be shared automatically.
bool devices_has_ids(const LocalUsbDevice &r) { return r.vendor_id != 0 || r.product_id != 0; }

// Returns a pointer into the caller's vector, so the vector must outlive the result. With
// auto_share_only, entries without automatic sharing are passed over rather than ending the
// search: a device whose first matching entry lacks it can still match a later entry that has it.
const UsbDeviceInfo *devices_first_match(const std::vector<UsbDeviceInfo> &allowlist, const LocalUsbDevice &r,
                                         bool auto_share_only) {
  for (const auto &e : allowlist)
    if ((!auto_share_only || e.supports_automatic_share) && allowlist::entry_matches(e, r)) return &e;
  return nullptr;
}

bool devices_supports_auto_share(const std::vector<UsbDeviceInfo> &allowlist, const LocalUsbDevice &r) {
  return !allowlist.empty() && devices_has_ids(r) && devices_first_match(allowlist, r, true) != nullptr;
}

std::string devices_entries_text(const std::vector<UsbDeviceInfo> &allowlist) {
  std::string out;
  for (const auto &e : allowlist) {
    if (!out.empty()) out += ", ";
    out += allowlist::format_entry(e);
  }
  return out;
}

// The name a person sees for a device: a device that names itself neither
// in its port's record nor in its product string (a bare development board,
// some card readers) is "USB device <port>", as zul-usb-devices lists it;
// its row in the menu and the popover was a switch with no name.
std::string devices_shown_name(const LocalUsbDevice &r) {
  // A name made up of spaces and tabs counts as missing, as does an empty one: with devname "1-2"
  // both give "USB device 1-2".
  return r.name.find_first_not_of(" \t") == std::string::npos ? "USB device " + r.devname : r.name;
}

}  // namespace

// The key names a kind of device, not one unit: it holds neither devname nor serial number, so two
// identical sticks share a key and enrolling one enrolls both. Enrolled keys are compared as whole
// strings, so a change to this format stops existing enrollments from matching.
std::string auto_share_key(const LocalUsbDevice &r) {
  return fmt::format("BaseClass={},SubClass={},VendorId={},ProductId={},Protocol={}", r.device_class,
                     r.device_subclass, r.vendor_id, r.product_id, r.device_protocol);
}

bool spec_contains_devname(const std::string &spec, const std::string &devname) {
  if (devname.empty()) return false;
  // The commas on both sides stop partial matches: "1-2" is found in "x,1-2,7701" but not in
  // "x,1-2.4,7701". As a leading comma is required, the spec's first field is not considered.
  const std::string inner = "," + devname + ",";
  if (spec.find(inner) != std::string::npos) return true;
  const std::string tail = "," + devname;
  // Covers a devname in the last field, which has no comma after it. The size test comes first so
  // that the subtraction cannot wrap: for "x,1-2" the tail ",1-2" is compared from position 1.
  return spec.size() >= tail.size() && spec.compare(spec.size() - tail.size(), tail.size(), tail) == 0;
}

// The equality test lets a bare devname stand in for a spec. Entries of unshare_queue_ are such
// bare devnames, and device_status passes them through here.
bool session_matches_devname(const std::string &spec, const std::string &devname) {
  return spec == devname || spec_contains_devname(spec, devname);
}

// Decides from its arguments alone and reads no manager state, so callers must pass current
// session specs and enrolled keys. It does not look at earlier declines; both callers test those
// first.
bool wants_auto_share(const LocalUsbDevice &r, const std::vector<UsbDeviceInfo> &allowlist,
                      const std::vector<std::string> &session_specs, const std::string &devname,
                      const std::set<std::string> &enrolled_keys) {
  // A Held device is already with the daemon and a Removed one is on its way out, so just Local
  // records qualify.
  if (r.state != daemon::ExportState::Local || devices_not_redirectable(r)) return false;
  if (!devices_supports_auto_share(allowlist, r)) return false;
  if (enrolled_keys.count(auto_share_key(r)) == 0) return false;
  // A session in whatever state blocks a second request for the same devname, even one the daemon
  // has not confirmed yet.
  return std::none_of(session_specs.begin(), session_specs.end(),
                      [&](const std::string &s) { return session_matches_devname(s, devname); });
}

// Falls back to the devname when there is no record, so a failure notice can still name a device
// that has been unplugged.
std::string Manager::display_name_for(const std::string &devname) const {
  auto it = records_.find(devname);
  return it != records_.end() ? devices_shown_name(it->second) : devname;
}

// The order of the tests decides the result: no channel or no allowlist match gives NOT_SHAREABLE
// even for a device that has a session. After that the session's state counts, and the record's
// own state is used just when there is no session.
ZulUsbDeviceStatus Manager::device_status(const LocalUsbDevice &r, const std::vector<UsbDeviceInfo> &allowlist) {
  if (!channel_attached()) return ZUL_USB_DEVICE_STATUS_NOT_SHAREABLE;
  if (allowlist.empty() || !devices_has_ids(r) || devices_first_match(allowlist, r, false) == nullptr) {
    ZUL_LOG_DEBUG(kUsbManagerLogTarget,
                  "Device '{}' (vid=0x{:04x} pid=0x{:04x} class={}/{}/{}) matches no allowlist entry; server sent {}: {}",
                  r.name, r.vendor_id, r.product_id, r.device_class, r.device_subclass, r.device_protocol,
                  allowlist.size(), devices_entries_text(allowlist));
    return ZUL_USB_DEVICE_STATUS_NOT_SHAREABLE;
  }
  // Without a session, a Held record means the daemon has not yet reported the device as given
  // back, so it reads as unsharing until on_unshared or on_released sets it to Local.
  const DeviceSession *s = session_for_devname(r.devname);
  if (s == nullptr) return r.state == daemon::ExportState::Held ? ZUL_USB_DEVICE_STATUS_UNSHARING
                                                                 : ZUL_USB_DEVICE_STATUS_NOT_SHARED;
  if (s->state != SessionState::Active) return ZUL_USB_DEVICE_STATUS_SHARING;
  // An empty removal_in_flight_ compares unequal to every id, so this needs no separate check.
  if (removal_in_flight_ == s->device_id) return ZUL_USB_DEVICE_STATUS_UNSHARING;
  // A device waiting behind another removal still has an Active session; the queue is what tells
  // it apart from one that stays shared.
  for (const auto &q : unshare_queue_)
    if (session_matches_devname(q, r.devname)) return ZUL_USB_DEVICE_STATUS_UNSHARING;
  return ZUL_USB_DEVICE_STATUS_SHARED;
}

std::vector<std::pair<LocalUsbDevice, ZulUsbDeviceStatus>> Manager::devices_with_status() {
  const std::vector<UsbDeviceInfo> list = allowlist();
  std::vector<std::pair<LocalUsbDevice, ZulUsbDeviceStatus>> out;
  for (const auto &[devname, r] : records_) {
    // Records without ids are skipped, so a device that was just added appears in the list only
    // after its info report.
    if (r.state == daemon::ExportState::Removed || !devices_has_ids(r) || devices_not_redirectable(r)) continue;
    out.emplace_back(r, device_status(r, list));
  }
  // The map's order is the devnames' byte order already; kept stable.
  std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first.devname < b.first.devname; });
  std::uint64_t blocked = 0;
  std::string names;
  for (const auto &[r, status] : out) {
    if (status != ZUL_USB_DEVICE_STATUS_NOT_SHAREABLE) continue;
    ++blocked;
    if (!names.empty()) names += ", ";
    names += fmt::format("'{}' vid=0x{:04x} pid=0x{:04x}", r.name, r.vendor_id, r.product_id);
  }
  // Logs when the number of blocked devices changes, not on every call, since each list refresh
  // comes through here. Swapping one blocked device for another leaves the count equal and logs
  // nothing.
  if (blocked != blocked_count_) {
    blocked_count_ = blocked;
    if (blocked > 0)
      ZUL_LOG_INFO(kUsbManagerLogTarget, "{} device(s) not permitted by the session allowlist: {}", blocked, names);
    else
      ZUL_LOG_DEBUG(kUsbManagerLogTarget, "All {} attached device(s) are shareable", out.size());
  }
  return out;
}

// Compares the published items with the fresh statuses and stops if they agree, so callers may
// call it after any change without causing needless list signals.
void Manager::update_model() {
  const std::vector<UsbDeviceInfo> list = allowlist();
  const auto pairs = devices_with_status();
  // Runs parallel to pairs: autos[i] belongs to pairs[i], both in the comparison and when the
  // items are created.
  std::vector<bool> autos;
  for (const auto &[r, status] : pairs) autos.push_back(devices_supports_auto_share(list, r));
  GListModel *m = G_LIST_MODEL(model_);
  bool same = g_list_model_get_n_items(m) == pairs.size();
  // Equal lengths were established above, so index i is valid in both lists. The loop ends at the
  // first difference; g_list_model_get_item returns a new reference, which is dropped in each
  // round.
  for (guint i = 0; same && i < pairs.size(); ++i) {
    auto *d = static_cast<ZulUsbDevice *>(g_list_model_get_item(m, i));
    const auto &[r, status] = pairs[i];
    same = usb_device::name(d) == devices_shown_name(r) && usb_device::device_spec(d) == r.devname &&
           usb_device::vendor_id(d) == r.vendor_id && usb_device::product_id(d) == r.product_id &&
           usb_device::status(d) == static_cast<std::uint32_t>(status) &&
           usb_device::supports_auto_share(d) == autos[i];
    g_object_unref(d);
  }
  if (same) return;
  std::vector<gpointer> items;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto &[r, status] = pairs[i];
    items.push_back(usb_device::create(devices_shown_name(r), r.devname, auto_share_key(r), allowlist::filter_string(r), r.vendor_id,
                                       r.product_id, static_cast<std::uint32_t>(status), autos[i]));
  }
  // Replaces the whole content in one splice, so listeners get one items-changed signal and do not
  // see a half-filled list. The store takes its own references, and the ones from create are
  // dropped right after.
  g_list_store_splice(model_, 0, g_list_model_get_n_items(m), items.data(), static_cast<guint>(items.size()));
  for (gpointer p : items) g_object_unref(p);
  ZUL_LOG_DEBUG(kUsbManagerLogTarget, "USB device list changed; publishing {} device(s)", pairs.size());
  emit_device_list_updated(self_);
}

// Replaces the enrolled set as a whole; duplicates in keys collapse. It then tries to share the
// devices already plugged in, so enrolling takes effect without a replug.
void Manager::set_auto_share_enrolled(const std::vector<std::string> &keys) {
  std::set<std::string> next(keys.begin(), keys.end());
  ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Auto-share enrollment set to {} device(s)", next.size());
  const std::set<std::string> previous = std::exchange(enrolled_keys_, next);
  for (auto it = declined_auto_share_.begin(); it != declined_auto_share_.end();) {
    // Only a newly enrolled kind lifts a decline. Going from {A} to {A, B}, a device declined as B
    // becomes eligible again, while one declined as A stays unshared although A is in the new set
    // too.
    if (next.count(it->second) != 0 && previous.count(it->second) == 0)
      it = declined_auto_share_.erase(it);
    else
      ++it;
  }
  auto_share_known_devices();
}

void Manager::auto_share_known_devices() {
  if (!channel_attached()) return;
  const std::vector<UsbDeviceInfo> list = allowlist();
  ZUL_LOG_INFO(kUsbManagerLogTarget, "Server allowlist updated ({} entries)", list.size());
  std::vector<std::string> specs;
  for (const auto &[id, s] : sessions_) specs.push_back(s.spec);
  // Candidates are collected first because request_share_device changes sessions_ and
  // declined_auto_share_ and can publish the list, which should not happen while records_ is being
  // walked.
  std::vector<std::string> candidates;
  for (const auto &[devname, r] : records_) {
    auto d = declined_auto_share_.find(devname);
    // A decline counts just while the same kind of device is on that devname; another kind plugged
    // in there is considered afresh.
    if (d != declined_auto_share_.end() && d->second == auto_share_key(r)) continue;
    if (wants_auto_share(r, list, specs, devname, enrolled_keys_)) candidates.push_back(devname);
  }
  for (const auto &devname : candidates) {
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Auto-sharing device: {}", devname);
    request_share_device(devname);
  }
}

void Manager::handle_allowlist_updated() {
  auto_share_known_devices();
  // Needed even if nothing was shared, as a new allowlist can change which devices are shareable.
  update_model();
}

// Runs once the ids are known, since both the key and the allowlist match depend on them. It does
// the work of auto_share_known_devices for a single device.
void Manager::arrival_check(const std::string &devname) {
  auto it = records_.find(devname);
  if (it == records_.end()) return;
  const std::string key = auto_share_key(it->second);
  auto d = declined_auto_share_.find(devname);
  if (d != declined_auto_share_.end()) {
    if (d->second == key) return;
    // Another kind of device now sits on this devname, so the old decline is dropped, even when no
    // channel is attached.
    declined_auto_share_.erase(d);
  }
  if (!channel_attached()) return;
  std::vector<std::string> specs;
  for (const auto &[id, s] : sessions_) specs.push_back(s.spec);
  if (!wants_auto_share(it->second, allowlist(), specs, devname, enrolled_keys_)) return;
  ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Auto-sharing device on arrival: {}", devname);
  request_share_device(devname);
}

void Manager::on_device_added(const daemon::DeviceAdded &n) {
  ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Device added: {} ({})", n.name, n.devname);
  auto it = records_.find(n.devname);
  if (it != records_.end()) {
    // A notification without a name does not wipe out a name learned earlier.
    if (!n.name.empty()) it->second.name = n.name;
    // A Held record stays Held, because a repeated arrival says nothing about the daemon having
    // let go of the device.
    if (it->second.state == daemon::ExportState::Removed) it->second.state = daemon::ExportState::Local;
  } else {
    LocalUsbDevice r;
    r.devname = n.devname;
    r.name = n.name;
    records_.emplace(n.devname, std::move(r));
  }
  // Marks that arrival_check is still due; on_device_info clears the mark and runs the check.
  awaiting_info_.insert(n.devname);
}

void Manager::on_device_info(const daemon::DeviceInfoReport &n) {
  const LocalUsbDevice &p = n.device;
  ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Device info: {} VID:{} PID:{} class:{}/{}/{}", p.product, p.vendor_id,
                p.product_id, p.device_class, p.device_subclass, p.device_protocol);
  if (auto it = records_.find(p.devname); it != records_.end()) {
    LocalUsbDevice &r = it->second;
    r.vendor_id = p.vendor_id;
    r.product_id = p.product_id;
    r.device_class = p.device_class;
    r.device_subclass = p.device_subclass;
    r.device_protocol = p.device_protocol;
    // The product string fills in only for a missing name, so the name given on arrival wins.
    if (r.name.empty() && !p.product.empty()) r.name = p.product;
  }
  update_model();
  // erase returns 1 just for the first report after an arrival, so later reports update the record
  // without trying to share the device again.
  if (awaiting_info_.erase(p.devname) != 0) arrival_check(p.devname);
}

void Manager::on_plugged_eol() {
  ZUL_LOG_INFO(kUsbManagerLogTarget, "Device enumeration complete ({} devices)", records_.size());
  // The records now show what is plugged in where, so declines for devnames that are gone or hold
  // another kind of device are dropped. Those that still match remain in force.
  for (auto it = declined_auto_share_.begin(); it != declined_auto_share_.end();) {
    auto r = records_.find(it->first);
    if (r == records_.end() || auto_share_key(r->second) != it->second)
      it = declined_auto_share_.erase(it);
    else
      ++it;
  }
  // This comparison serves the log alone; the statuses come from device_status through
  // update_model below.
  if (channel_attached()) {
    const std::vector<UsbDeviceInfo> list = allowlist();
    ZUL_LOG_INFO(kUsbManagerLogTarget, "Comparing {} local device(s) against {} allowlist entr{}", records_.size(),
                 list.size(), list.size() == 1 ? "y" : "ies");
    for (const auto &[devname, r] : records_) {
      const UsbDeviceInfo *e = devices_has_ids(r) ? devices_first_match(list, r, false) : nullptr;
      if (e != nullptr)
        ZUL_LOG_DEBUG(kUsbManagerLogTarget, "  ALLOWED  '{}' vid=0x{:04x} pid=0x{:04x} -> entry '{}' [{}] autoshare={}",
                      r.name, r.vendor_id, r.product_id, e->name, allowlist::format_entry(*e),
                      e->supports_automatic_share);
      else
        ZUL_LOG_DEBUG(kUsbManagerLogTarget, "  BLOCKED  '{}' vid=0x{:04x} pid=0x{:04x} class={}/{}/{} -> no entry",
                      r.name, r.vendor_id, r.product_id, r.device_class, r.device_subclass, r.device_protocol);
    }
  } else {
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "No USB channel, so no allowlist to compare devices against");
  }
  update_model();
}

void Manager::on_device_removed(const daemon::DeviceRemoved &n) {
  ZUL_LOG_INFO(kUsbManagerLogTarget, "Device removed: {}", n.devname);
  // Marked before unshare_device runs, because that call can refresh the list and the departing
  // device must not show up in it. The record itself stays until the unshare has begun.
  if (auto it = records_.find(n.devname); it != records_.end()) it->second.state = daemon::ExportState::Removed;
  awaiting_info_.erase(n.devname);
  const bool shared = std::any_of(sessions_.begin(), sessions_.end(),
                                  [&](const auto &s) { return spec_contains_devname(s.second.spec, n.devname); });
  if (shared) unshare_device(n.devname);
  records_.erase(n.devname);
  // Must follow unshare_device, which records a decline for this devname. Left in place, it would
  // keep the same device from being shared automatically when plugged in again.
  declined_auto_share_.erase(n.devname);
  update_model();
}

// The pointer refers into records_ and holds until that record is erased. When several records
// fit, the first in devname order wins.
LocalUsbDevice *Manager::record_for_spec(const std::string &spec) {
  const std::string devname = daemon::devname_from_spec(spec);
  for (auto &[name, r] : records_)
    if (r.devname == devname || r.share_spec == spec || spec_contains_devname(spec, r.devname)) return &r;
  return nullptr;
}

void Manager::on_shared(const daemon::Shared &n) {
  const std::string devname = daemon::devname_from_spec(n.spec);
  if (n.id)
    ZUL_LOG_INFO(kUsbManagerLogTarget, "Device shared by daemon: {} (id {})", devname, *n.id);
  else
    ZUL_LOG_INFO(kUsbManagerLogTarget, "Device shared by daemon: {}", devname);
  if (LocalUsbDevice *r = record_for_spec(n.spec)) {
    // Held also covers a device that has no session here; device_status then reports it as
    // unsharing.
    r->state = daemon::ExportState::Held;
    r->share_spec = n.spec;
  }
  update_model();
}

void Manager::on_unshared(const daemon::Unshared &n) {
  // The device name field doubles as a failure marker: "!port" and "!denied" report a share that
  // did not come about. They are handled before the normal path, and the record's state is left
  // alone.
  const std::string field = daemon::devicename_from_spec(n.spec);
  if (field == "!port") {
    handle_share_refused(daemon::devname_from_spec(n.spec));
    return;
  }
  if (field == "!denied") {
    handle_share_denied(daemon::devname_from_spec(n.spec));
    return;
  }
  ZUL_LOG_INFO(kUsbManagerLogTarget, "Device unshared: {}", daemon::devname_from_spec(n.spec));
  if (LocalUsbDevice *r = record_for_spec(n.spec)) r->state = daemon::ExportState::Local;
  update_model();
}

void Manager::on_released(const daemon::Released &n) {
  ZUL_LOG_INFO(kUsbManagerLogTarget, "Device released by daemon (export torn down): {}", n.spec);
  // Looks up the exact devname, without the wider matching of record_for_spec; an unknown devname
  // changes no record.
  if (auto it = records_.find(daemon::devname_from_spec(n.spec)); it != records_.end())
    it->second.state = daemon::ExportState::Local;
  update_model();
}

}  // namespace zul::features::usb::manager
