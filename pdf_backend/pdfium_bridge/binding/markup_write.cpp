// insert_markupbox: an HTML box laid out by the markup layout engine (its
// C++ core, called directly), with the box's fonts resolved per character
// as MuPDF's Story chooses them, shrunk by a fit search when too tall and
// drawn as one text object per placed run.
#include "base14_advances/base14_advances.h"
#include "pdfium_bridge/binding/fonts.h"
#include "pdfium_bridge/binding/write.h"
#include "pdfium_bridge/fonts/standard_fonts.h"
#include "pdfium_bridge/write/text_layout.h"

#include "markupbox/markupbox.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

namespace pagora::bridge {

namespace mb = pagora::markupbox;
namespace ft = pagora::bridge::fonts;

// text_write.cpp
void place_run(nb::handle self, std::u32string_view text, const write::Pt &origin, nb::handle font,
               double size, nb::handle color, int rotation, bool overlay, int alpha);

namespace {

// Converts UTF-32 text to UTF-8 by way of a Python str.
std::string utf8(std::u32string_view s) {
    nb::str o = nb::steal<nb::str>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), Py_ssize_t(s.size())));
    return nb::cast<std::string>(o);
}

// Widens each byte to one code point, which is correct only for ASCII.
std::u32string wide(std::string_view s) {
    std::u32string out;
    for (unsigned char c : s) out.push_back(c);  // the tables' names are ASCII
    return out;
}

template <typename Names>
bool listed(const Names &names, std::u32string_view name) {
    for (const char *n : names)
        if (wide(n) == name) return true;
    return false;
}

// True when name equals the alias of one of the base-14 bands.
bool is_standard(std::u32string_view name) {
    for (const auto &f : base14::bands())
        if (wide(f.alias) == name) return true;
    return false;
}

bool is_cjk_name(std::u32string_view name) { return listed(ft::kCjkFontNames, name); }

// Maps an HTML family name to its table alias; an unlisted name yields nullopt.
std::optional<std::u32string> html_family(std::u32string_view name) {
    for (const auto &f : ft::kHtmlFamilies)
        if (wide(f.family) == name) return wide(f.alias);
    return std::nullopt;
}

// Looks up the bold/italic face for the alias; when there is no such face, the alias itself is
// used.
std::u32string styled(std::u32string_view alias, bool bold, bool italic) {
    const char *face = ft::styled_face(utf8(alias), bold, italic);
    return face ? wide(face) : std::u32string(alias);
}

// A missing declaration gives an empty string. Only ASCII letters are lowered, e.g. " Bold "
// becomes "bold".
std::u32string lower_stripped(const mb::String *v) {
    if (!v) return {};
    std::u32string_view s = *v;
    while (!s.empty() && write::is_white(s.front())) s.remove_prefix(1);
    s = write::rstrip(s);
    std::u32string out(s);
    for (auto &c : out)
        if (c >= U'A' && c <= U'Z') c += 32;
    return out;
}

// One face of the call: its key, font record and CJK flag. Faces are
// interned by all three, so two fonts under one key are two faces.
struct Face {
    std::u32string key;
    nb::object font;  // _WritableFont
    bool cjk = false;
    const WritableFont &record() const { return nb::cast<const WritableFont &>(font); }
};

std::u32string drawn(std::u32string_view text, bool line_end);

// Answers the layout engine's two questions, which face draws a character and how wide a text is,
// and caches both answers. Faces are numbered from 1 in faces_, and those ids are used again to
// find the font when runs are drawn.
class BoxFonts : public mb::FontCallbacks {
public:
    BoxFonts(nb::handle document, const mb::Stylesheet &sheet, nb::object codes)
        : document_(document), sheet_(sheet), codes_(std::move(codes)) {
        // Only string keys of the document's font registry count as registered families.
        for (nb::handle name : nb::iter(doc_of(document).fonts))
            if (PyUnicode_Check(name.ptr())) registered_.insert(text_of(name));
    }

    const Face &face(mb::FaceId id) const { return faces_.at(id - 1); }
    const std::set<char32_t> &missing() const { return missing_; }
    // Styles are numbered per layout: parsed ones are forgotten before each.
    void new_layout() { styles_.clear(); }

