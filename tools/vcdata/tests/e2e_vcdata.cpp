#include <gtest/gtest.h>
TEST(VcData, Placeholder) {}
