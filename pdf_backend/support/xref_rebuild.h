// A damaged file's objects under a new cross-reference table and trailer.
//
// qpdf's recovery rebuilds a broken table only when it finds a trailer; a
// file cut short, one whose trailer is garbled or whose only cross-reference
// stream is lost has its objects all the same. This reads them from the
// bytes: every "n g obj" header (stream data skipped, so that headers inside
// it are not taken for objects), and the objects that object streams hold
// where qpdf can still decode (and decrypt) the stream; the last definition
// of each object wins, and the catalog is the last object of /Type /Catalog.
// /Info, /Encrypt and /ID come from the last trailer found (a "trailer"
// dictionary, or an object's dictionary holding /Root, as a cross-reference
// stream's does).
//
// Lenient where the file is, but bounded: every byte is read a fixed number
// of times, whatever the file holds, and what object streams decode to is
// capped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pagora::qpdf {

// The objects found in `file`, written afresh under a cross-reference table
// (a stream when object streams hold some) and a trailer naming the
// catalog; nothing when no catalog is found. Objects numbered past what
// readers index are left out.
std::optional<std::string> rebuild_xref(std::string_view file);

}  // namespace pagora::qpdf
