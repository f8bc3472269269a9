// The generated configuration.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app_config.h"

using namespace marblet;

TEST(Configuration, OneWindowNamedAfterTheProductWithItsSizes) {
    const AppConfiguration c = build_app_configuration(embedded_assets());
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowSettings &w = c.windows[0];
    EXPECT_EQ(w.title, "Velmora阅读翻译");
    EXPECT_EQ(w.title, c.identity.product_name);
    EXPECT_EQ((std::pair{w.size.width, w.size.height}), (std::pair{980, 760}));
    EXPECT_EQ((std::pair{w.min_size.width, w.min_size.height}), (std::pair{720, 560}));
    EXPECT_FALSE(w.max_size);
    EXPECT_TRUE(w.decorations && w.resizable && w.visible);
    EXPECT_FALSE(w.centered);
    EXPECT_FALSE(w.host_takes_file_drops);
    EXPECT_EQ(c.identity.identifier, "com.ostrand.pagora");
    EXPECT_EQ(c.assets, &embedded_assets());
    ASSERT_TRUE(c.default_icon);
    EXPECT_EQ(c.default_icon->rgba.size(),
              std::size_t(c.default_icon->width * c.default_icon->height * 4));
}

TEST(Configuration, SemanticVersions) {
    const auto v = parse_semantic_version("0.1.0");
    EXPECT_EQ((std::tuple{v.major, v.minor, v.patch}), (std::tuple{0u, 1u, 0u}));
    EXPECT_TRUE(v.pre_release.empty() && v.build.empty());
    const auto w = parse_semantic_version("12.0.3-rc.1+build.5");
    EXPECT_EQ((std::tuple{w.major, w.minor, w.patch, w.pre_release, w.build}),
              (std::tuple{12u, 0u, 3u, std::string("rc.1"), std::string("build.5")}));
    for (const char *bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "-1.2.3", " 1.2.3"}) {
        EXPECT_THROW(parse_semantic_version(bad), std::invalid_argument) << bad;
    }
}