    // The memo key is the style's families and flags plus the character, not the style id. It
    // therefore stays valid across every layout of one fit search, even though styles_ is cleared
    // before each layout.
    mb::FaceId resolve(const mb::DeclMap &style, int32_t style_id, char32_t ch) override {
        const Parsed &p = parsed(style, style_id);
        std::u32string key = p.key;
        key.push_back(ch);
        auto hit = memo_.find(key);
        if (hit != memo_.end()) return hit->second;
        mb::FaceId id = choose(p, ch);
        memo_.emplace(std::move(key), id);
        return id;
    }

    double measure(mb::FaceId id, mb::View text, double size) override {
        // Widths are cached per face and per size rounded to millionths, so sizes 12 and
        // 12.0000001 share one table.
        auto &cache = widths_[{id, std::nearbyint(size * 1e6)}];
        auto hit = cache.find(mb::String(text));
        if (hit != cache.end()) return hit->second;
        // A soft hyphen is drawn only where a line breaks at it (as MuPDF
        // does); inside a line it takes no room.
        double w = face(id).record().advance(drawn(text, false), size);
        cache.emplace(mb::String(text), w);
        return w;
    }

private:
    struct Parsed {
        std::vector<std::u32string> families;
        bool bold = false, italic = false;
        std::u32string key;  // families, flags: the memo's prefix
    };

    // Parses each style id once: font-family into a list, and font-weight and font-style into the
    // bold and italic flags.
    const Parsed &parsed(const mb::DeclMap &style, int32_t id) {
        auto hit = styles_.find(id);
        if (hit != styles_.end()) return hit->second;
        Parsed p;
        if (const mb::String *v = style.find(U"font-family")) p.families = mb::parse_families(*v);
        std::u32string weight = lower_stripped(style.find(U"font-weight"));
        bool digits = !weight.empty() && std::all_of(weight.begin(), weight.end(), [](char32_t c) {
            return c >= U'0' && c <= U'9';
        });
        if (digits) {
            size_t lead = weight.find_first_not_of(U'0');
            std::u32string value = lead == std::u32string::npos ? U"0" : weight.substr(lead);
            // Leading zeros are dropped first, and more than four digits count as bold without
            // calling stoi, which could overflow. For example, "0700" becomes "700" and is bold;
            // "000" becomes "0" and is not.
            p.bold = value.size() > 4 || std::stoi(utf8(value)) >= 600;
        } else {
            // Among keywords, only bold and bolder set the flag; lighter or normal leave it clear.
            p.bold = weight == U"bold" || weight == U"bolder";
        }
        std::u32string slant = lower_stripped(style.find(U"font-style"));
        p.italic = slant == U"italic" || slant == U"oblique";
        for (auto &f : p.families) p.key += f + U'\0';
        p.key += p.bold ? U'B' : U'-';
        p.key += p.italic ? U'I' : U'-';
        return styles_.emplace(id, std::move(p)).first->second;
    }

    // Linear search: a face with the same key, the same font object and the same CJK flag reuses
    // its id. Otherwise the new face gets its index + 1 as its id.
    mb::FaceId intern(const std::u32string &key, const nb::object &font, bool cjk) {
        for (size_t i = 0; i < faces_.size(); ++i)
            if (faces_[i].key == key && faces_[i].font.is(font) && faces_[i].cjk == cjk)
                return mb::FaceId(i + 1);
        faces_.push_back({key, font, cjk});
        return mb::FaceId(faces_.size());
    }

    // Glyph index 0 means the font lacks the character.
    static bool has(const nb::object &font, char32_t ch) {
        return nb::cast<const WritableFont &>(font).glyph(ch) != 0;
    }

    // Loads a font by name once, with its @font-face source when the sheet gives one. A ValueError
    // or OSError caches None, so a failing name is not retried and the caller moves on to its next
    // choice.
    nb::object program(const std::u32string &name) {
        auto hit = programs_.find(name);
        if (hit != programs_.end()) return hit->second;
        nb::object source = nb::none();
        if (const mb::String *src = sheet_.font_faces().find(name))
            source = nb::str(utf8(*src).c_str());
        nb::object font = nb::none();
        try {
            font = document_.attr("_writable_font")(nb::str(utf8(name).c_str()), source);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        }
        programs_.emplace(name, font);
        return font;
    }

