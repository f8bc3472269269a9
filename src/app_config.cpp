/*
 * Turns the shell's fixed identity into a complete AppConfiguration. It builds one main window
 * titled with the product name and the base content policy that serve_asset later completes per
 * page. It also records the asset table and icon, and package info whose version string is parsed
 * strictly as MAJOR.MINOR.PATCH. parse_semantic_version cuts off '+build' and then '-pre-release'
 * before splitting the core on dots, and parse_number checks each numeric part.
 */
#include "app_config.h"

#include <charconv>
#include <stdexcept>

namespace marblet {
namespace {

// Accepts only a plain decimal with no redundant leading zero: '0' and '12' pass, while '', '01',
// '1a' and values beyond unsigned fail. from_chars reports overflow through ec, and the end check
// rejects trailing characters such as the 'a' in '1a'.
unsigned parse_number(std::string_view s, const std::string &whole) {
    unsigned value = 0;
    const bool leading_zero = s.size() > 1 && s.front() == '0';
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || leading_zero || ec != std::errc() || end != s.data() + s.size()) {
        throw std::invalid_argument("not a semantic version: " + whole);
    }
    return value;
}

}  // namespace

SemanticVersion parse_semantic_version(const std::string &text) {
    SemanticVersion v;
    std::string_view rest(text);
    // The build part is cut first, so a '-' inside it, as in '1.0.0+exp-1', stays in the build and
    // is not taken as a pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        if (v.build.empty()) throw std::invalid_argument("not a semantic version: " + text);
    }
    // The first '-' starts the pre-release, which may itself contain dots or dashes: '1.2.3-rc.1'
    // gives pre_release 'rc.1' and leaves '1.2.3'.
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre_release = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        if (v.pre_release.empty()) throw std::invalid_argument("not a semantic version: " + text);
    }
    const auto dot1 = rest.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos)
        throw std::invalid_argument("not a semantic version: " + text);
    v.major = parse_number(rest.substr(0, dot1), text);
    v.minor = parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), text);
    v.patch = parse_number(rest.substr(dot2 + 1), text);
    return v;
}

AppConfiguration build_app_configuration(const AssetTable &assets) {
    AppConfiguration config;
    config.identity = AppIdentity{
        .product_name = "Velmora阅读翻译",
        .version = "0.1.0",
        .identifier = "com.ostrand.pagora",
        .description = "PDF 阅读翻译桌面版",
        .package_name = "marblet",
        .authors = "",
    };

    WindowSettings window;
    window.title = config.identity.product_name;
    config.windows.push_back(window);

    // This host has no page-to-shell channel, so the policy names no
    // native-bridge origin.
    config.policy.directives = {
        {"default-src", {"'self'", "ipc:"}},
        {"connect-src", {"'self'", "ipc:", "http://127.0.0.1:8765"}},
        {"script-src", {"'self'", "'unsafe-inline'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "blob:", "http://127.0.0.1:8765"}},
        {"font-src", {"'self'", "data:"}},
    };
    // Stored as a pointer, so the table passed in must outlive the returned configuration.
    config.assets = &assets;
    // May be empty; the host then sets no window icon.
    config.default_icon = load_default_window_icon();

    // The version string is parsed here, so a malformed version makes this function throw at
    // start-up.
    config.package = PackageInfo{
        .product_name = config.identity.product_name,
        .version = parse_semantic_version(config.identity.version),
        .authors = config.identity.authors,
        .description = config.identity.description,
        .package_name = config.identity.package_name,
    };
    return config;
}

}  // namespace marblet
