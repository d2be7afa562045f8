# Proxies: libproxy names the system's proxy (Debian's libproxy runs no PAC
# scripts unless a PAC plugin package is installed; we install none).
pkg_check_modules(LIBPROXY REQUIRED IMPORTED_TARGET libproxy-1.0)
target_link_libraries(zul_transport PRIVATE PkgConfig::LIBPROXY)
