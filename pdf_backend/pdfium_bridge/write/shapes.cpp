/*
 * Turns batches of shape primitives into engine path objects and styles them. build_path walks the
 * primitives through the PathSink interface, mapping each point from the neutral page space with
 * the frame. EngineSink forwards to the engine and owns the path object until new_path_object
 * releases it, so a throw part-way through destroys the object. apply_paint and apply_dashes then
 * style that object, parse_dash_text only splits dash text into tokens, and cover_of reduces a
 * filled rectangle's corners to a user-space box.
 */
#include "pdfium_bridge/write/shapes.h"

#include "support/pdfium/edit.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace pagora::bridge::write {

Kind kind_of(std::string_view name) {
    if (name == "bezier") return Kind::Bezier;
    if (name == "rect") return Kind::Rect;
    if (name == "quad") return Kind::Quad;
    // Any unrecognised name, the empty one included, becomes straight segments.
    return Kind::Straight;
}

namespace {

// Turns an engine refusal into an exception naming the call, so building stops at the first
// refused step.
void check(bool ok, const char *call) {
    if (!ok) throw std::runtime_error(std::string("PDFium backend: ") + call + "() failed.");
}

// Engine coordinates are single precision; the sum is taken in double first.
struct Placed {
    float x, y;
};
Placed placed(const Pt &p, Frame f) {
    // Neutral y counts down from the frame top while PDF user y counts up: with top 800, y 100
    // lands at 700.
    return {static_cast<float>(f.left + p.x), static_cast<float>(f.top - p.y)};
}

class EngineSink : public PathSink {
public:
    // Frees a path that was started but never released, which is the case when build_path throws.
    ~EngineSink() override {
        if (obj_) FPDFPageObj_Destroy(obj_);
    }
    bool start(float x, float y) override {
        obj_ = FPDFPageObj_CreateNewPath(x, y);
        return obj_ != nullptr;
    }
    bool move_to(float x, float y) override { return FPDFPath_MoveTo(obj_, x, y); }
    bool line_to(float x, float y) override { return FPDFPath_LineTo(obj_, x, y); }
    bool bezier_to(float x1, float y1, float x2, float y2, float x3, float y3) override {
        return FPDFPath_BezierTo(obj_, x1, y1, x2, y2, x3, y3);
    }
    bool close() override { return FPDFPath_Close(obj_); }
    // Hands ownership to the caller and leaves the destructor nothing to free.
    FPDF_PAGEOBJECT release() { return std::exchange(obj_, nullptr); }

private:
    FPDF_PAGEOBJECT obj_ = nullptr;
};

}  // namespace

void build_path(const std::vector<Primitive> &prims, Frame frame, bool close, PathSink &sink) {
    // Both front() calls rely on prims and its first primitive's points being non-empty.
    Placed first = placed(prims.front().points.front(), frame);
    check(sink.start(first.x, first.y), "FPDFPageObj_CreateNewPath");
    // Tracked in neutral space and compared exactly with each next head to decide whether a move
    // is needed.
    Pt current = prims.front().points.front();
    for (size_t i = 0; i < prims.size(); ++i) {
        const Primitive &prim = prims[i];
        const Pt &head = prim.points.front();
        bool own_subpath = prim.kind == Kind::Rect || prim.kind == Kind::Quad;
        // A move before every segment would split one outline into a fan of
        // empty subpaths; only a break in the path gets one.
        if (i != 0 && (own_subpath || head != current)) {
            Placed p = placed(head, frame);
            check(sink.move_to(p.x, p.y), "FPDFPath_MoveTo");
            current = head;
        }
        // A curve's first point is only its start for the move check; points 1 and 2 are controls
        // and 3 the end.
        if (prim.kind == Kind::Bezier) {
            Placed c1 = placed(prim.points[1], frame), c2 = placed(prim.points[2], frame),
                   end = placed(prim.points[3], frame);
            check(sink.bezier_to(c1.x, c1.y, c2.x, c2.y, end.x, end.y), "FPDFPath_BezierTo");
            current = prim.points[3];
            continue;
        }
        // Lines run to every point after the first; a one-point primitive draws nothing but may
        // still add a move.
        for (size_t k = 1; k < prim.points.size(); ++k) {
            Placed p = placed(prim.points[k], frame);
            check(sink.line_to(p.x, p.y), "FPDFPath_LineTo");
            current = prim.points[k];
        }
        if (prim.kind == Kind::Rect) {
            check(sink.close(), "FPDFPath_Close");
            // The closed subpath's current point is its first corner, so a following primitive
            // starting there needs no move unless it is itself a rectangle or quad.
            current = head;
        } else if (prim.kind == Kind::Quad) {
            // MuPDF walks a quad back to its first corner instead of closing it.
            Placed p = placed(head, frame);
            check(sink.line_to(p.x, p.y), "FPDFPath_LineTo");
            current = head;
        }
    }
    // Closes whatever subpath is last, after each primitive's own closing.
    if (close) check(sink.close(), "FPDFPath_Close");
}

