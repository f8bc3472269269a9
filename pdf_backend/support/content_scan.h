// A fast scanner over decoded content-stream bytes, for questions that need
// the operators but not their operands (the q/Q depth of a page). It follows
// the content syntax closely enough to never mistake bytes inside strings,
// comments, names or inline-image data for operators.
#pragma once

#include <optional>
#include <string_view>

namespace pagora::content {

struct QDepth {
    long long net = 0;     // q minus Q
    long long lowest = 0;  // lowest running depth (0 or less)
};

// The q/Q depth of `data`, or nullopt when the bytes are not well-formed
// content (an unterminated string, hex string, dictionary or inline image, a
// stray closing delimiter).
std::optional<QDepth> scan_q_depth(std::string_view data);

}  // namespace pagora::content
