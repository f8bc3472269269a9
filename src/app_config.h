// Everything the shell knows about itself, fixed at build time and assembled
// once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assets.h"

namespace marblet {

struct AppIdentity {
    std::string product_name;
    std::string version;
    std::string identifier;  // names the web view's data folder
    std::string description;
    std::string package_name;
    std::string authors;
};

struct SemanticVersion {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre_release, build;
};

// Throws std::invalid_argument when `text` is not MAJOR.MINOR.PATCH with
// optional "-pre" and "+build" parts.
SemanticVersion parse_semantic_version(const std::string &text);

struct WindowSize {
    int width = 0, height = 0;
};

struct WindowSettings {
    std::string label = "main";
    std::string page = "index.html";  // app-relative, on the asset origin
    std::string title;
    WindowSize size{980, 760};
    WindowSize min_size{720, 560};
    std::optional<WindowSize> max_size;
    bool centered = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true;
    bool visible = true, focus = true;
    bool fullscreen = false, maximized = false;
    bool always_on_top = false;
    // Dropped files go to the page's own drop zone; a host that took drops for
    // itself would keep them from ever reaching the page.
    bool host_takes_file_drops = false;
    bool zoom_hotkeys = false;
    bool javascript = true;
    bool incognito = false;
};

// The default window icon as RGBA rows, top-down.
struct RgbaIcon {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
    std::string product_name;
    SemanticVersion version;
    std::string authors, description, package_name;
};

struct AppConfiguration {
    AppIdentity identity;
    std::vector<WindowSettings> windows;
    ContentPolicy policy;
    std::string frontend_dist = "ui";
    std::vector<std::string> icons{"icons/icon.ico"};
    std::optional<RgbaIcon> default_icon;
    PackageInfo package;
    const AssetTable *assets = nullptr;
    // Nothing is granted to the page and the shell offers no command of its
    // own, so there are no capability tables to carry.
};

// Assembles the configuration around the asset table `main` passes in. Loads
// the default window icon, which may be missing.
AppConfiguration build_app_configuration(const AssetTable &assets);

// The shell's icon at the system's icon size, when it can be loaded.
std::optional<RgbaIcon> load_default_window_icon();

}  // namespace marblet
