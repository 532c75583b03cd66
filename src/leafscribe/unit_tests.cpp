// unit_tests.cpp: GoogleTest cases for leafscribe's internals.
#include <gtest/gtest.h>

TEST(Placeholder, Runs) { EXPECT_TRUE(true); }