    // Standard aliases are embedded as subsets. codes_ holds every code point of the HTML, and a
    // character outside it is added to a one-off set. Only fonts built for codes_ are cached,
    // since a one-off subset is specific to its extra code. If embedding returns None, the alias
    // is loaded as an ordinary font program.
    nb::object html_font(const std::u32string &alias, char32_t ch) {
        if (is_standard(alias)) {
            int known = PySequence_Contains(codes_.ptr(), nb::int_(uint32_t(ch)).ptr());
            if (known < 0) throw nb::python_error();
            nb::object font;
            auto hit = standard_.find(alias);
            if (known && hit != standard_.end()) {
                font = hit->second;
            } else {
                nb::object codes = codes_;
                if (!known) {
                    nb::set more;
                    more.add(nb::int_(uint32_t(ch)));
                    codes = codes_ | nb::frozenset(more);
                }
                font =
                    document_.attr("_embedded_standard_font")(nb::str(utf8(alias).c_str()), codes);
                if (known) standard_[alias] = font;
            }
            if (!font.is_none()) return font;
        }
        return program(alias);
    }

    // Tries helv, cjk and tiro in that order, with cjk moved to the front for CJK characters. CJK
    // names are used as they are; the others are used in their bold/italic face.
    mb::FaceId fallback(char32_t ch, bool bold, bool italic) {
        std::vector<std::u32string> order{U"helv", U"cjk", U"tiro"};
        if (mb::is_cjk(ch)) order.insert(order.begin(), U"cjk");
        std::optional<mb::FaceId> first;
        for (const auto &name : order) {
            std::u32string key = is_cjk_name(name) ? name : styled(name, bold, italic);
            nb::object font = html_font(key, ch);
            if (font.is_none()) continue;
            mb::FaceId id = intern(key, font, is_cjk_name(key));
            // The first font that has the glyph wins; otherwise the first font that loaded is
            // remembered.
            if (has(font, ch)) return id;
            if (!first) first = id;
        }
        // No fallback font loaded at all, so the character cannot be drawn and the error names its
        // code, e.g. 0x41 as U+0041.
        if (!first) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%04X", unsigned(ch));
            std::u32string one(1, ch);
            throw nb::value_error(
                ("PDFium backend: no font covers " +
                 nb::cast<std::string>(nb::repr(nb::str(utf8(one).c_str()))) + " (U+" + hex +
                 "). The families in font-family, the base-14 aliases and the built-in CJK "
                 "program all lack that glyph.")
                    .c_str());
        }
        // Some font loaded but lacks the glyph. The character is recorded for the warning and
        // drawn in the first font that loaded.
        missing_.insert(ch);
        return *first;
    }

    // Walks the CSS families in order. A loaded @font-face family is used only when it has the
    // glyph, a CJK name only for a CJK character it has, and a registered family whenever it has
    // the glyph. A family that fits none of these, or failed to load, is tried through its HTML
    // alias in the style's bold/italic face. When every family fails, fallback chooses.
    mb::FaceId choose(const Parsed &p, char32_t ch) {
        for (const auto &name : p.families) {
            nb::object font = program(name);
            if (!font.is_none()) {
                if (sheet_.font_faces().contains(name)) {
                    if (has(font, ch)) return intern(name, font, false);
                    continue;
                }
                if (is_cjk_name(name)) {
                    if (mb::is_cjk(ch) && has(font, ch)) return intern(name, font, true);
                    continue;
                }
                if (registered_.count(name)) {
                    // For a registered family, the CJK flag follows the character, not the family.
                    if (has(font, ch)) return intern(name, font, mb::is_cjk(ch));
                    continue;
                }
            }
            auto alias = html_family(name);
            if (!alias) continue;
            std::u32string face = styled(*alias, p.bold, p.italic);
            nb::object f = html_font(face, ch);
            if (!f.is_none() && has(f, ch)) return intern(face, f, false);
        }
        return fallback(ch, p.bold, p.italic);
    }

    // document_ and sheet_ are borrowed; insert_markupbox keeps both alive on its stack for the
    // lifetime of the BoxFonts.
    nb::handle document_;
    const mb::Stylesheet &sheet_;
    nb::object codes_;
    std::set<std::u32string> registered_;
    std::map<std::u32string, nb::object> programs_, standard_;
    std::vector<Face> faces_;
    std::unordered_map<std::u32string, mb::FaceId> memo_;
    std::unordered_map<int32_t, Parsed> styles_;
    std::set<char32_t> missing_;
    std::map<std::pair<mb::FaceId, double>, std::unordered_map<mb::String, double>> widths_;
};

