// The file-storage window's rows for a 10,000-item folder: search (folded
// for case), folders first, sorted by name, as the window recomputes them,
// beside GTK's FilterListModel over SortListModel doing the same on the
// same items (a custom filter and sorter reading each item). Both run in
// one loop, alternating, so load on the machine falls on both alike. The
// goal: no slower than GTK and under 16 ms (one frame at 60 Hz).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "storage/model/filestorage_view_model.hpp"

namespace {

using namespace zul::viewer::storage;

constexpr int kRowsItems = 10000;

std::vector<StorageItem> rows_items() {
  std::vector<StorageItem> items;
  items.reserve(kRowsItems);
  // A mix as a real folder has: some folders, names in mixed case, a few
  // hits for the search among many misses, the server's order unsorted.
  for (int i = 0; i < kRowsItems; ++i) {
    RemoteEntry e;
    const int k = (i * 7919) % kRowsItems;
    e.item_type = k % 20 == 0 ? 0 : 1;
    const char *stem = k % 40 == 5 ? "ReadMe" : (k % 40 == 15 ? "thread" : (k % 3 ? "Photo_" : "notes-"));
    e.path = "Projects/" + std::string(stem) + std::to_string(k) + (e.item_type ? ".txt" : "");
    e.size = static_cast<std::uint64_t>(k) * 131;
    e.time_us = 1700000000000000LL + k;
    items.push_back(StorageItem::make(std::move(e)));
  }
  return items;
}

// GTK's side: one object per item, pointing at it.
struct RowsGtk {
  explicit RowsGtk(const std::vector<StorageItem> &items) {
    store = g_list_store_new(G_TYPE_OBJECT);
    for (const auto &item : items) {
      GObject *object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
      g_object_set_data(object, "item", const_cast<StorageItem *>(&item));
      g_list_store_append(store, object);
      g_object_unref(object);
    }
    filter = gtk_custom_filter_new(
        +[](gpointer object, gpointer self) -> gboolean {
          auto *me = static_cast<RowsGtk *>(self);
          if (me->needle.empty()) return TRUE;
          auto *item = static_cast<const StorageItem *>(g_object_get_data(G_OBJECT(object), "item"));
          gchar *folded = g_utf8_casefold(item->name().c_str(), -1);
          const bool hit = std::strstr(folded, me->needle.c_str()) != nullptr;
          g_free(folded);
          return hit;
        },
        this, nullptr);
    sorter = gtk_custom_sorter_new(
        +[](gconstpointer a, gconstpointer b, gpointer) -> int {
          auto *x = static_cast<const StorageItem *>(g_object_get_data(G_OBJECT(a), "item"));
          auto *y = static_cast<const StorageItem *>(g_object_get_data(G_OBJECT(b), "item"));
          if (x->is_directory() != y->is_directory()) return x->is_directory() ? -1 : 1;
          const int c = x->name().compare(y->name());
          return c < 0 ? -1 : (c > 0 ? 1 : 0);
        },
        nullptr, nullptr);
    filtered = gtk_filter_list_model_new(G_LIST_MODEL(g_object_ref(store)), GTK_FILTER(g_object_ref(filter)));
    sorted = gtk_sort_list_model_new(G_LIST_MODEL(g_object_ref(filtered)), GTK_SORTER(g_object_ref(sorter)));
  }
  ~RowsGtk() {
    g_object_unref(sorted);
    g_object_unref(filtered);
    g_object_unref(sorter);
    g_object_unref(filter);
    g_object_unref(store);
  }
  // A new search text: filter again, then sort what is left.
  guint run(const std::string &search) {
    gchar *folded = g_utf8_casefold(search.c_str(), -1);
    needle = folded;
    g_free(folded);
    gtk_filter_changed(GTK_FILTER(filter), GTK_FILTER_CHANGE_DIFFERENT);
    gtk_sorter_changed(GTK_SORTER(sorter), GTK_SORTER_CHANGE_DIFFERENT);
    return g_list_model_get_n_items(G_LIST_MODEL(sorted));
  }
  GListStore *store = nullptr;
  GtkCustomFilter *filter = nullptr;
  GtkCustomSorter *sorter = nullptr;
  GtkFilterListModel *filtered = nullptr;
  GtkSortListModel *sorted = nullptr;
  std::string needle;
};

const char *const kRowsSearches[] = {"READ", "", "photo_1", "e"};

void BM_StorageRowsBesideGtk(benchmark::State &state) {
  const auto items = rows_items();
  RowsGtk gtk(items);
  const std::vector<StorageSort> order{{StorageSort::Key::Name, true}};
  double ours_s = 0, gtk_s = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::string search = kRowsSearches[round++ % std::size(kRowsSearches)];
    // Alternate which goes first, so neither always finds warm caches.
    auto time_ours = [&] {
      const auto start = std::chrono::steady_clock::now();
      auto rows = storage_display_items(items, search, order);
      benchmark::DoNotOptimize(rows.data());
      ours_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return rows.size();
    };
    auto time_gtk = [&] {
      const auto start = std::chrono::steady_clock::now();
      const guint n = gtk.run(search);
      gtk_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return static_cast<std::size_t>(n);
    };
    std::size_t a = 0, b = 0;
    if (round % 2 != 0) {
      a = time_ours();
      b = time_gtk();
    } else {
      b = time_gtk();
      a = time_ours();
    }
    if (a != b) state.SkipWithError("the two disagree on the rows");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s / n * 1000;
  state.counters["gtk_ms"] = gtk_s / n * 1000;
  state.counters["ours_over_gtk"] = gtk_s > 0 ? ours_s / gtk_s : 0;
}
BENCHMARK(BM_StorageRowsBesideGtk)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
