#include <gtest/gtest.h>

#include "markupbox/text.h"

namespace mb = pagora::markupbox;

TEST(Text, Placeholder) { EXPECT_EQ(mb::text::lower(U"ABC"), U"abc"); }
