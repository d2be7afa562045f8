// Local printers through CUPS: the destination list, the default and the
// host name reported to the server.
#include "printer_local.h"

#include <cups/cups.h>
#include <glib.h>

namespace zul::features::printer {

std::string strip_local_suffix(std::string name) {
  constexpr std::string_view suffix = ".local";
  // The size test must come first: for a name shorter than the suffix the unsigned subtraction
  // would wrap and substr would throw. A bare ".local" becomes empty.
  while (name.size() >= suffix.size() && std::string_view(name).substr(name.size() - suffix.size()) == suffix) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

std::string current_host() {
  const char *host = g_get_host_name();
  return strip_local_suffix(host != nullptr ? host : "");
}

namespace {

std::string printer_local_dest_name(const cups_dest_t &dest) {
  std::string name = dest.name != nullptr ? dest.name : "";
  // An empty instance counts as none, so no name ends in a bare slash.
  if (dest.instance != nullptr && dest.instance[0] != '\0') name += std::string("/") + dest.instance;
  return name;
}

}  // namespace

std::vector<std::string> printer_names() {
  cups_dest_t *dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::vector<std::string> names;
  // A negative count cast to size_t would be huge and make reserve throw.
  names.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (int i = 0; i < count; ++i) names.push_back(printer_local_dest_name(dests[i]));
  cupsFreeDests(count, dests);
  return names;
}

std::optional<std::string> system_default_printer() {
  cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (dest == nullptr) return std::nullopt;
  // Copied out before the free below, which releases the strings dest points to.
  std::string name = printer_local_dest_name(*dest);
  cupsFreeDests(1, dest);
  return name;
}

std::optional<std::string> choose_default(const std::vector<std::string> &printers,
                                          const std::optional<std::string> &system_default) {
  if (system_default) {
    // The instance takes part in the match: with "Alpha" and "Zeta" listed, a default of
    // "Zeta/draft" falls through to "Alpha".
    for (const auto &p : printers)
      if (p == *system_default) return p;
  }
  if (printers.empty()) return std::nullopt;
  return printers.front();
}

Configuration detect() {
  Configuration c;
  c.host_name = current_host();
  c.printers = printer_names();
  // The list and the default come from separate CUPS queries and may disagree; choose_default then
  // falls back to the list.
  c.default_printer = choose_default(c.printers, system_default_printer());
  return c;
}

}  // namespace zul::features::printer
