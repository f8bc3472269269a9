// The byte-level page-state pre-pass.
//
// A producer may split a page's content over several streams, opening `q` in
// one piece and closing it in another, or leave a `cm` active at the end.
// When the engine later regenerates such a page, objects appended after the
// regeneration inherit the leftover state and land far from their place.
// Before the engine ever parses a source, every such page gets one content
// stream wrapped in balanced `q` ... `Q`, so that objects appended later are
// drawn in default user space. Pages already one balanced stream stay as
// they are.
#pragma once

#include <optional>
#include <string>

namespace pagora::bridge {

// The rewritten file, or nullopt when no page needed the rewrite or the file
// cannot be processed. Never throws for the content of the file.
std::optional<std::string> prepare_page_states(const std::string &data);

}  // namespace pagora::bridge