// A run's text as drawn: soft hyphens dropped, one that ends a line (the
// break fell there) drawn as a hyphen.
std::u32string drawn(std::u32string_view text, bool line_end) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != 0xAD)
            out.push_back(text[i]);
        else if (line_end && i + 1 == text.size())
            out.push_back(U'-');
    }
    return out;
}

// Maps a run's scaled layout position into the box for the page rotation: 0 starts from (x0, y0),
// 90 from (x0, y1), 180 from (x1, y1), and any other value, such as 270, from (x1, y0). With
// rotation 0, box x0 = 10 and y0 = 20, x = 5, baseline = 12 and scale 0.5, the origin is (12.5,
// 26).
write::Pt html_origin(double x, double baseline, const Box &box, int rotation, double scale) {
    x *= scale;
    double y = baseline * scale;
    switch (rotation) {
        case 0: return {box[0] + x, box[1] + y};
        case 90: return {box[0] + y, box[3] - x};
        case 180: return {box[2] - x, box[3] - y};
        default: return {box[2] - y, box[1] + x};
    }
}

// None when the run has no colour.
nb::object colour_of(const std::optional<mb::Rgb> &c) {
    if (!c) return nb::none();
    return nb::make_tuple(c->r, c->g, c->b);
}

// The underline (1.5 pt below the baseline) or strike-through (0.3 em
// above it) of one run, as a band at least 0.8 pt thick turned with the box.
void html_rule(nb::handle self, double width, double size, bool strike, const write::Pt &origin,
               int rotation, double scale, nb::handle color, int alpha) {
    auto [a, b, c, d] = write::rotation_axes(rotation);
    // The strike-through offset is negative, moving its rule off the baseline in the direction
    // opposite to the underline.
    double offset = strike ? -(size * 0.3 * scale) : 1.5 * scale;
    write::Pt start{origin.x - c * offset, origin.y + d * offset};
    write::Pt end{start.x + a * width, start.y - b * width};
    nb::object colour = nb::make_tuple(0, 0, 0);
    // No colour, or an empty one, leaves the default black.
    if (!color.is_none() && py::truthy(color))
        colour = nb::tuple(nb::steal(PySequence_Tuple(color.ptr())));
    double t = std::max(1.0 * scale, 0.8);
    nb::object band;
    // The band is axis-aligned along whichever direction the rule mostly runs, and is t thick from
    // the start point: from start.y to start.y + t for a horizontal rule, and from start.x - t to
    // start.x for a vertical one.
    if (std::fabs(end.x - start.x) >= std::fabs(end.y - start.y))
        band = make_rect(std::min(start.x, end.x), start.y, std::max(start.x, end.x), start.y + t);
    else
        band = make_rect(start.x - t, std::min(start.y, end.y), start.x, std::max(start.y, end.y));
    try {
        self.attr("draw_rect")(band, nb::arg("color") = nb::none(), nb::arg("fill") = colour,
                               nb::arg("overlay") = true);
    } catch (nb::python_error &e) {
        // If draw_rect raises any Exception, the rule is drawn as a line of width scale instead,
        // and that line carries the opacity, which the filled band does not.
        if (!e.matches(PyExc_Exception)) throw;
        self.attr("draw_line")(make_point(start.x, start.y), make_point(end.x, end.y),
                               nb::arg("color") = colour, nb::arg("width") = scale,
                               nb::arg("stroke_opacity") = alpha / 255.0);
    }
}

// Raises the NotImplementedError built by not_ready; never returns.
[[noreturn]] void raise_not_ready_error(const char *name, const char *detail) {
    nb::object err = not_ready(nb::str(name), nb::str(detail));
    PyErr_SetObject(PyExc_NotImplementedError, err.ptr());
    throw nb::python_error();
}

