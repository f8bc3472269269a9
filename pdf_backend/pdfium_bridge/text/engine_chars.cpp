// Reading the engine's characters into entries: one pass over the text
// page, with what an object and a glyph matrix say read once each.
#include "pdfium_bridge/text/entry_steps.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/text.h"

#include "pdfium_bridge/fonts/glyph_names.h"
#include "pdfium_bridge/text/char_reads.h"
#include "support/engine_optional.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace pagora::bridge::text {

namespace {

// The identity of a run key as bytes, for hashing.
void key_bytes(const std::string &font, double size, const Mat &matrix, FPDF_FONT unnamed,
               std::string &out) {
    out.assign(font);
    out.push_back('\0');
    out.append(reinterpret_cast<const char *>(&size), sizeof size);
    out.append(reinterpret_cast<const char *>(matrix.data()), sizeof(double) * 6);
    if (unnamed) out.append(reinterpret_cast<const char *>(&unnamed), sizeof unnamed);
}

// Round a value that came from a single-precision float: the product with
// 10^4 is exact in double precision, so rounding it to an integer is exact
// as well, and the quotient is the double nearest to the decimal result.
double round4_of_float(float v) {
    double scaled = static_cast<double>(v) * 10000.0;
    if (!std::isfinite(scaled)) return static_cast<double>(v);
    return std::nearbyint(scaled) / 10000.0;
}

// The engine spells a ligature glyph (U+FB00 to U+FB06) as its letters, one
// entry each with the glyph's box; MuPDF keeps the ligature as one
// character. Folds `next` into `last` when together they spell one.
bool recompose_ligature(CharEntry &last, const CharEntry &next) {
    if (last.generated || next.generated || last.object != next.object || last.raw != next.raw)
        return false;
    char32_t joined = 0;
    switch (last.c) {
        case U'f':
            if (next.c == U'f')
                joined = 0xFB00;
            else if (next.c == U'i')
                joined = 0xFB01;
            else if (next.c == U'l')
                joined = 0xFB02;
            break;
        case 0xFB00:
            if (next.c == U'i')
                joined = 0xFB03;
            else if (next.c == U'l')
                joined = 0xFB04;
            break;
        case 0x17F:
            if (next.c == U't') joined = 0xFB05;
            break;
        case U's':
            if (next.c == U't') joined = 0xFB06;
            break;
        default: break;
    }
    if (!joined) return false;
    if (!last.letters[0]) last.letters[0] = last.c;
    if (last.letters[2]) return false;
    last.letters[last.letters[1] ? 2 : 1] = next.c;
    last.c = joined;
    return true;
}

// The reading position over a text page: the text object, glyph matrix and
// colour of the last glyph, which the next glyphs mostly share.
class CharReader {
public:
    CharReader(FPDF_TEXTPAGE tp, int count, Entries &out, RunKeys &keys)
        : tp_(tp),
          out_(out),
          keys_(keys),
          count_(count),
          get_matrix_(pdfium::engine_optional::text_get_matrix()) {}

    void read_all() {
        int index = 0;
        while (index < count_) index += read(index);
    }

private:
    // Reads the character at `index`; answers how many indices it took.
    int read(int index);
    // What one text object says, read once per object.
    void enter_object(FPDF_PAGEOBJECT obj);
    // The character of a code by the rules of char_and_span, with the
    // engine's unmapped glyphs kept for reading from their names later;
    // nullopt for the engine's line breaks of its whole-text output.
    std::optional<char32_t> decode(int index, unsigned code, bool unmapped, int &span) const;
    // The run of a drawn glyph: key, size, direction and advance axes.
    void read_run(CharEntry &e, int index, FPDF_PAGEOBJECT obj);
    // Box, colour and origin, PDF user space.
    void read_place(CharEntry &e, int index, FPDF_PAGEOBJECT obj);
    // Whether the space the engine flags as its own at `index`, read into
    // `e` as a glyph of its object, stands in for a space glyph; gives it
    // its box when it does. A TJ array's number wide enough for a space
    // makes the engine put a space of its own at the pen after it, where
    // it leaves out a space glyph shown right there.
    bool place_shown_space(CharEntry &e, int index, const CharEntry *prev) const;

    FPDF_TEXTPAGE tp_;
    Entries &out_;
    RunKeys &keys_;
    int count_;
    FPDFText_GetMatrix_fn get_matrix_;

