// What a page wrapper keeps between calls, and the page operations that
// change it: content compilation and object insertion. Also the page's
// geometry in MuPDF's neutral space.
#pragma once

#include "pdfium_bridge/page/geometry.h"
#include "support/pdfium_engine.h"
#include "support/pdfium/types.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace pagora::bridge {

struct PageState {
    long long number = 0;  // zero-based index in the owning document
    // Inserted objects not yet compiled into the content stream.
    bool dirty = false;
    // Existing objects were removed or rebuilt since the last compile; only
    // such a compile re-states DeviceCMYK colours.
    bool objects_rewritten = false;
    // Objects placed behind the content so far; the next one goes above them.
    long long background_count = 0;
    // Objects were inserted into the engine's page at some time: the page is
    // then kept loaded for the wrapper's life, never read back from the file.
    bool objects_inserted = false;
    // Settled answers of the document's colour scan for this page; unset
    // until asked.
    std::optional<bool> cmyk_colours;
    std::optional<bool> deferred_stream;
    std::shared_ptr<pagora::pdfium::TextPage> text_page;

    // While the page structure is being edited the scan's answer is
    // provisional and must not stick to the page.
    void settle_cmyk(bool answer, bool provisional) {
        if (!provisional) cmyk_colours = answer;
    }
};

// ---- content ----------------------------------------------------------------------

// Re-states every top-level object's fill and stroke colour.
void restate_colours(FPDF_PAGE page);

// Compiles a dirty page's objects into its content stream. True when it
// compiled (the page's cached text page is then gone); throws
// std::runtime_error when the engine cannot.
bool generate_content(FPDF_PAGE page, PageState &state);

enum class Placement { Overlay, Background };

// Hands `object` (on no page yet) to the page: on top of everything, or
// behind the content above the earlier background objects. The engine owns
// the object from the call on, even when it refuses it and this throws
// std::runtime_error; the page is marked dirty only on success.
void insert_object(FPDF_PAGE page, PageState &state, FPDF_PAGEOBJECT object, Placement where);

// ---- geometry ---------------------------------------------------------------------

// The inherited MediaBox of the page, asked only when the page has none of
// its own.
using InheritedBox = std::function<std::optional<Box>()>;

// MediaBox (left, bottom, right, top), resolving inheritance.
Box media_raw(FPDF_PAGE page, const InheritedBox &inherited);
// The visible page: CropBox intersected with MediaBox, or the MediaBox.
Box crop_raw(FPDF_PAGE page, const InheritedBox &inherited);
// The visible page's top-left corner in PDF user space.
inline std::array<double, 2> frame_of(const Box &crop) { return {crop[0], crop[3]}; }
// /Rotate in degrees, 0, 90, 180 or 270.
int rotation_of(FPDF_PAGE page);
Mat rotation_matrix_of(const Box &crop, int rotation);
// The inverse; all zeros for a singular matrix.
Mat invert(const Mat &m);
// MuPDF's `rect`: the visible page, rotated, at the origin.
Box page_rect(const Box &crop, int rotation);
// MuPDF's `cropbox`: unrotated, y measured down from the MediaBox's top.
Box mupdf_cropbox(const Box &media, const Box &crop);
// MuPDF's transformation matrix: PDF user space to the neutral space.
Mat transformation_matrix(const Box &crop, int rotation);
// Sets /Rotate from degrees (any multiple of 90, negative ones included).
void set_rotation(FPDF_PAGE page, long long degrees);
// Sets the CropBox from MuPDF's coordinates (the inverse of mupdf_cropbox);
// throws std::invalid_argument "CropBox not in MediaBox" otherwise.
void set_cropbox(FPDF_PAGE page, const Box &media, const Box &rect);

}  // namespace pagora::bridge
