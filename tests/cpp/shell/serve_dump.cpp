// Prints what the shell serves for a request path, as JSON: the asset key,
// the content type, the policy header (null when none) and the body. Lets
// the shell tests compare the served page with the page tests' own policy.
#include <cstdio>
#include <iostream>
#include <string>

#include "app_config.h"
#include "assets.h"
#include "dropped_files.h"
#include "platform.h"

int main(int argc, char **argv) {
    using namespace marblet;
    if (argc != 2) {
        std::cerr << "usage: marblet_serve_dump PATH\n";
        return 2;
    }
    const AssetTable &table = embedded_assets();
    const auto served =
        serve_asset(table, build_app_configuration(table).policy, argv[1], secure_random_u64);
    if (!served) return 1;
    // js_string escapes all that JSON needs escaped, and nothing JSON rejects.
    std::cout << "{\"key\": " << js_string(served->key)
              << ", \"content_type\": " << js_string(served->content_type) << ", \"csp\": "
              << (served->content_security_policy ? js_string(*served->content_security_policy)
                                                  : "null")
              << ", \"body\": " << js_string(served->body) << "}\n";
    return 0;
}
