// Form XObjects and tiling patterns that draw themselves again.
//
// A damaged or hostile file may have form X1 draw X0 twice and X0 draw X1
// twice: the engine expands such a page without end inside its page load
// (a tiling pattern that paints a form filling with that pattern hangs its
// render the same way). Before the engine sees the bytes, every form or
// pattern that would draw one already being drawn gets resources of its own
// without that name, so the engine skips the inner `Do` or paint (as MuPDF
// does when it meets a form already on its stack). Dictionaries that other
// content shares are never changed: the form receives a direct copy.
#pragma once

#include "support/qpdf_content.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace pagora::bridge {

// Bounds of one walk: form-and-resources pairs visited, and walks over the
// document (a cut can merge two ways of drawing a form that inherits its
// resources, so the walk runs again until nothing more is cut).
inline constexpr size_t kMaxFormNodes = 200000;
inline constexpr int kMaxCyclePasses = 8;

// Cuts every cycle of forms and tiling patterns reachable from the pages'
// content and their annotations' normal appearances; answers the streams
// changed (each indirect, with a new direct /Resources), none when nothing
// was cut. The walk follows resource dictionaries first and decodes content
// only when they link forms in a loop. Throws only for a page tree qpdf cannot walk.
// `source` (when given) is the unencrypted file `pdf` was read from: images
// and dictionaries the resources name are then told from forms by their
// bytes where that is certain, instead of qpdf parsing each of them.
std::vector<QPDFObjectHandle> cut_form_cycles(QPDF &pdf, std::string_view source = {});

// Whether the file's bytes show object `og` plainly to be no form: stored
// outside any object stream, a dictionary and no stream, or a stream whose
// /Subtype is /Image, written so that qpdf reads it (and its /Length) without
// a warning. False whenever that is not certain. `source` is the file `pdf`
// was read from; never for an encrypted file, whose strings qpdf decrypts.
bool plainly_no_form(QPDF &pdf, std::string_view source, QPDFObjGen og);

}  // namespace pagora::bridge
