// Saving a document's bytes to a path.
#pragma once

#include <string>

namespace pagora::bridge {

// Writes `data` beside `path` and renames it into place, so that a failed
// write never leaves a truncated file under the target name. The path is
// UTF-8. Throws std::runtime_error naming the path; no partial file remains.
void write_file_atomically(const std::string &path, const std::string &data);

}  // namespace pagora::bridge
