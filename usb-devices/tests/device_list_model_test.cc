// The device list's model: filtering, status texts, the target row of a
// copy, and query results applied in the order they finish.
#include <gtest/gtest.h>

#include "core/device_list_model.hpp"

using namespace zul::usb_devices;

namespace {

// The hub and the billboard have classes 9 and 17 and are hidden by default; the flash drive and
// the keyboard are shown. Tests rely on these two kinds.
const UsbDevice kModelHub{"1-1", "Hub", "", 9, 0, 1, 7531, 2};
const UsbDevice kModelBillboard{"1-2", "Billboard", "", 17, 0, 0, 1452, 4352};
const UsbDevice kModelFlash{"1-3", "Flash Drive", "", 8, 6, 80, 2385, 5736};
const UsbDevice kModelKeyboard{"1-4", "Keyboard", "", 3, 1, 1, 1452, 641};

// Gives a braced list of devices the type of a successful query result, which applyResult takes.
DeviceQueryResult model_test_list(std::vector<UsbDevice> devices) { return devices; }

// Reads the shown rows only, so hidden infrastructure is missing from the result.
std::vector<std::string> model_test_labels(const DeviceListModel &m) {
  std::vector<std::string> out;
  for (const auto &row : m.rows()) out.push_back(row.label);
  return out;
}

}  // namespace

// The count is asserted first because the checks below index both columns.
TEST(DeviceListModel, ColumnsAreNameAndFilter) {
  ASSERT_EQ(kDeviceListColumns.size(), 2u);
  EXPECT_EQ(kDeviceListColumns[0].id, "name");
  EXPECT_EQ(kDeviceListColumns[0].title, "Name");
  EXPECT_EQ(kDeviceListColumns[0].width, 260);
  EXPECT_EQ(kDeviceListColumns[1].id, "filter");
  EXPECT_EQ(kDeviceListColumns[1].title, "Filter");
  EXPECT_EQ(kDeviceListColumns[1].width, 420);
}

// Starting a refresh changes the status alone; the old rows stay until a result replaces them.
TEST(DeviceListModel, ReadingKeepsThePreviousRows) {
  DeviceListModel m;
  EXPECT_EQ(m.status(), "");
  m.applyResult(model_test_list({kModelKeyboard}));
  m.refreshStarted();
  EXPECT_EQ(m.status(), "Reading devices\u2026");
  EXPECT_EQ(m.status(), "Reading devices\xE2\x80\xA6");
  EXPECT_EQ(model_test_labels(m), std::vector<std::string>{"Keyboard"});
}

// The switch rebuilds the rows from the full list, so hidden devices come back in their old places
// and no new query is needed.
TEST(DeviceListModel, ShowAllOnAndOffKeepsTheOrder) {
  DeviceListModel m;
  m.applyResult(model_test_list({kModelHub, kModelBillboard, kModelFlash, kModelKeyboard}));
  EXPECT_EQ(model_test_labels(m), (std::vector<std::string>{"Flash Drive", "Keyboard"}));
  EXPECT_EQ(m.status(), "Right-click a device and choose Copy filter string.");
  m.setShowAll(true);
  EXPECT_EQ(model_test_labels(m), (std::vector<std::string>{"Hub", "Billboard", "Flash Drive", "Keyboard"}));
  m.setShowAll(false);
  EXPECT_EQ(model_test_labels(m), (std::vector<std::string>{"Flash Drive", "Keyboard"}));
  // Filtering touches the rows only: all four devices are still held.
  EXPECT_EQ(m.allDevices().size(), 4u);
}

// The status follows the shown rows, not the received devices: two devices that are both hidden
// read as none found.
TEST(DeviceListModel, OnlyInfrastructureShowsNoDevicesUntilShowAll) {
  DeviceListModel m;
  m.applyResult(model_test_list({kModelHub, kModelBillboard}));
  EXPECT_TRUE(m.rows().empty());
  EXPECT_EQ(m.status(), "No USB devices found.");
  m.setShowAll(true);
  EXPECT_EQ(model_test_labels(m), (std::vector<std::string>{"Hub", "Billboard"}));
  EXPECT_EQ(m.status(), "Right-click a device and choose Copy filter string.");
}

TEST(DeviceListModel, EmptyListIsNoDevices) {
  DeviceListModel m;
  m.applyResult(model_test_list({}));
  EXPECT_EQ(m.status(), "No USB devices found.");
}

// An error drops the devices as well as the rows, unlike a refresh that has merely started, and
// each kind of error has its own text.
TEST(DeviceListModel, FailureEmptiesTheListAndShowsItsText) {
  DeviceListModel m;
  m.applyResult(model_test_list({kModelKeyboard}));
  m.applyResult(wuk::err(DeviceQueryError::serviceNotRunning()));
  EXPECT_TRUE(m.rows().empty());
  EXPECT_TRUE(m.allDevices().empty());
  EXPECT_EQ(m.status(), "The ZUL USB service isn't running. Start it with 'sudo ivousbd-IOUSBHost install', then try again.");
  m.applyResult(wuk::err(DeviceQueryError::notAuthorized()));
  EXPECT_EQ(m.status(), "Only the user signed in at this computer can list its USB devices.");
  m.applyResult(wuk::err(DeviceQueryError::failed("the USB service didn't answer")));
  EXPECT_EQ(m.status(), "Couldn't read the USB device list: the USB service didn't answer");
  // "Show all" after a failure shows nothing: there is no list.
  m.setShowAll(true);
  EXPECT_TRUE(m.rows().empty());
}