nb::object insert_markupbox(nb::handle self, nb::handle rect, nb::handle text, nb::handle css,
                            nb::handle scale_low, nb::handle archive, nb::handle rotate,
                            nb::handle oc, nb::handle opacity, nb::handle overlay,
                            nb::kwargs kwargs) {
    if (kwargs.size() != 0)
        throw nb::value_error(("PDFium backend: unsupported insert_markupbox() arguments: " +
                               sorted_names(kwargs) + ".")
                                  .c_str());
    if (!archive.is_none())
        raise_not_ready_error(
            "Page.insert_markupbox(archive=...)",
            "MuPDF's Story resolves images and fonts through a Story archive; this layout engine "
            "only reads the @font-face URLs already present in the CSS.");
    if (py::truthy(oc))
        raise_not_ready_error("Page.insert_markupbox(oc=...)",
                              "Optional-content groups are a PDF concept PDFium exposes only "
                              "through the page's OCG configuration, not per text object.");
    nb::object r = g_types.Rect(rect);
    if (py::truthy(r.attr("is_empty")) || py::truthy(r.attr("is_infinite")))
        throw nb::value_error(
            ("PDFium backend: insert_markupbox() needs a finite, non-empty rect (got " +
             nb::cast<std::string>(nb::repr(r)) + ").")
                .c_str());
    double low = to_float(scale_low);
    // Written as a negated range test so that NaN is rejected as well.
    if (!(low >= 0.0 && low <= 1.0)) throw nb::value_error("'scale_low' must be in [0, 1]");
    nb::object rotation_obj =
        nb::module_::import_("pdf_backend.pdfium_bridge").attr("_rotation")(rotate);
    int rotation = static_cast<int>(to_int(rotation_obj));
    nb::object document = self.attr("_require_document")();

    std::u32string html = text_of(text);
    std::u32string sheet_text = css.is_none() ? std::u32string() : text_of(css);
    mb::Stylesheet sheet(sheet_text);
    // Every code point of the HTML source, markup included, so embedded standard fonts are subset
    // to cover any character the text can show.
    nb::set code_set;
    for (char32_t c : html) code_set.add(nb::int_(uint32_t(c)));
    BoxFonts fonts(document, sheet, nb::frozenset(code_set));

    Box box{to_float(r.attr("x0")), to_float(r.attr("y0")), to_float(r.attr("x1")),
            to_float(r.attr("y1"))};
    // For 90 and 270 the box is laid out sideways, so its width and height swap.
    bool across = rotation == 90 || rotation == 270;
    double temp_width = across ? box[3] - box[1] : box[2] - box[0];
    double temp_height = across ? box[2] - box[0] : box[3] - box[1];

    mb::Layout result;
    // Lays the HTML out at width temp_width * p and accepts p when the filled height fits
    // temp_height * p, with 1e-9 slack for rounding. Each call first clears the parsed styles, and
    // result keeps the layout from the latest call.
    auto place = [&](double p) {
        fonts.new_layout();
        try {
            result = mb::layout(html, sheet, temp_width * p, fonts);
        } catch (const mb::ValueError &e) {
            throw nb::value_error(e.what());
        }
        return result.fill_bottom <= temp_height * p + 1e-09;
    };
    // Returned when no factor fits: -1 as the spare height, with the scale_low argument as given.
    nb::object giving_up = nb::make_tuple(-1.0, nb::float_(scale_low));
    auto found = write::fit_search(low, place);
    if (!found) return giving_up;
    double hi = *found;
    // Laying out in a box hi times larger and drawing at 1 / hi shrinks the content, e.g. hi =
    // 1.25 gives scale 0.8.
    double scale = 1.0 / hi;
    double spare = temp_height * hi - result.content_bottom;
    // Spare height is reported only when the text fits unscaled; a shrunk layout or a negative
    // remainder reports 0.
    if (scale != 1.0 || spare < 0) spare = 0.0;

    // Characters drawn in a font that lacks their glyph are listed once each, in code order, on
    // one stdout line. Stdout is then flushed so the warning appears in order with other output.
    if (!fonts.missing().empty()) {
        std::string list;
        for (char32_t c : fonts.missing()) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", unsigned(c));
            if (!list.empty()) list += ", ";
            list += hex;
        }
        print_line("[PDFIUM-HTML] 字体缺字，按 .notdef 绘制: " + list);
        nb::object out = nb::module_::import_("sys").attr("stdout");
        if (!out.is_none()) out.attr("flush")();
    }
    // An opacity of 1 or more is fully opaque; below that, clamp_byte maps it.
    int alpha = to_float(opacity) >= 1 ? 255 : clamp_byte(to_float(opacity));
    bool over = py::truthy(overlay);
    const auto &runs = result.runs;
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto &run = runs[i];
        // The last run of a line: the next one starts another baseline.
        bool line_end = i + 1 == runs.size() || runs[i + 1].baseline != run.baseline;
        std::u32string text = drawn(run.text, line_end);
        write::Pt origin = html_origin(run.x, run.baseline, box, rotation, scale);
        const Face &face = fonts.face(run.face);
        nb::object colour = colour_of(run.color);
        place_run(self, text, origin, face.font, run.size * scale, colour, rotation, over, alpha);
        // The run position and size are scaled by the fit factor. The underline width is measured
        // on the drawn text at the unscaled size and then scaled the same way.
        if (run.underline || run.strike)
            html_rule(self, face.record().advance(text, run.size) * scale, run.size, run.strike,
                      origin, rotation, scale, colour, alpha);
    }
    return nb::make_tuple(spare, scale);
}

}  // namespace

