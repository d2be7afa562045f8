/* The framework library is assembled from its subsystems' static libraries;
 * CMake needs one source of its own to build a shared library. */
typedef int zul_framework_link_unit;