// "name" picks the label and any other column id the filter string.
TEST(DeviceListModel, CellTexts) {
  DeviceListModel m;
  m.applyResult(model_test_list({kModelKeyboard}));
  EXPECT_EQ(m.cellText(0, "name"), "Keyboard");
  EXPECT_EQ(m.cellText(0, "filter"), "Keyboard,3,1,1,1452,641,0,0");
  EXPECT_EQ(m.cellText(0, "anything else"), "Keyboard,3,1,1,1452,641,0,0");
  // Row 1 is past the single row and gives an empty text instead of failing.
  EXPECT_EQ(m.cellText(1, "name"), "");
  EXPECT_EQ(m.rows()[0], (DeviceListModel::Row{"Keyboard", "Keyboard,3,1,1,1452,641,0,0"}));
}

// A clicked row of -1 means no click, and then the selection counts. Any other clicked row decides
// alone: with row 1 selected and row 2 clicked out of two rows there is no target, since falling
// back would copy a device the user did not click.
TEST(DeviceListModel, TargetRowIsClickedElseSelected) {
  DeviceListModel m;
  m.applyResult(model_test_list({kModelFlash, kModelKeyboard}));
  const struct {
    int selected, clicked;
    std::optional<std::size_t> target;
  } cases[] = {
      {-1, -1, std::nullopt}, {0, -1, 0}, {1, -1, 1}, {0, 1, 1},  // right-click on a row that is not selected
      {-1, 0, 0},             {1, 2, std::nullopt},               // clicked below the last row
      {2, -1, std::nullopt},  {-5, -1, std::nullopt},
  };
  // One model serves all cases, so both rows are set each time and nothing carries over.
  for (const auto &c : cases) {
    m.setSelectedRow(c.selected);
    m.setClickedRow(c.clicked);
    EXPECT_EQ(m.targetRow(), c.target) << c.selected << " " << c.clicked;
    EXPECT_EQ(m.copyEnabled(), c.target.has_value()) << c.selected << " " << c.clicked;
  }
}

// The copy returns the filter string and also reports it in the status.
TEST(DeviceListModel, CopyTakesTheRightClickedRow) {
  DeviceListModel m;
  m.applyResult(model_test_list({kModelFlash, kModelKeyboard}));
  m.setSelectedRow(0);
  m.setClickedRow(1);
  EXPECT_EQ(m.copy(), "Keyboard,3,1,1,1452,641,0,0");
  EXPECT_EQ(m.status(), "Copied: Keyboard,3,1,1,1452,641,0,0");
  // Withdrawing the click makes the selected row 0 the target again.
  m.setClickedRow(-1);
  EXPECT_EQ(m.copy(), "Flash Drive,8,6,80,2385,5736,0,0");
  EXPECT_EQ(m.status(), "Copied: Flash Drive,8,6,80,2385,5736,0,0");
}

// With neither a click nor a selection the copy returns nothing and must leave the status alone.
TEST(DeviceListModel, CopyWithoutTargetDoesNothing) {
  DeviceListModel m;
  m.applyResult(model_test_list({kModelKeyboard}));
  const std::string before = m.status();
  EXPECT_FALSE(m.copyEnabled());
  EXPECT_EQ(m.copy(), std::nullopt);
  EXPECT_EQ(m.status(), before);
}

TEST(DeviceListModel, CopyIndexesTheShownRows) {
  // With "Show all" off row 0 is the flash drive, not the hub before it.
  DeviceListModel m;
  m.applyResult(model_test_list({kModelHub, kModelFlash}));
  m.setSelectedRow(0);
  EXPECT_EQ(m.copy(), "Flash Drive,8,6,80,2385,5736,0,0");
  // The selection is a row number, not a device: row 0 stays selected and now means the hub.
  m.setShowAll(true);
  EXPECT_EQ(m.copy(), "Hub,9,0,1,7531,2,0,0");
}

// Results carry no link to the refresh that asked for them, so whichever is applied last wins.
TEST(DeviceListModel, ResultsAppliedInFinishOrder) {
  // Two refreshes run at once; the later one finishes first, so the
  // earlier one's answer is the one that stays.
  DeviceListModel m;
  m.refreshStarted();
  m.refreshStarted();
  m.applyResult(model_test_list({kModelKeyboard}));
  EXPECT_EQ(model_test_labels(m), std::vector<std::string>{"Keyboard"});
  // The later arrival replaces a good list even though it is an error.
  m.applyResult(wuk::err(DeviceQueryError::serviceNotRunning()));
  EXPECT_TRUE(m.rows().empty());
  EXPECT_EQ(m.status(), "The ZUL USB service isn't running. Start it with 'sudo ivousbd-IOUSBHost install', then try again.");
  // A success after a failure fills the rows again, without another refreshStarted.
  m.applyResult(model_test_list({kModelFlash}));
  EXPECT_EQ(model_test_labels(m), std::vector<std::string>{"Flash Drive"});
}
