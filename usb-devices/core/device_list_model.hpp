// What the device list window shows, without a toolkit: the rows of the
// table, the "Show all" filter, the status line, the row a copy acts on and
// whether copying is possible. The window renders it and feeds it clicks,
// selections and query results; all of it lives on the main thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_query.hpp"
#include "core/usb_device.hpp"

namespace zul::usb_devices {

struct DeviceListColumn {
  std::string_view id;
  std::string_view title;
  int width;
};

// The table's columns, in order.
inline constexpr std::array<DeviceListColumn, 2> kDeviceListColumns{{
    {"name", "Name", 260},
    {"filter", "Filter", 420},
}};

inline constexpr std::string_view kStatusReading = "Reading devices\u2026";
inline constexpr std::string_view kStatusNoDevices = "No USB devices found.";
inline constexpr std::string_view kStatusPrompt = "Right-click a device and choose Copy filter string.";
inline constexpr std::string_view kStatusCopiedPrefix = "Copied: ";

class DeviceListModel {
 public:
  struct Row {
    std::string label;
    std::string filter;
    friend bool operator==(const Row &, const Row &) = default;
  };

  // A query started: the status says so, the rows stay as they are.
  void refreshStarted();
  // A query finished (results arrive in the order their queries finish):
  // a list replaces the devices and is filtered; an error empties the rows
  // and shows its text.
  void applyResult(const DeviceQueryResult &result);

  bool showAll() const noexcept { return showAll_; }
  // The "Show all" check box: refilters the last list, no new query.
  void setShowAll(bool on);

  const std::vector<UsbDevice> &allDevices() const noexcept { return allDevices_; }
  const std::vector<UsbDevice> &shown() const noexcept { return shown_; }
  std::vector<Row> rows() const;
  // The text of a cell: the label in "name", the filter string in any other column.
  std::string cellText(std::size_t row, std::string_view column) const;
  const std::string &status() const noexcept { return status_; }

  // The table's selected row and the row under a right-click (-1: none).
  void setSelectedRow(int row) noexcept { selected_ = row; }
  void setClickedRow(int row) noexcept { clicked_ = row; }
  int selectedRow() const noexcept { return selected_; }
  int clickedRow() const noexcept { return clicked_; }

  // The clicked row when there is one, else the selected row, if it names
  // a shown row.
  std::optional<std::size_t> targetRow() const noexcept;
  bool copyEnabled() const noexcept { return targetRow().has_value(); }
  // The filter string to put on the clipboard (the status then says so),
  // or nothing without a target row.
  std::optional<std::string> copy();

 private:
  void applyFilter();

  bool showAll_ = false;
  std::vector<UsbDevice> allDevices_;
  std::vector<UsbDevice> shown_;
  std::string status_;
  int selected_ = -1;
  int clicked_ = -1;
};

}  // namespace zul::usb_devices