void bind_markup_writing(nb::module_ &m, nb::class_<PyPage> &page) {
    m.def(
        "_html_origin",
        [](nb::handle run, nb::handle box, nb::handle rotation, nb::handle scale) {
            nb::object r = g_types.Rect(box);
            Box b{to_float(r.attr("x0")), to_float(r.attr("y0")), to_float(r.attr("x1")),
                  to_float(r.attr("y1"))};
            write::Pt p = html_origin(to_float(run.attr("x")), to_float(run.attr("baseline")), b,
                                      static_cast<int>(to_int(rotation)), to_float(scale));
            return make_point(p.x, p.y);
        },
        nb::arg("run"), nb::arg("box"), nb::arg("rotation"), nb::arg("scale"));
    // insert_markupbox returns (spare, scale), or (-1, scale_low) when no factor fits.
    page.def(
            "_html_rule",
            [](nb::handle self, nb::handle run, nb::handle origin, nb::handle rotation,
               nb::handle scale, nb::handle color, nb::handle alpha) {
                // The rotation must be an int equal to 0, 90, 180 or 270; anything else, such as
                // 45 or 90.0, raises KeyError with the value as its key.
                double s = to_float(scale), size = to_float(run.attr("size"));
                int rot = -1;
                if (PyLong_Check(rotation.ptr()))
                    for (int k : {0, 90, 180, 270})
                        if (to_int(rotation) == k) rot = k;
                if (rot < 0) {
                    PyErr_SetObject(PyExc_KeyError, rotation.ptr());
                    throw nb::python_error();
                }
                const WritableFont &font =
                    nb::cast<const WritableFont &>(run.attr("face").attr("font"));
                // The width here is measured on run.text as given, at the unscaled size, and then
                // scaled.
                double width = font.advance(text_of(run.attr("text")), size) * s;
                html_rule(self, width, size, py::truthy(run.attr("strike")), point_arg(origin), rot,
                          s, color, static_cast<int>(to_int(alpha)));
            },
            nb::arg("run"), nb::arg("origin"), nb::arg("rotation"), nb::arg("scale"),
            nb::arg("color").none(), nb::arg("alpha"))
        .def("insert_markupbox", &insert_markupbox, nb::arg("rect").none(), nb::arg("text"),
             nb::kw_only(), nb::arg("css").none() = nb::none(), nb::arg("scale_low") = 0,
             nb::arg("archive").none() = nb::none(), nb::arg("rotate").none() = 0,
             nb::arg("oc").none() = 0, nb::arg("opacity").none() = 1,
             nb::arg("overlay").none() = true, nb::arg("kwargs"));
}

}  // namespace pagora::bridge
