// The desktop web-view host: opens the configured window, serves the embedded
// assets into it and runs the event loop. GTK/WebKitGTK implements it here;
// a WebView2 host for Windows would sit behind the same interface.
#pragma once

#include <memory>
#include <string>

#include "app_config.h"

namespace marblet {

class Host {
public:
    virtual ~Host() = default;

    // Builds the application from the configuration: the window, its web view
    // and the asset scheme. Returns false with `error` set on failure.
    virtual bool build(const AppConfiguration &config, std::string &error) = 0;

    // Runs the event loop on the calling thread until the application exits
    // (closing the only window exits it) and returns the loop's exit status.
    virtual int run() = 0;
};

// A host with default settings; nothing is created until build().
std::unique_ptr<Host> create_default_host();

}  // namespace marblet
