/*
 * Keeps the full device list and a filtered copy, from which the rows, the cell texts and the copy
 * target are taken. A new list and the "Show all" switch both rebuild that copy through
 * applyFilter, so a row number may then mean another device.
 */
#include "core/device_list_model.hpp"

namespace zul::usb_devices {

void DeviceListModel::refreshStarted() { status_ = kStatusReading; }

void DeviceListModel::applyResult(const DeviceQueryResult &result) {
  if (result.is_ok()) {
    allDevices_ = result.value();
    applyFilter();
    return;
  }
  // Emptied as well, or a later setShowAll would bring the old rows back.
  allDevices_.clear();
  shown_.clear();
  status_ = result.error().message();
}

void DeviceListModel::setShowAll(bool on) {
  showAll_ = on;
  applyFilter();
}

void DeviceListModel::applyFilter() {
  shown_.clear();
  for (const UsbDevice &d : allDevices_)
    if (showAll_ || !d.isInfrastructure()) shown_.push_back(d);
  // Also replaces an earlier "Copied: " text.
  status_ = shown_.empty() ? kStatusNoDevices : kStatusPrompt;
}

std::vector<DeviceListModel::Row> DeviceListModel::rows() const {
  std::vector<Row> out;
  out.reserve(shown_.size());
  for (const UsbDevice &d : shown_) out.push_back({d.label(), d.filterString()});
  return out;
}

std::string DeviceListModel::cellText(std::size_t row, std::string_view column) const {
  if (row >= shown_.size()) return {};
  return column == "name" ? shown_[row].label() : shown_[row].filterString();
}

std::optional<std::size_t> DeviceListModel::targetRow() const noexcept {
  const int row = clicked_ >= 0 ? clicked_ : selected_;
  // A remembered row can outlast a shorter list: with 3 rows shown, row 3 gives nothing.
  if (row < 0 || static_cast<std::size_t>(row) >= shown_.size()) return std::nullopt;
  return static_cast<std::size_t>(row);
}

std::optional<std::string> DeviceListModel::copy() {
  const auto row = targetRow();
  if (!row) return std::nullopt;
  std::string text = shown_[*row].filterString();
  status_ = std::string(kStatusCopiedPrefix) + text;
  return text;
}

}  // namespace zul::usb_devices