FPDF_PAGEOBJECT new_path_object(const std::vector<Primitive> &prims, Frame frame, bool close) {
    EngineSink sink;
    build_path(prims, frame, close, sink);
    return sink.release();
}

void apply_paint(FPDF_PAGEOBJECT obj, const Paint &paint) {
    // Without a fill the mode is none whatever even_odd says; a fill picks alternate or winding.
    int mode = !paint.fill ? FPDF_FILLMODE_NONE
                           : (paint.even_odd ? FPDF_FILLMODE_ALTERNATE : FPDF_FILLMODE_WINDING);
    check(FPDFPath_SetDrawMode(obj, mode, paint.stroked ? 1 : 0), "FPDFPath_SetDrawMode");
    if (paint.fill) {
        const auto &c = *paint.fill;
        FPDFPageObj_SetFillColor(obj, c[0], c[1], c[2], paint.fill_alpha);
    }
    // An unstroked path keeps the engine's own stroke colour, width, cap and join.
    if (!paint.stroked) return;
    FPDFPageObj_SetStrokeColor(obj, paint.stroke[0], paint.stroke[1], paint.stroke[2],
                               paint.stroke_alpha);
    FPDFPageObj_SetStrokeWidth(obj, static_cast<float>(paint.width));
    if (paint.cap) FPDFPageObj_SetLineCap(obj, *paint.cap);
    if (paint.join) FPDFPageObj_SetLineJoin(obj, *paint.join);
}

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// "  [ 3 2 ] 0 " yields lengths {"3", "2"} and phase "0"; "[3 2]" with no phase yields nothing.
std::optional<DashText> parse_dash_text(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty() || text.front() != '[') return std::nullopt;
    // The first ']' ends the list, so a nested bracket is never treated as part of the lengths.
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    DashText out;
    std::string_view inner = text.substr(1, close - 1);
    size_t i = 0;
    while (i < inner.size()) {
        while (i < inner.size() && is_space(inner[i])) ++i;
        size_t start = i;
        while (i < inner.size() && !is_space(inner[i])) ++i;
        if (i > start) out.lengths.emplace_back(inner.substr(start, i - start));
    }
    size_t p = close + 1;
    while (p < text.size() && is_space(text[p])) ++p;
    size_t start = p;
    auto phase_char = [](char c) {
        return c == '-' || c == '.' || std::isdigit(static_cast<unsigned char>(c));
    };
    while (p < text.size() && phase_char(text[p])) ++p;
    // A phase must start right after the spaces following ']'; any other character there fails the
    // parse.
    if (p == start) return std::nullopt;
    out.phase = std::string(text.substr(start, p - start));
    return out;
}

void apply_dashes(FPDF_PAGEOBJECT obj, const std::vector<float> &lengths, float phase) {
    // No lengths leave the object as it is, keeping the line solid.
    if (lengths.empty()) return;
    check(FPDFPageObj_SetDashArray(obj, lengths.data(), lengths.size(), phase),
          "FPDFPageObj_SetDashArray");
}

BackgroundCover cover_of(const std::vector<Pt> &corners, Frame frame,
                         const std::array<int, 3> &rgb) {
    // Taking the bounds over all corners gives a rotated rectangle its axis-aligned extent.
    auto [xmin, xmax] = std::minmax_element(corners.begin(), corners.end(),
                                            [](const Pt &a, const Pt &b) { return a.x < b.x; });
    auto [ymin, ymax] = std::minmax_element(corners.begin(), corners.end(),
                                            [](const Pt &a, const Pt &b) { return a.y < b.y; });
    BackgroundCover c;
    c.x0 = frame.left + xmin->x;
    // The largest neutral y becomes the lowest user y: top 800 with y from 100 to 300 gives y0 500
    // and y1 700.
    c.y0 = frame.top - ymax->y;
    c.x1 = frame.left + xmax->x;
    c.y1 = frame.top - ymin->y;
    // 255 maps to 1.0 and 128 to about 0.502.
    for (int i = 0; i < 3; ++i) c.rgb[i] = rgb[i] / 255.0;
    return c;
}

}  // namespace pagora::bridge::write