    FPDF_PAGEOBJECT last_obj_ = nullptr;
    FPDF_FONT font_ = nullptr;
    float tf_size_ = 0;
    // Pages draw many objects in few fonts: each name is read once.
    std::unordered_map<FPDF_FONT, std::string> font_names_;
    const std::string *font_name_of_ = nullptr;
    // What one glyph matrix gives, read once per (object, matrix).
    bool have_run_ = false;
    FS_MATRIX last_raw_{};
    int run_key_ = -1;
    double run_size_ = 0;
    Dir run_dir_{1.0, 0.0};
    // A text object has one fill colour: read once per object.
    uint32_t last_color_ = 0;
    FPDF_PAGEOBJECT color_obj_ = nullptr;
    const CharEntry blank_{};
};

int CharReader::read(int index) {
    int span = 1;
    unsigned code = FPDFText_GetUnicode(tp_, index);
    FPDF_PAGEOBJECT obj = FPDFText_GetTextObject(tp_, index);
    if (code == 0 && !obj) return 1;
    // A drawn glyph the engine gives no value at all is read from its
    // name like one it could not map.
    bool unmapped = obj && (code == 0 || FPDFText_HasUnicodeMapError(tp_, index) == 1);
    if (obj && obj != last_obj_) enter_object(obj);
    std::optional<char32_t> ch = decode(index, code, unmapped, span);
    if (!ch) return span;
    // Built in place as a copy of a blank entry: clearing a fresh one per
    // glyph took a slow string store, and copying it in a second pass.
    std::vector<CharEntry> &chars = out_.chars;
    CharEntry &e = chars.emplace_back(blank_);
    const CharEntry *prev = chars.size() > 1 ? &chars[chars.size() - 2] : nullptr;
    e.index = index;
    e.c = *ch;
    // The engine's own spaces mostly have no text object, but some borrow
    // the object of the glyph they precede: they are the engine's all the
    // same, but for one that stands in for a space glyph after others of
    // its object (whose matrix it is read with: the engine's matrix for
    // its own space is no glyph's).
    bool engine_space = obj && *ch == U' ' && FPDFText_IsGenerated(tp_, index) == 1;
    e.generated = obj == nullptr || (engine_space && !have_run_);
    if (!e.generated) {
        e.object = obj;
        read_run(e, index, obj);
        e.code = code;
        e.unmapped = unmapped;
    }
    read_place(e, index, obj);
    if (engine_space && !e.generated && !place_shown_space(e, index, prev)) {
        e.generated = true;
        e.object = nullptr;
        e.font = nullptr;
        e.code = 0;
        e.unmapped = false;
        e.advance = {0.0, 0.0};
    }
    if (e.generated) {
        e.key = prev ? prev->key : -1;
        e.size = prev ? prev->size : 0.0;
        e.dir = prev ? prev->dir : Dir{1.0, 0.0};
        e.up = prev ? prev->up : std::array<double, 2>{0.0, 0.0};
    }
    e.synthesised = e.generated;
    if (prev && recompose_ligature(chars[chars.size() - 2], e)) chars.pop_back();
    return span;
}

bool CharReader::place_shown_space(CharEntry &e, int index, const CharEntry *prev) const {
    std::optional<double> width = engine_advance(e.font, U' ');
    Axes a = axes_of(e.advance);
    if (!width || !(*width > 0) || !(a.scale > 0)) return false;
    const double length = *width * a.scale;
    auto along = [&](double x, double y) { return x * a.u[0] + y * a.u[1]; };
    const double at = along(e.origin.x, e.origin.y);
    // The band across the line comes from a glyph of the object beside it.
    Box band{};
    if (index + 1 < count_ && FPDFText_GetTextObject(tp_, index + 1) == e.object) {
        // Made up for the number alone, it sits at the next glyph's origin;
        // in a space glyph's place, the next glyph follows a space's
        // advance on (give or take the spacing). Right-to-left runs, which
        // the engine turns round, go the other way.
        auto next = char_origin_pdf(tp_, index + 1);
        double across = (next[0] - e.origin.x) * a.n[0] + (next[1] - e.origin.y) * a.n[1];
        if (std::fabs(across) > 0.01 * length || along(next[0], next[1]) - at < 0.5 * length)
            return false;
        band = char_loose_box(tp_, index + 1);
    } else if (prev && prev->object == e.object && !prev->generated) {
        // The object's last glyph: after the glyph before it.
        if (at < span_of(prev->raw, a.u)[1] - 0.5 * length) return false;
        band = prev->raw;
    } else {
        return false;
    }
    // The engine gave it no width: the space's advance.
    e.raw = advance_box(band, {e.origin.x, e.origin.y}, a, length);
    return true;
}

void CharReader::enter_object(FPDF_PAGEOBJECT obj) {
    last_obj_ = obj;
    FPDF_FONT next_font = FPDFTextObj_GetFont(obj);
    if (next_font != font_ || font_name_of_ == nullptr) {
        font_ = next_font;
        auto named = font_names_.find(font_);
        if (named == font_names_.end())
            named = font_names_.emplace(font_, fonts::base_font_name_bytes(font_)).first;
        font_name_of_ = &named->second;
    }
    tf_size_ = 0;
    if (!FPDFTextObj_GetFontSize(obj, &tf_size_)) tf_size_ = 0;
    have_run_ = false;
}

std::optional<char32_t> CharReader::decode(int index, unsigned code, bool unmapped,
                                           int &span) const {
    if (unmapped) {
        // A Type 3 font (the only kind without a base font name) keeps
        // its codes until its names are read; a code that is a line
        // break is a glyph all the same.
        char32_t ch =
            font_name_of_->empty() && code ? static_cast<char32_t>(code) : glyphs::kReplacement;
        if (ch == U'\r' || ch == U'\n') ch = U'-';
        return ch;
    }
    if (code < 32 && !keep_control(code)) return U'-';
    if (code == 2 || code == 0xFFFE || code == 0xFFFF) return U'-';
    char32_t ch = static_cast<char32_t>(code);
    if (code >= 0xD800 && code <= 0xDBFF && index + 1 < count_) {
        unsigned low = FPDFText_GetUnicode(tp_, index + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            span = 2;
            ch = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    if (ch == U'\r' || ch == U'\n') return std::nullopt;
    return ch;
}

void CharReader::read_run(CharEntry &e, int index, FPDF_PAGEOBJECT obj) {
    // The glyphs of one text object share its matrix: read once.
    FS_MATRIX raw = last_raw_;
    if (!have_run_) {
        bool from_engine = get_matrix_ && get_matrix_(tp_, index, &raw);
        if (!from_engine) {
            Mat m = text_matrix(tp_, index, obj);
            raw = {float(m[0]), float(m[1]), float(m[2]), float(m[3]), float(m[4]), float(m[5])};
        }
    }
    if (!have_run_ || std::memcmp(&raw, &last_raw_, sizeof raw) != 0) {
        have_run_ = true;
        last_raw_ = raw;
        // A negative Tf size turns the glyph matrix (MuPDF multiplies the
        // two): the run reads at the size's magnitude, in the direction
        // the glyphs really advance.
        FS_MATRIX turned = raw;
        if (tf_size_ < 0) {
            turned.a = -raw.a;
            turned.b = -raw.b;
            turned.c = -raw.c;
            turned.d = -raw.d;
        }
        run_key_ =
            keys_.key_of(*font_name_of_, font_, std::fabs(tf_size_), turned, run_size_, run_dir_);
    }
    e.key = run_key_;
    e.size = run_size_;
    e.dir = run_dir_;
    e.font = font_;
    e.advance = {static_cast<double>(tf_size_) * raw.a, static_cast<double>(tf_size_) * raw.b};
    e.up = {static_cast<double>(tf_size_) * raw.c, -static_cast<double>(tf_size_) * raw.d};
}

void CharReader::read_place(CharEntry &e, int index, FPDF_PAGEOBJECT obj) {
    e.raw = char_loose_box(tp_, index);
    if (!obj || obj != color_obj_) {
        if (auto color = char_color(tp_, index)) last_color_ = *color;
        color_obj_ = obj;
    }
    e.color = last_color_;
    double ox = 0, oy = 0;
    if (FPDFText_GetCharOrigin(tp_, index, &ox, &oy)) {
        e.origin = {ox, oy};
    } else {
        e.origin = {e.raw[0], e.raw[1]};
    }
}

}  // namespace

int RunKeys::key_of(const std::string &name, FPDF_FONT font, float size, const FS_MATRIX &raw,
                    double &drawn, Dir &dir) {
    Mat m{round4_of_float(raw.a), round4_of_float(raw.b), round4_of_float(raw.c),
          round4_of_float(raw.d), round4_of_float(raw.e), round4_of_float(raw.f)};
    drawn = drawn_size(static_cast<double>(size), m);
    dir = text_direction(m);
    double rounded = round_to(drawn, 3);
    FPDF_FONT unnamed = name.empty() ? font : nullptr;
    // The key itself is built only when new.
    key_bytes(name, rounded, m, unnamed, bytes_);
    auto [it, inserted] = ids_.try_emplace(bytes_, -1);
    if (inserted) {
        it->second = static_cast<int>(out_.keys.size());
        out_.keys.push_back(RunKey{name, rounded, m, unnamed});
        fonts_.push_back(font);
    }
    return it->second;
}

void read_engine_chars(FPDF_TEXTPAGE tp, int count, Entries &out, RunKeys &keys) {
    CharReader(tp, count, out, keys).read_all();
}

}  // namespace pagora::bridge::text
