// The framework library exports the colour library's C interface: loaded
// as a program that does not link it would, its three functions are found
// and answer as the linked library does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pxq/pxq.h>

#include <string>

namespace {

TEST(CInterface, FrameworkExportsTheThreeFunctions) {
  void* handle = dlopen(PXQ_FRAMEWORK_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_NE(dlsym(handle, "pxq_convert_image"), nullptr);
  EXPECT_NE(dlsym(handle, "pxq_get_buffers_size"), nullptr);
  auto describe = reinterpret_cast<const char* (*)()>(dlsym(handle, "pxq_describe_acceleration"));
  ASSERT_NE(describe, nullptr);
  EXPECT_EQ(std::string(describe()), std::string(pxq_describe_acceleration()));
  // The library stays loaded, as in a program that links it: its
  // process-wide state lives until exit, and unmapping it would leave that
  // state's memory with no owner (a leak report under the sanitizers).
}

}  // namespace
