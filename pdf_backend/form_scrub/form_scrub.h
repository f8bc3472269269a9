// Byte-level content-stream rewriting: erasing glyphs, line art and images
// under rectangles in page streams and Form XObjects, q/Q balancing at page
// boundaries and termination of content pieces. Plain C++ over qpdf.
//
// PDFium removes a page object by regenerating the whole content stream,
// which loses colours set through named colour spaces and re-encodes glyphs
// of subset fonts; and it never rewrites a form's own stream. The walker here
// changes only the operators that paint under the rectangles and passes every
// other instruction on as parsed. A changed form is written as a private copy
// drawn only from the place that was walked.
//
// Rectangles are (x0, y0, x1, y1) in the page's default user space; matrices
// are (a, b, c, d, e, f) in PDF order.
#pragma once

#include "base14_advances/base14_advances.h"
#include "form_scrub/vertical_metrics.h"
#include "support/font_widths.h"
#include "support/qpdf_content.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pagora::form_scrub {

using qpdf::Instruction;
using qpdf::Instructions;
using qpdf::Object;
using Matrix = std::array<double, 6>;
using Rect = std::array<double, 4>;

inline constexpr Matrix kIdentity{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
// A stream walked at this depth or deeper draws its forms unchanged.
inline constexpr int kMaxDepth = 8;
// Vertical slack (em) by which a tall glyph box is pulled in before the hit
// test, so a font box tall enough to graze the next line does not delete it.
inline constexpr double kHitToleranceEm = 0.125;
inline constexpr double kFallbackWidth = 500.0;  // thousandths of an em
inline constexpr double kFallbackAscent = 750.0;
inline constexpr double kFallbackDescent = -250.0;
// Instructions one page's walk may visit, forms included, before the page is
// given up (it then keeps its content): hostile nesting cannot hang a save.
inline constexpr size_t kMaxWalkedInstructions = 4'000'000;

// Redaction modes, as pdf_backend.types numbers them.
inline constexpr int kLineArtNone = 0;
inline constexpr int kLineArtRemoveIfCovered = 1;
inline constexpr int kLineArtRemoveIfTouched = 2;
inline constexpr int kImageNone = 0;
inline constexpr int kImageRemove = 1;
inline constexpr int kImagePixels = 2;

// --- geometry ---------------------------------------------------------------------

// `first` applied, then `second`.
Matrix concat(const Matrix &first, const Matrix &second);
std::pair<double, double> apply(const Matrix &m, double x, double y);
// Edge-inclusive: a box that only shares an edge or a corner touches.
bool touches(double left, double bottom, double right, double top, const std::vector<Rect> &rects);
// Whether the glyph box [0, width] x [descent, ascent] (em) mapped by `m`
// touches a rectangle; a box taller than 0.25 em is pulled in by 0.125 em at
// both ends first.
bool hits(const Matrix &m, double width, double ascent, double descent,
          const std::vector<Rect> &rects);
// MuPDF's rule for a glyph under a redaction: only the middle of the glyph
// box counts, each side pulled in by a tenth of the box's width and height,
// so a glyph merely grazed by a rectangle stays.
inline constexpr double kCoreMargin = 0.1;
bool hits_core(const Matrix &m, double width, double ascent, double descent,
               const std::vector<Rect> &rects);

// --- instruction helpers ----------------------------------------------------------------

bool is_form(Object o);
bool is_image(Object o);
// The page-space points a path-construction operator adds.
std::vector<std::pair<double, double>> path_points(const std::string &op,
                                                   const std::vector<Object> &operands,
                                                   const Matrix &ctm);
// Fixed point, six decimals, trailing zeros and point removed; non-finite and
// values below 1e-9 in magnitude are 0.
std::string number_text(double value);
Object number(double value);
// The float of a number object, or `fallback`.
double as_float(Object o, double fallback = 0.0);

// --- fonts ------------------------------------------------------------------------------

// One code-space range of a composite font's CMap: codes of `size` bytes
// whose every byte lies between the bytes of `low` and `high`.
struct CodeRange {
    int size = 2;
    std::array<uint8_t, 4> low{}, high{};
};

// A code-to-CID mapping read from an embedded CMap.
struct CidMapping {
    long long low = 0, high = 0, cid = 0;  // codes low..high map to cid + (code - low)
};

// Advance and extent data for one font resource.
struct Font {
    std::vector<double> widths;  // simple font: advance of code first + i (NaN: malformed)
    long long first = 0;
    double default_width = kFallbackWidth;
    double ascent = kFallbackAscent;
    double descent = kFallbackDescent;
    bool two_byte = false;               // composite (Type0) font: codes follow its CMap
    std::vector<CodeRange> code_ranges;  // empty: two bytes per code
    // How codes become CIDs: identity (Identity-H/V or no CMap information),
    // an embedded mapping, or unknown (a predefined CMap whose tables we do
    // not carry: every CID then measures the default width).
    enum class Cids { identity, mapped, unknown } cids = Cids::identity;
    std::vector<CidMapping> cid_map;
    qpdf::CidWidths cid_widths;
    const base14::Face *standard = nullptr;  // simple font without /Widths
    std::string basefont;                    // no slash, no subset prefix
    // Writing mode 1 (a vertical CMap): glyphs stack down the text space's y
    // axis, placed and advanced by the descendant's /DW2 and /W2.
    bool vertical = false;
    VerticalWidths vertical_widths;

    double width(long long code) const;
    // The vertical metrics of `code` in a vertical font; `w0` is width(code).
    VerticalMetric vertical_metric(long long code, double w0) const;
    // Reads the next code at `pos`: its value and byte count; 0 when the
    // bytes left cannot complete a code.
    size_t next_code(std::string_view data, size_t pos, long long &code) const;
};

Font read_font(Object font);
std::string normalise_base_font(const std::string &name);
const base14::Face *standard_metrics(std::string base_font);

// --- text state ----------------------------------------------------------------------------

struct Text {
    std::shared_ptr<const Font> font;
    double size = 0.0;
    double hscale = 1.0;
    double char_space = 0.0;
    double word_space = 0.0;
    double rise = 0.0;
    double leading = 0.0;
    Matrix matrix = kIdentity;
    Matrix line = kIdentity;
    bool in_form = false;

    bool operator==(const Text &) const = default;
};

void set_text_state(const std::string &op, const Instruction &instruction, Text &state);
void move_text(const std::string &op, const Instruction &instruction, Text &state);
void advance(Text &state, double shift);

// --- the walker ------------------------------------------------------------------------------

// A run the caller drew after recording its rectangles: kept whole.
struct KeepRun {
    std::string basefont;
    double size = 0.0, x = 0.0, y = 0.0, width = 0.0;
    long long count = 0;
};

// A fill painted behind a page's own content.
struct Cover {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    std::vector<double> colour;
};

// A page's walk went over kMaxWalkedInstructions.
class LimitExceeded : public std::runtime_error {
public:
    LimitExceeded();
};

// What one page's walk cost (tests assert these, never times).
struct WalkStats {
    size_t streams_parsed = 0;  // distinct streams parsed
    size_t streams_walked = 0;  // walk calls that went through a stream
    size_t walks_reused = 0;    // form draws answered from an identical walk
    size_t draws_skipped = 0;   // form draws whose /BBox touches no rectangle
    size_t instructions_walked = 0;
};

class Walker {
public:
    struct Options {
        std::vector<Rect> rects;
        bool aggressive = false;
        int graphics = kLineArtNone;
        int images = kImageNone;
        // Per-rectangle (graphics, images); ignored unless one per rectangle.
        std::optional<std::vector<std::pair<int, int>>> modes;
        std::vector<KeepRun> keep_runs;
        size_t limit = kMaxWalkedInstructions;
        // Glyphs are hit by hits_core, not hits.
        bool glyph_core = false;
    };

    // The rewritten instructions (none when the stream is unchanged) and the
    // private form copies the stream now draws, by resource name.
    struct Result {
        std::optional<Instructions> instructions;
        std::vector<std::pair<std::string, Object>> rewrites;
    };

    Walker(QPDF &pdf, Options options, Object page_resources);

    // Walks one stream, or a page's array of streams. `seen` holds the keys of
    // the forms between the page and this stream. Throws LimitExceeded.
    Result walk(Object stream, Object resources, const Matrix &ctm, Text text, int depth = 0,
                const std::vector<std::pair<int, int>> &seen = {});

    // A copy of `resources` whose /XObject also draws `rewrites`.
    static Object install(Object resources,
                          const std::vector<std::pair<std::string, Object>> &rewrites);

    const WalkStats &stats() const { return stats_; }

    // Parts of the walk, public for tests.
    std::optional<Instructions> show(const Instruction &instruction, Text &state,
                                     const Matrix &ctm);
    bool drop_path(const std::optional<Rect> &box) const;
    bool drop_image(const Matrix &ctm) const;
    std::shared_ptr<const Font> metrics(Object resources, const std::string &name);

private:
    struct Memo {
        std::optional<std::string> data;  // the form's rewritten content
        std::vector<std::pair<std::string, Object>> rewrites;
    };

    std::shared_ptr<const Instructions> parsed(Object stream);
    std::shared_ptr<const Instructions> parsed_pieces(Object contents);
    std::optional<Object> descend(Object form, const Matrix &ctm, const Text &text, int depth,
                                  const std::vector<std::pair<int, int>> &seen,
                                  std::pair<int, int> key);
    Object clone(Object form, const std::string *data);
    std::vector<std::pair<int, int>> modes() const;
    const KeepRun *own_run(const Text &state, const Matrix &render) const;

    QPDF &pdf_;
    Options options_;
    Object page_resources_;
    std::vector<std::pair<int, int>> modes_;
    std::map<std::pair<int, int>, std::shared_ptr<const Font>> fonts_;
    std::map<const void *, std::shared_ptr<const Font>> direct_fonts_;
    std::vector<Object> pinned_;
    std::map<std::pair<int, int>, std::shared_ptr<const Instructions>> parsed_;
    // Streams of /Contents arrays read alone; null where one cannot be.
    std::map<std::pair<int, int>, std::shared_ptr<const Instructions>> pieces_;
    std::unordered_map<std::string, Memo> memo_;
    WalkStats stats_;
};

// --- page-level operations --------------------------------------------------------------------

std::string number_bytes(double value);
// The cover prelude: q, per cover "r g b rg" and "x y w h re f", Q; each line
// ends with a line feed. Empty without covers.
// Lines ("[pdfium] ...", "[COVER] ...") go through this sink; the Python
// layer routes them to sys.stdout. Without one they go to std::cout.
using LineSink = std::function<void(const std::string &)>;

std::string cover_ops(const std::vector<Cover> &covers, const LineSink &sink = {});

struct PageRequest {
    std::vector<Rect> rects;
    bool aggressive = false;
    int graphics = kLineArtNone;
    int images = kImageNone;
    std::optional<std::vector<std::pair<int, int>>> modes;
    std::vector<Cover> covers;
    std::vector<KeepRun> keep_runs;
    size_t limit = kMaxWalkedInstructions;
    bool glyph_core = false;  // see Walker::Options
    // The page's own content as it was read (decoded pieces). When the
    // content now starts with it, only that part is walked; what follows
    // (drawn by the caller since) is kept unchanged after it.
    std::optional<std::vector<std::string>> own_content;
    // Set when the caller could not even read this page's arguments: the page
    // is reported with this error text and keeps its content.
    std::string failure;
};

// Rewrites one page of an open document; true when the page changed. Throws
// what the walk throws (the page is then left as it was).
bool rewrite_page(QPDF &pdf, Object page, const PageRequest &request, WalkStats *stats = nullptr,
                  const LineSink &sink = {});

struct RedactRequest {
    // Pages in the order they are visited, each with its request.
    std::vector<std::pair<long long, PageRequest>> pages;
    std::string label = "form";
};

// The whole-file rewrite: nullopt when nothing changed or the file cannot be
// opened. A page that fails prints "[pdfium] {label} 改写失败（页 n）：{error}"
// and keeps its content.
std::optional<std::string> redact_streams(const std::string &data, const RedactRequest &request,
                                          const LineSink &sink = {});

// --- balancing and termination ------------------------------------------------------------------

// How a page's content moves the graphics-state stack: `net` is the number of
// q minus the number of Q over the whole content (every /Contents piece, in
// order); `lowest` is the lowest running depth reached on the way (0 or less),
// so -lowest levels are closed before they were opened.
struct GraphicsDepth {
    long long net = 0;
    long long lowest = 0;

    // Levels to reopen at the front and to close at the end so that every
    // operator keeps its state and the page leaves the stack as it found it.
    long long reopen() const { return -lowest; }
    long long close() const { return net - lowest; }
};

// The depth of a page (its dictionary). A page without /Contents has depth 0.
// Throws qpdf::ContentError when the content cannot be read or parsed.
GraphicsDepth graphics_depth(Object page);
// The same over parsed instructions.
GraphicsDepth graphics_depth(const Instructions &instructions);

// The decoded bytes of a /Contents value, pieces joined by one line feed.
// Throws qpdf::ContentError.
std::string content_bytes(Object contents);

// Makes the listed pages (all pages when `pages` is nullopt) self-contained:
// missing levels reopened at the front, open levels closed at the end.
std::optional<std::string> balance_page_streams(const std::string &data,
                                                const std::optional<std::vector<long long>> &pages,
                                                const LineSink &sink = {});
// Ends every content piece of the listed pages with white space.
std::optional<std::string> terminate_page_streams(const std::string &data,
                                                  const std::vector<long long> &pages);

}  // namespace pagora::form_scrub
