// Byte-string paths joined the platform's way: a component is appended after
// a "/" unless the path is empty or already ends in "/"; an absolute component
// replaces the whole path. Nothing is normalised or tested for existence.
#pragma once

#include <string>
#include <string_view>

namespace zul {

inline std::string path_join(std::string_view base, std::string_view component) {
  if (!component.empty() && component.front() == '/') return std::string(component);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

// The directory part (empty for a bare name, "/" for a file in the root).
inline std::string path_parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

inline std::string_view path_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace zul
