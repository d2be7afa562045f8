# Libraries of the metrics area (Debian: libtomlplusplus-dev,
# nlohmann-json3-dev, libfmt-dev).
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
target_link_libraries(zul_core PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::TOMLPLUSPLUS)
