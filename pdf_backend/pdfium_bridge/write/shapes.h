// Vector shapes: a batch of primitives in the neutral page space becomes one
// engine path object, drawn as a shape of MuPDF draws it (lines and curves
// that meet continue one subpath; rectangles and quads start their own),
// then styled; filled rectangles may instead become background covers.
#pragma once

#include "pdfium_bridge/page/document_state.h"
#include "support/pdfium/types.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagora::bridge::write {

struct Pt {
    double x = 0, y = 0;
    bool operator==(const Pt &) const = default;
};

// "bezier" is a curve; "rect" and "quad" close themselves; every other kind
// is straight segments through its points.
enum class Kind { Straight, Rect, Quad, Bezier };
Kind kind_of(std::string_view name);

struct Primitive {
    Kind kind = Kind::Straight;
    std::vector<Pt> points;  // never empty; four for a curve
};

// The neutral page space's origin in PDF user space: (CropBox left, top).
struct Frame {
    double left = 0, top = 0;
};

// What building a path asks of the engine. Each step answers false when
// the engine refuses it.
class PathSink {
public:
    virtual ~PathSink() = default;
    virtual bool start(float x, float y) = 0;  // creates the path at its first point
    virtual bool move_to(float x, float y) = 0;
    virtual bool line_to(float x, float y) = 0;
    virtual bool bezier_to(float x1, float y1, float x2, float y2, float x3, float y3) = 0;
    virtual bool close() = 0;
};

// Emits the batch into `sink`: start at the first point, then per primitive
// a move when it does not continue the current point (always for a
// rectangle or quad after the first primitive), its segments and its own
// closing; one final close when `close` is set. Throws std::runtime_error
// naming the engine call that refused. `prims` is not empty.
void build_path(const std::vector<Primitive> &prims, Frame frame, bool close, PathSink &sink);

// A new engine path object holding the batch, attached to no page; the
// caller owns it. Nothing is left behind when it throws.
FPDF_PAGEOBJECT new_path_object(const std::vector<Primitive> &prims, Frame frame, bool close);

// A shape's paint, converted: colours as 8-bit RGB.
struct Paint {
    std::optional<std::array<int, 3>> fill;
    bool even_odd = false;
    int fill_alpha = 255;
    bool stroked = false;  // a stroke colour and a width above 0
    std::array<int, 3> stroke{};
    int stroke_alpha = 255;
    double width = 1.0;
    std::optional<int> cap, join;
};

// Sets draw mode, fill and (on a stroked path) stroke colour, width, cap
// and join; throws std::runtime_error when the draw mode is refused.
void apply_paint(FPDF_PAGEOBJECT obj, const Paint &paint);

// A dash pattern written as "[ 3 2 ] 0": the length tokens and the phase
// token, not yet numbers; nothing when the text lacks that form. Only the
// start is matched: what follows the phase is ignored.
struct DashText {
    std::vector<std::string> lengths;
    std::string phase;
};
std::optional<DashText> parse_dash_text(std::string_view text);

// Sets the dash array and phase; no lengths leave the line solid. Throws
// std::runtime_error when the engine refuses the pattern.
void apply_dashes(FPDF_PAGEOBJECT obj, const std::vector<float> &lengths, float phase);

// The cover a filled rectangle leaves on a deferring page: the bounding box
// of its corners in PDF user space, with the colour as fractions of 255.
BackgroundCover cover_of(const std::vector<Pt> &corners, Frame frame,
                         const std::array<int, 3> &rgb);

}  // namespace pagora::bridge::write
