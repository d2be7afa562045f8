#include <gtest/gtest.h>
#include "quic/frame.h"
TEST(Frame, Smoke) {}
