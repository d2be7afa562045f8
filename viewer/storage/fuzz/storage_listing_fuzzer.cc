// Feeds a remote listing as the framework could deliver it through what the
// file-storage window makes of it: items (names, icons), the rows under a
// search and each sort order, the path bar of every entry, and the local
// place of every name a download could report. Input: lines; the first is
// the search text, each other one a kind byte ('d' folder, anything else a
// file) and the entry's path.
// Invariants: nothing crashes; rows never outnumber the entries and folders
// come first; path-bar buttons join back to their own prefix; a download
// target, when accepted, is a direct child of the download folder; the
// items' heap stays within 64 bytes per input byte plus 64 KiB.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/model/filestorage_view_model.hpp"
#include "storage/model/storage_downloads.hpp"
#include "storage/model/storage_items.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace zul::viewer::storage;

std::size_t listing_fuzz_held() {
  return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

const std::string &listing_fuzz_folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zulviewer-storage-fuzz-XXXXXX").string();
    const char *dir = ::mkdtemp(pattern.data());
    if (!dir) std::abort();
    static std::string made = dir;
    std::atexit([] { ::rmdir(made.c_str()); });
    return std::filesystem::weakly_canonical(made).string();
  }();
  return folder;
}

[[noreturn]] void listing_fuzz_fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= input.size()) {
    auto nl = input.find('\n', start);
    lines.push_back(input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const std::string &folder = listing_fuzz_folder();
  std::size_t before = listing_fuzz_held();
  std::vector<StorageItem> items;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (line.empty()) continue;
    items.push_back(StorageItem::make(RemoteEntry{line[0] == 'd' ? 0 : 1, std::string(line.substr(1)), std::nullopt,
                                                  static_cast<std::int64_t>(i), line.size()}));
  }
  if (__sanitizer_get_current_allocated_bytes) {
    std::size_t now = listing_fuzz_held();
    if (now > before && now - before > 64 * size + 64 * 1024) listing_fuzz_fail("items hold too much");
  }
  std::string search(lines.empty() ? std::string_view() : lines[0]);
  for (auto key : {StorageSort::Key::Name, StorageSort::Key::Size, StorageSort::Key::Timestamp}) {
    for (bool ascending : {true, false}) {
      auto rows = storage_display_items(items, search, {{key, ascending}});
      if (rows.size() > items.size()) listing_fuzz_fail("more rows than entries");
      bool files = false;
      for (const auto &row : rows) {
        if (!row.is_directory()) files = true;
        else if (files) listing_fuzz_fail("a folder after a file");
      }
    }
  }
  for (const auto &item : items) {
    (void)item.icon();
    std::string joined;
    for (const auto &button : path_bar_buttons(item.path())) {
      joined = joined.empty() ? button.title : joined + "/" + button.title;
      if (button.path != joined || button.title.empty() || button.title.find('/') != std::string::npos)
        listing_fuzz_fail("path bar button does not join back");
    }
    auto target = download_target(folder, item.name());
    if (target && std::filesystem::path(target.value()).parent_path() != folder)
      listing_fuzz_fail("download target outside the folder");
  }
  return 0;
}
