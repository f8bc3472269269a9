#include "pdfium_bridge/fonts/font_catalog.h"
#include "base14_advances/base14_advances.h"

#include "pdfium_bridge/fonts/font_brief.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/fonts/font_programs.h"
#include "pdfium_bridge/fonts/type3_glyphs.h"
#include "support/content_scan.h"
#include "support/font_widths.h"
#include "support/page_tree.h"
#include "support/plain_objects.h"

#include <qpdf/QPDF.hh>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <numeric>
#include <set>

namespace pagora::bridge::fonts {

namespace {

namespace qp = pagora::qpdf;

constexpr int kMaxDepth = 12;

std::string bare(std::string name) {
    // Names as qpdf hands them out carry their slash.
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    return name;
}

std::vector<double> numbers(qp::Object array) {
    std::vector<double> out;
    for (auto &item : qp::items(array)) {
        auto v = qp::number_of(item);
        if (!v) return {};
        out.push_back(*v);
    }
    return out;
}

std::string string_of(qp::Object o) { return o.isString() ? o.getStringValue() : std::string(); }

}  // namespace

namespace {

void read_descriptor(FontRecord &r, qp::Object font) {
    qp::Object fd = qp::font_descriptor(font);
    if (!qp::is_dict(fd)) return;
    r.has_descriptor = true;
    r.ascent = qp::number_of(qp::get(fd, "/Ascent")).value_or(0.0);
    r.descent = qp::number_of(qp::get(fd, "/Descent")).value_or(0.0);
    auto box = numbers(qp::get(fd, "/FontBBox"));
    r.empty_box = box.size() == 4 && !(box[0] < box[2] && box[1] < box[3]);
    for (const char *key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
        qp::Object file = qp::get(fd, key);
        if (qp::is_stream(file)) {
            r.embedded = true;
            r.program = file;
            break;
        }
    }
    add_font_name(r, bare(qp::name_of(qp::get(fd, "/FontName"))));
}

void read_encoding(FontRecord &r, qp::Object enc) {
    if (enc.isNull()) return;
    r.has_encoding = true;
    if (qp::is_name(enc)) {
        r.encoding_named = true;
        r.base_encoding = bare(qp::name_of(enc));
        return;
    }
    if (!qp::is_dict(enc)) return;
    r.base_encoding = bare(qp::name_of(qp::get(enc, "/BaseEncoding")));
    // In 64 bits, so that names after a code near INT_MAX count on safely; a
    // code out of int range is malformed and names none until the next code.
    long long code = 0;
    for (auto &item : qp::items(qp::get(enc, "/Differences"))) {
        if (auto v = qp::number_of(item)) {
            bool in_range =
                *v >= std::numeric_limits<int>::min() && *v <= std::numeric_limits<int>::max();
            code = in_range ? static_cast<long long>(*v) : 256;
        } else if (qp::is_name(item)) {
            if (code >= 0 && code < 256)
                r.differences[static_cast<int>(code)] = bare(qp::name_of(item));
            ++code;
        }
    }
}

}  // namespace

FontRecord read_brief(qp::Object font) {
    FontRecord r;
    r.dict = font;
    r.subtype = bare(qp::name_of(qp::get(font, "/Subtype")));
    r.base_font = bare(qp::name_of(qp::get(font, "/BaseFont")));
    add_font_name(r, r.base_font);
    qp::Object to_unicode = qp::get(font, "/ToUnicode");
    r.to_unicode = qp::is_stream(to_unicode);
    if (r.to_unicode) r.unicode_stream = to_unicode;
    if (qp::is_name(to_unicode)) {
        std::string named = qp::name_of(to_unicode);
        r.identity_unicode = named == "/Identity-H" || named == "/Identity-V";
    }
    if (r.subtype == "Type0") {
        r.cid = true;
        std::string enc = qp::name_of(qp::get(font, "/Encoding"));
        r.identity_encoding = enc == "/Identity-H" || enc == "/Identity-V";
        auto descendants = qp::items(qp::get(font, "/DescendantFonts"));
        if (!descendants.empty() && qp::is_dict(descendants[0])) {
            qp::Object d = descendants[0];
            add_font_name(r, bare(qp::name_of(qp::get(d, "/BaseFont"))));
            r.ordering = string_of(qp::get(qp::get(d, "/CIDSystemInfo"), "/Ordering"));
        }
        read_descriptor(r, font);
        return r;
    }
    read_descriptor(r, font);
    if (r.subtype == "Type3") {
        r.type3_name = bare(qp::name_of(qp::get(font, "/Name")));
        add_font_name(r, r.type3_name);
        if (r.type3_name.empty()) {
            auto [num, gen] = qp::identity(font);
            r.type3_name = unnamed_type3_name(num, gen);
        }
    }
    return r;
}

namespace {

// A Type 3 font's box as MuPDF takes it where the FontBBox gives none: the
// union of its encoded glyphs' boxes; nullopt when none has one.
std::optional<std::array<double, 4>> glyph_boxes(const FontRecord &r) {
    qp::Object procs = qp::get(r.dict, "/CharProcs");
    if (!qp::is_dict(procs)) return std::nullopt;
    qp::Object xobjects = qp::get(qp::get(r.dict, "/Resources"), "/XObject");
    XObjectBox xobject_box = [&](std::string_view name) -> std::optional<GlyphBox> {
        qp::Object xobject = qp::get(xobjects, "/" + std::string(name));
        if (!qp::is_stream(xobject)) return std::nullopt;
        qp::Object dict = xobject.getDict();
        std::string subtype = qp::name_of(qp::get(dict, "/Subtype"));
        if (subtype == "/Image") return GlyphBox{0, 0, 1, 1};
        auto b = numbers(qp::get(dict, "/BBox"));
        if (subtype != "/Form" || b.size() != 4) return std::nullopt;
        auto m = numbers(qp::get(dict, "/Matrix"));
        if (m.size() != 6) m = {1, 0, 0, 1, 0, 0};
        GlyphBox out{INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (double x : {b[0], b[2]})
            for (double y : {b[1], b[3]}) {
                double px = m[0] * x + m[2] * y + m[4], py = m[1] * x + m[3] * y + m[5];
                out = {std::min(out[0], px), std::min(out[1], py), std::max(out[2], px),
                       std::max(out[3], py)};
            }
        return out;
    };
    std::optional<std::array<double, 4>> out;
    std::set<std::string> seen;
    for (const auto &[code, name] : r.differences) {
        if (!seen.insert(name).second) continue;
        qp::Object glyph = qp::get(procs, "/" + name);
        if (!qp::is_stream(glyph)) continue;
        auto box = type3_glyph_box(qp::stream_data(glyph).value_or(std::string()), xobject_box);
        if (!box) continue;
        if (!out)
            out = *box;
        else
            *out = {std::min((*out)[0], (*box)[0]), std::min((*out)[1], (*box)[1]),
                    std::max((*out)[2], (*box)[2]), std::max((*out)[3], (*box)[3])};
    }
    return out;
}

// An embedded CMap's codespace ranges and CID entries; an entry whose
// codes differ in length (or exceed four bytes) is left out.
void read_encoding_cmap(FontRecord &r, qp::Object cmap) {
    std::string data = qp::stream_data(cmap).value_or(std::string());
    using content::Operand;
    auto value = [](const std::string &bytes) {
        uint32_t v = 0;
        for (unsigned char b : bytes) v = (v << 8) | b;
        return v;
    };
    auto hex = [](const Operand &o) { return o.kind == Operand::Kind::HexString; };
    content::scan_operators(data, [&](std::string_view op, const std::vector<Operand> &a) {
        bool range = op == "endcidrange";
        if (op == "endcodespacerange") {
            for (size_t i = 0; i + 1 < a.size() && hex(a[i]) && hex(a[i + 1]); i += 2) {
                std::string lo = a[i].bytes(), hi = a[i + 1].bytes();
                if (lo.empty() || lo.size() > 4 || lo.size() != hi.size()) continue;
                r.codespace.push_back({static_cast<int>(lo.size()), value(lo), value(hi)});
            }
        } else if (range || op == "endcidchar") {
            size_t step = range ? 3 : 2;
            for (size_t i = 0; i + step <= a.size(); i += step) {
                const Operand &first = a[i], &last = a[i + step - 2];
                auto cid = a[i + step - 1].number();
                if (!hex(first) || !hex(last)) break;
                std::string lo = first.bytes(), hi = last.bytes();
                if (!cid || !(*cid >= 0 && *cid <= 0xFFFFFFFFu) || lo.empty() || lo.size() > 4 ||
                    lo.size() != hi.size() || value(lo) > value(hi))
                    continue;
                r.cid_ranges.push_back({static_cast<int>(lo.size()), value(lo), value(hi),
                                        static_cast<uint32_t>(*cid)});
            }
        }
    });
    std::stable_sort(r.cid_ranges.begin(), r.cid_ranges.end(), [](const auto &x, const auto &y) {
        return std::tie(x.bytes, x.lo) < std::tie(y.bytes, y.lo);
    });
}

// The rest, read when a record is used: widths arrays can be long.
void read_details(FontRecord &r) {
    qp::Object font = r.dict;
    if (r.cid) {
        auto descendants = qp::items(qp::get(font, "/DescendantFonts"));
        if (!descendants.empty() && qp::is_dict(descendants[0])) {
            qp::Object d = descendants[0];
            r.ordering = string_of(qp::get(qp::get(d, "/CIDSystemInfo"), "/Ordering"));
            r.default_width = qp::number_of(qp::get(d, "/DW")).value_or(1000.0);
            r.cid_widths = qp::CidWidths(qp::get(d, "/W"));
        }
        qp::Object encoding = qp::get(font, "/Encoding");
        if (qp::is_stream(encoding)) read_encoding_cmap(r, encoding);
        return;
    }
    read_encoding(r, qp::get(font, "/Encoding"));
    r.simple_widths = qp::read_simple_widths(font);
    if (auto flags = qp::number_of(qp::get(qp::font_descriptor(font), "/Flags")))
        if (std::isfinite(*flags) && std::fabs(*flags) < 2147483648.0)
            r.flags = static_cast<int>(*flags);
    if (auto missing = qp::number_of(qp::get(qp::font_descriptor(font), "/MissingWidth")))
        if (std::isfinite(*missing) && std::fabs(*missing) < 1e6) r.missing_width = *missing;
    if (r.subtype == "Type3") {
        auto m = numbers(qp::get(font, "/FontMatrix"));
        if (m.size() == 6) std::copy(m.begin(), m.end(), r.font_matrix.begin());
        auto b = numbers(qp::get(font, "/FontBBox"));
        if (b.size() == 4) r.font_bbox = std::array<double, 4>{b[0], b[1], b[2], b[3]};
        // A missing box or one of no area at all: an upside-down one is read
        // as it is.
        const auto &box = r.font_bbox;
        if (!box || (*box)[0] == (*box)[2] || (*box)[1] == (*box)[3])
            if (auto glyphs = glyph_boxes(r)) r.font_bbox = glyphs;
    }
}

}  // namespace

int FontRecord::code_bytes(uint32_t code) const {
    for (int n = 1; n <= 4; ++n) {
        if (n < 4 && code >> (8 * n)) continue;  // more bytes than n
        for (const CodeSpace &r : codespace)
            if (r.bytes == n && code >= r.lo && code <= r.hi) return n;
    }
    return 0;
}

std::vector<std::pair<uint32_t, int>> FontRecord::codes(std::string_view bytes) const {
    std::vector<std::pair<uint32_t, int>> out;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    if (!cid || codespace.empty()) {
        int step = cid ? 2 : 1;
        for (size_t at = 0; at + step <= bytes.size(); at += step)
            out.emplace_back(step == 2 ? (byte(at) << 8) | byte(at + 1) : byte(at), step);
        return out;
    }
    for (size_t at = 0; at < bytes.size();) {
        uint32_t code = 0;
        int taken = 0;
        for (int n = 1; n <= 4 && at + n <= bytes.size() && !taken; ++n) {
            code = (code << 8) | byte(at + n - 1);
            for (const CodeSpace &r : codespace)
                if (r.bytes == n && code >= r.lo && code <= r.hi) taken = n;
        }
        if (!taken) {
            code = byte(at);
            taken = 1;
        }
        out.emplace_back(code, taken);
        at += taken;
    }
    return out;
}

uint32_t FontRecord::cid_of(uint32_t code) const {
    if (codespace.empty()) return code;
    int bytes = code_bytes(code);
    // The last range that starts at or before the code, among those of its
    // length.
    auto after = std::upper_bound(
        cid_ranges.begin(), cid_ranges.end(), std::make_pair(bytes, code),
        [](const auto &key, const CidRange &r) { return key < std::make_pair(r.bytes, r.lo); });
    if (after == cid_ranges.begin()) return 0;
    const CidRange &r = *std::prev(after);
    if (r.bytes != bytes || code > r.hi) return 0;
    return r.cid + (code - r.lo);
}

std::optional<double> FontRecord::width(unsigned code) const {
    if (cid) return cid_widths.width(cid_of(code)).value_or(default_width);
    return simple_widths.width(code);
}

void FontCatalog::open() {
    qpdf::Document *document = view_ ? view_->document() : nullptr;
    if (!document) return;
    try {
        pages_ = document->pages();
        opened_ = true;
    } catch (const std::exception &) {
        pages_.clear();
    }
    // An encrypted file's strings and object streams are encrypted.
    if (opened_ && !document->bytes().empty() && !document->pdf().isEncrypted())
        plain_ = std::make_unique<qpdf::PlainObjects>(document->pdf(), document->bytes());
}

qpdf::PlainObjects *FontCatalog::plain() {
    // A warning may come with a cross-reference table qpdf rebuilt: from
    // then on only qpdf's reading is sure.
    if (!plain_ || plain_->pdf().numWarnings() != 0) return nullptr;
    return plain_.get();
}

int FontCatalog::font_record(qp::Object font) {
    if (font.isIndirect()) {
        QPDFObjGen og = font.getObjGen();
        // Only a dictionary is ever given a record (or -1, when it cannot be read).
        auto known = by_object_.find({og.getObj(), og.getGen()});
        if (known != by_object_.end()) return known->second;
        std::optional<WidthsAt> widths;
        qpdf::PlainObjects *bytes = plain();
        if (auto brief = bytes ? brief_from_bytes(*bytes, og, &widths) : std::nullopt) {
            records_.push_back(std::move(*brief));
            int id = static_cast<int>(records_.size()) - 1;
            if (widths) widths_at_.emplace(id, *widths);
            return by_object_[{og.getObj(), og.getGen()}] = id;
        }
    }
    return qp::is_dict(font) ? record_of(font) : -1;
}

FontCatalog::FontCatalog(std::shared_ptr<qpdf::SourceView> view) : view_(std::move(view)) {
    open();
}

FontCatalog::FontCatalog(std::string bytes) : view_(qpdf::SourceView::of_bytes(std::move(bytes))) {
    auto guard = view_->lock();
    open();
}

std::unique_ptr<FontCatalog> FontCatalog::from_file(const std::string &path) {
    auto view = qpdf::SourceView::of_file(path);
    auto guard = view->lock();
    return std::make_unique<FontCatalog>(view);
}

FontCatalog::~FontCatalog() = default;

const FontRecord &FontCatalog::brief(int id) const { return records_[id]; }

const FontRecord &FontCatalog::record(int id) {
    FontRecord &r = records_[id];
    if (!r.detailed) {
        r.detailed = true;
        try {
            read_details(r);
        } catch (const std::exception &) {
            // What was read before the damage stays.
        }
    }
    return r;
}

int FontCatalog::record_of(qp::Object font) {
    auto key = qp::identity(font);
    bool indirect = key.first != 0;
    if (indirect) {
        auto it = by_object_.find(key);
        if (it != by_object_.end()) return it->second;
    }
    int id = -1;
    try {
        records_.push_back(read_brief(font));
        id = static_cast<int>(records_.size()) - 1;
    } catch (const std::exception &) {
        id = -1;
    }
    if (indirect) by_object_[key] = id;
    return id;
}

void FontCatalog::collect(qp::Object resources, std::vector<int> &out, int depth, bool deep) {
    if (depth > kMaxDepth || !qp::is_dict(resources)) return;
    auto add = [&](int id) {
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    // Pages mostly share their resources: an indirect dictionary is walked
    // once and its fonts remembered.
    auto key = qp::identity(resources);
    auto &memo = deep ? resource_fonts_ : shallow_resource_fonts_;
    if (key.first != 0) {
        auto known = memo.find(key);
        if (known != memo.end()) {
            for (int id : known->second) add(id);
            return;
        }
        if (!walked_.emplace(key, true).second) return;  // a cycle
    }
    std::vector<int> found;
    qp::Object fonts = qp::get(resources, "/Font");
    if (qp::is_dict(fonts)) {
        if (plain_) {
            // What qpdf has parsed (with the object streams holding it) is
            // read from its objects.
            plain_->read_by_qpdf(resources);
            plain_->read_by_qpdf(fonts);
        }
        // In key order, as getKeys gives them, but without resolving every
        // value (a null one is no dictionary either).
        for (auto &[name, font] : fonts.getDictAsMap()) {
            int id = font_record(font);
            if (id < 0) continue;
            if (std::find(found.begin(), found.end(), id) == found.end()) found.push_back(id);
            // Glyph procedures of a Type 3 font draw with their own fonts.
            if (deep && records_[id].type3())
                collect(qp::get(font, "/Resources"), found, depth + 1, deep);
        }
    }
    for (const char *kind : {"/XObject", "/Pattern"}) {
        if (!deep) break;
        qp::Object group = qp::get(resources, kind);
        if (!qp::is_dict(group)) continue;
        for (auto &name : group.getKeys()) {
            qp::Object item = qp::get(group, name);
            // Images have no resources to walk.
            if (qp::is_stream(item) && qp::name_of(qp::get(item, "/Subtype")) == "/Image") continue;
            if (!qp::is_stream(item) && !qp::is_dict(item)) continue;
            collect(qp::get(item, "/Resources"), found, depth + 1, deep);
        }
    }
    if (key.first != 0) memo[key] = found;
    for (int id : found) add(id);
}

void FontCatalog::collect_page(qp::Object page, std::vector<int> &out, bool deep) {
    // Annotation appearances are not walked: the engine's text page holds
    // the page's own content.
    qp::Object res = qp::inherited_resources(page);
    if (qp::is_dict(res)) collect(res, out, 0, deep);
}

std::vector<int> FontCatalog::page_fonts(int index, bool deep) {
    return page_fonts_read(index, deep);
}

const std::vector<int> &FontCatalog::page_fonts_read(int index, bool deep) {
    auto &memo = deep ? page_fonts_ : shallow_fonts_;
    auto it = memo.find(index);
    if (it != memo.end()) return it->second;
    std::vector<int> out;
    if (opened_ && index >= 0 && index < static_cast<int>(pages_.size())) {
        walked_.clear();
        try {
            collect_page(pages_[index], out, deep);
        } catch (const std::exception &) {
            // What was read before the damage stays.
        }
    }
    return memo.emplace(index, std::move(out)).first->second;
}

std::vector<int> FontCatalog::all_fonts() {
    if (!all_) {
        std::vector<int> out;
        for (int i = 0; i < static_cast<int>(pages_.size()); ++i)
            for (int id : page_fonts_read(i, true))
                if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        all_ = std::move(out);
    }
    return *all_;
}

namespace {

// Whether a number among the elements of `array`, or of the arrays it
// holds, is no whole number.
bool holds_fraction(qp::Object array) {
    auto fraction = [](qp::Object o) {
        // An integer is whole; only a real needs its value.
        if (!o.isReal()) return false;
        double v = o.getNumericValue();
        return std::isfinite(v) && v != std::trunc(v);
    };
    for (auto &item : qp::items(array)) {
        if (!item.isArray()) {
            if (fraction(item)) return true;
            continue;
        }
        for (auto &element : qp::items(item))
            if (fraction(element)) return true;
    }
    return false;
}

}  // namespace

bool widths_fraction(qp::Object font, bool cid) {
    if (!cid) return holds_fraction(qp::get(font, "/Widths"));
    auto descendants = qp::items(qp::get(font, "/DescendantFonts"));
    return !descendants.empty() && qp::is_dict(descendants[0]) &&
           holds_fraction(qp::get(descendants[0], "/W"));
}

bool FontCatalog::widths_hold_fraction(int id) {
    const FontRecord &r = records_[id];
    if (qpdf::PlainObjects *bytes = r.dict.isIndirect() ? plain() : nullptr) {
        // Where the brief reading found the widths, when it read the bytes.
        auto at = widths_at_.find(id);
        auto held = at != widths_at_.end()
                        ? widths_fraction_at(*bytes, at->second)
                        : widths_fraction_from_bytes(*bytes, r.dict.getObjGen(), r.cid);
        if (held) return *held;
    }
    try {
        return widths_fraction(r.dict, r.cid);
    } catch (const std::exception &) {
        // The record's own reading decides.
        return true;
    }
}

const std::string &FontCatalog::program_bytes(int id) {
    auto it = programs_.find(id);
    if (it != programs_.end()) return it->second;
    std::string data;
    if (records_[id].embedded) {
        try {
            data = qp::stream_data(records_[id].program).value_or(std::string());
        } catch (const std::exception &) {
            data.clear();
        }
    }
    return programs_.emplace(id, std::move(data)).first->second;
}

bool FontCatalog::spells_ligatures(int id) {
    auto known = ligature_spellings_.find(id);
    if (known != ligature_spellings_.end()) return known->second;
    bool found = false;
    const FontRecord &r = records_[id];
    if (r.to_unicode) {
        try {
            std::string map = qp::stream_data(r.unicode_stream).value_or(std::string());
            found = spells_ligature(map);
        } catch (const std::exception &) {
            found = false;
        }
    }
    ligature_spellings_[id] = found;
    return found;
}

namespace {

// The hex string's bytes read as UTF-16BE, pairs joined; an odd byte ends it.
std::u32string utf16be(std::string_view hex_bytes) {
    std::u32string out;
    for (size_t i = 0; i + 1 < hex_bytes.size(); i += 2) {
        char32_t u = (static_cast<unsigned char>(hex_bytes[i]) << 8) |
                     static_cast<unsigned char>(hex_bytes[i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < hex_bytes.size()) {
            char32_t low = (static_cast<unsigned char>(hex_bytes[i + 2]) << 8) |
                           static_cast<unsigned char>(hex_bytes[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        out.push_back(u);
    }
    return out;
}

uint32_t code_value(const std::string &bytes) {
    uint32_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    return v;
}

// Every hex string among a content-syntax text's operands (arrays included).
void each_hex_string(std::string_view text,
                     const std::function<void(const content::Operand &)> &on_string) {
    content::scan_operators(text,
                            [&](std::string_view, const std::vector<content::Operand> &operands) {
                                for (const auto &o : operands) {
                                    if (o.kind == content::Operand::Kind::HexString) on_string(o);
                                    for (const auto &item : o.items)
                                        if (item.kind == content::Operand::Kind::HexString)
                                            on_string(item);
                                }
                            });
}

}  // namespace

bool spells_ligature(std::string_view map) {
    static const std::u32string spellings[] = {U"ff", U"fi", U"fl", U"ffi", U"ffl", U"st"};
    bool found = false;
    each_hex_string(map, [&](const content::Operand &o) {
        // Whole UTF-16 units only, at most four; whitespace between digits
        // is allowed, anything else spoils the string.
        size_t digits = 0;
        for (char c : o.raw) {
            if (std::isxdigit(static_cast<unsigned char>(c)))
                ++digits;
            else if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return;
        }
        if (found || digits % 4 || digits > 16) return;
        std::u32string units = utf16be(o.bytes());
        for (const auto &spelling : spellings) found |= units == spelling;
    });
    return found;
}

int match_font(FontCatalog &catalog, int page, const EngineFont &font) {
    std::string name = strip_subset_tag(font.name);
    auto candidates = [&](const std::vector<int> &pool) {
        std::vector<int> out;
        for (int id : pool) {
            const FontRecord &r = catalog.brief(id);
            if (font.type3) {
                if (r.type3()) out.push_back(id);
                continue;
            }
            if (r.type3() || r.embedded != font.embedded) continue;
            if (std::find(r.names.begin(), r.names.end(), name) != r.names.end()) out.push_back(id);
        }
        return out;
    };
    // The engine reports a font it replaces by a standard face under that
    // face's name (Times-Roman for TimesNewRomanPSMT).
    std::string alias = font.embedded || font.type3 ? std::string() : base14::alias_of(name);
    auto by_alias = [&](const std::vector<int> &pool) {
        std::vector<int> out;
        if (alias.empty()) return out;
        for (int id : pool) {
            const FontRecord &r = catalog.brief(id);
            if (r.type3() || r.embedded || r.cid) continue;
            for (const auto &n : r.names)
                if (base14::alias_of(n) == alias) {
                    out.push_back(id);
                    break;
                }
        }
        return out;
    };
    // A Type 3 font has no name to find it by: all of the page's are looked at.
    std::vector<int> found = candidates(catalog.page_fonts(page, font.type3));
    if (found.empty()) found = candidates(catalog.page_fonts(page));
    if (found.empty()) found = by_alias(catalog.page_fonts(page));
    if (found.empty()) found = candidates(catalog.all_fonts());
    if (found.empty()) found = by_alias(catalog.all_fonts());
    if (found.empty()) return -1;
    if (found.size() > 1 && !font.type3) {
        // The engine's ascent and descent are the descriptor's when it has them.
        std::vector<int> same;
        for (int id : found) {
            const FontRecord &r = catalog.brief(id);
            if (r.has_descriptor && (r.ascent != 0 || r.descent != 0) &&
                std::fabs(r.ascent / 1000.0 - font.ascent) < 0.0015 &&
                std::fabs(std::fabs(r.descent) / 1000.0 - std::fabs(font.descent)) < 0.0015)
                same.push_back(id);
        }
        if (!same.empty()) found = same;
    }
    if (found.size() > 1 && font.embedded && !font.type3 && font.program) {
        // Subsets of one font differ in the tag of the name the program
        // gives itself, which the dictionaries carry too; only where that
        // does not decide are the programs compared byte by byte.
        std::string bytes = font.program();
        std::string own = program_font_name(bytes);
        std::vector<int> named;
        if (!own.empty())
            for (int id : found)
                if (catalog.brief(id).base_font == own) named.push_back(id);
        if (named.size() == 1) {
            found = named;
        } else {
            std::vector<int> same;
            for (int id : named.empty() ? found : named)
                if (catalog.program_bytes(id) == bytes) same.push_back(id);
            if (!same.empty()) found = same;
        }
    }
    if (found.size() > 1 && !font.type3 && !font.advances.empty()) {
        // Composite fonts over one program that differ in their embedded
        // CMaps, such as UTF-8 and UTF-16 ones: the one whose objects on
        // the page show the codes the engine could not map.
        bool cmaps = false;
        for (int id : found) cmaps |= !catalog.record(id).codespace.empty();
        auto counted = cmaps ? catalog.page_shows(page, {}) : std::nullopt;
        if (counted) {
            std::vector<size_t> all(counted->objects);
            for (size_t k = 0; k < all.size(); ++k) all[k] = k;
            std::map<int, std::set<uint32_t>> shown;
            if (auto read = catalog.page_shows(page, all))
                for (const auto &[ordinal, s] : read->wanted)
                    if (std::find(found.begin(), found.end(), s.font) != found.end())
                        for (auto [code, bytes] : catalog.record(s.font).codes(s.bytes))
                            shown[s.font].insert(code);
            int best = found.front();
            size_t best_count = 0;
            for (int id : found) {
                size_t count = 0;
                for (auto [code, advance] : font.advances) count += shown[id].count(code);
                if (count > best_count) {
                    best_count = count;
                    best = id;
                }
            }
            return best;
        }
    }
    if (found.size() > 1 && font.type3 && !font.advances.empty()) {
        // The engine lays Type 3 glyphs out with widths rounded to 1/1000 em:
        // the candidate whose widths give the same advances is the font.
        int best = found.front();
        double best_error = INFINITY;
        for (int id : found) {
            const FontRecord &r = catalog.record(id);
            double error = 0;
            for (auto [code, advance] : font.advances) {
                auto w = r.width(code);
                double expected = w ? std::round(*w * r.font_matrix[0] * 1000.0) / 1000.0 : 0.0;
                error += std::fabs(expected - advance);
            }
            if (error < best_error) {
                best_error = error;
                best = id;
            }
        }
        return best;
    }
    if (found.size() > 1 && font.type3 && !font.mapped_advances.empty()) {
        // Glyphs its ToUnicode map reads: the candidate where the codes
        // that map to each glyph's Unicode give its advance is the font.
        int best = found.front();
        double best_error = INFINITY;
        for (int id : found) {
            const FontRecord &r = catalog.record(id);
            std::unordered_map<char32_t, std::vector<double>> by_unicode;
            for (unsigned code = 0; code < 256; ++code) {
                std::u32string u = catalog.mapped_unicode(id, code, 1);
                auto w = r.width(code);
                if (u.size() != 1 || !w) continue;
                by_unicode[u[0]].push_back(std::round(*w * r.font_matrix[0] * 1000.0) / 1000.0);
            }
            double error = 0;
            for (auto [c, advance] : font.mapped_advances) {
                auto it = by_unicode.find(c);
                double nearest = 1.0;  // a Unicode the map lacks weighs as a whole em
                if (it != by_unicode.end())
                    for (double expected : it->second)
                        nearest = std::min(nearest, std::fabs(expected - advance));
                error += nearest;
            }
            if (error < best_error) {
                best_error = error;
                best = id;
            }
        }
        return best;
    }
    return found.front();
}

std::shared_ptr<const ToUnicodeMap> FontCatalog::unicode_map(int id) {
    if (id < 0 || id >= static_cast<int>(records_.size()) || !records_[id].to_unicode) return {};
    auto it = unicode_maps_.find(id);
    if (it != unicode_maps_.end()) return it->second;
    auto map = std::make_shared<ToUnicodeMap>();
    try {
        std::string data = qp::stream_data(records_[id].unicode_stream).value_or(std::string());
        using content::Operand;
        content::scan_operators(data, [&](std::string_view op, const std::vector<Operand> &a) {
            auto hex = [](const Operand &o) { return o.kind == Operand::Kind::HexString; };
            if (op == "endbfchar") {
                for (size_t i = 0; i + 1 < a.size() && hex(a[i]) && hex(a[i + 1]); i += 2) {
                    std::string src = a[i].bytes();
                    if (src.empty() || src.size() > 4) continue;
                    map->single[{static_cast<int>(src.size()), code_value(src)}] =
                        utf16be(a[i + 1].bytes());
                }
            } else if (op == "endbfrange") {
                for (size_t i = 0; i + 2 < a.size() && hex(a[i]) && hex(a[i + 1]); i += 3) {
                    std::string lo = a[i].bytes(), hi = a[i + 1].bytes();
                    ToUnicodeMap::Range r;
                    r.bytes = static_cast<int>(lo.size());
                    r.lo = code_value(lo);
                    r.hi = code_value(hi);
                    bool usable =
                        !lo.empty() && lo.size() <= 4 && lo.size() == hi.size() && r.lo <= r.hi;
                    if (hex(a[i + 2])) {
                        r.first = utf16be(a[i + 2].bytes());
                    } else if (a[i + 2].kind == Operand::Kind::Array) {
                        for (const Operand &item : a[i + 2].items) {
                            if (!hex(item)) break;
                            r.each.push_back(utf16be(item.bytes()));
                        }
                    } else {
                        break;
                    }
                    if (usable) map->ranges.push_back(std::move(r));
                }
            }
        });
    } catch (const std::exception &) {
        // What was read stays.
    }
    return unicode_maps_.emplace(id, std::move(map)).first->second;
}

std::u32string ToUnicodeMap::lookup(uint32_t code, int bytes) const {
    auto one = single.find({bytes, code});
    if (one != single.end()) return one->second;
    for (const auto &r : ranges) {
        if (r.bytes != bytes || code < r.lo || code > r.hi) continue;
        if (!r.each.empty()) {
            size_t k = code - r.lo;
            return k < r.each.size() ? r.each[k] : std::u32string();
        }
        if (r.first.empty()) return {};
        std::u32string out = r.first;
        out.back() += code - r.lo;
        return out;
    }
    return {};
}

std::u32string FontCatalog::mapped_unicode(int id, uint32_t code, int bytes) {
    auto map = unicode_map(id);
    return map ? map->lookup(code, bytes) : std::u32string();
}

namespace {

// An operator of one or two bytes as one number (its length included, so
// that no two operators share one).
constexpr unsigned op_code(std::string_view op) {
    return op.size() == 1
               ? static_cast<unsigned char>(op[0])
               : static_cast<unsigned char>(op[0]) |
                     static_cast<unsigned>(static_cast<unsigned char>(op[1])) << 8 | 1u << 16;
}

}  // namespace

std::optional<PageShows> FontCatalog::page_shows(int index, const std::vector<size_t> &wanted) {
    if (!opened_ || index < 0 || index >= static_cast<int>(pages_.size())) return std::nullopt;
    struct State {
        // What the font resource named by Tf holds: nothing before any Tf,
        // and anything but a dictionary for a missing resource. Resolved only
        // where a shown object's font is asked for: counting objects needs
        // only that a font was set, and the first touch of a font dictionary
        // parses it (with a whole object stream, for one inside one).
        std::optional<qp::Object> font;
        double tc = 0, tw = 0, tz = 100;
        double size = 0;
        // What MuPDF's spacing adds to the engine's (see Shown).
        double tc_extra = 0, tw_extra = 0;
    };
    using content::Operand;
    PageShows result;
    size_t next_wanted = 0;
    std::vector<std::pair<int, int>> open_forms;  // cycle guard
    std::function<bool(qp::Object, std::string_view, State, int)> walk =
        [&](qp::Object resources, std::string_view data, State st, int depth) -> bool {
        content::StateStack<State> saved;
        qp::Object fonts = qp::get(resources, "/Font");
        // Pages switch fonts often and among few: each name is looked up
        // once per stream.
        std::unordered_map<std::string_view, qp::Object> font_names;
        bool ok = true;
        // One text object more; read whole when asked for.
        // Malformed TJ objects shown since the text position was last set.
        std::vector<size_t> carry;
        // What MuPDF's spacing added to the pen since then.
        double pen_extra = 0;
        // Nothing shown since the text position was last set.
        bool positioned = true;
        // The glyphs and one-byte spaces an object shows, for that spacing.
        auto extra_advance = [&](const Operand *const *parts, size_t count) {
            int id = font_record(*st.font);
            bool wide = id >= 0 && brief(id).cid;
            double glyphs = 0, spaces = 0;
            for (size_t k = 0; k < count; ++k) {
                if (!parts[k]->is_string()) continue;
                std::string bytes = parts[k]->bytes();
                glyphs += static_cast<double>(bytes.size() / (wide ? 2 : 1));
                if (!wide)
                    spaces += static_cast<double>(std::count(bytes.begin(), bytes.end(), ' '));
            }
            return glyphs * st.tc_extra + spaces * st.tw_extra;
        };
        auto show = [&](const Operand *const *parts, size_t count, bool malformed) {
            if (!st.font) return;  // the engine makes no object without a font
            size_t ordinal = result.objects++;
            std::vector<size_t> carried = carry;
            bool at_position = positioned;
            positioned = false;
            if (malformed) carry.push_back(ordinal);
            double extra_pen = pen_extra;
            // MuPDF draws nothing of a malformed array and keeps its pen.
            if (!malformed && (st.tc_extra != 0 || st.tw_extra != 0))
                pen_extra += extra_advance(parts, count);
            while (next_wanted < wanted.size() && wanted[next_wanted] < ordinal) ++next_wanted;
            if (next_wanted >= wanted.size() || wanted[next_wanted] != ordinal) return;
            Shown s;
            s.carried = std::move(carried);
            s.positioned = at_position;
            double pending = 0;
            for (size_t k = 0; k < count; ++k) {
                const Operand &part = *parts[k];
                if (part.is_string()) {
                    if (pending != 0) s.kerning.emplace_back(s.bytes.size(), pending);
                    pending = 0;
                    s.bytes += part.bytes();
                } else if (auto v = part.number()) {
                    pending += *v;
                }
            }
            s.font = font_record(*st.font);
            s.char_spacing = st.tc;
            s.word_spacing = st.tw;
            s.scale = st.tz;
            s.malformed = malformed;
            s.extra_char_spacing = st.tc_extra;
            s.extra_word_spacing = st.tw_extra;
            s.extra_pen = extra_pen;
            s.size = st.size;
            result.wanted.emplace_back(ordinal, std::move(s));
        };
        auto last_number = [](const std::vector<Operand> &a, double fallback) {
            return a.empty() ? fallback : a.back().number().value_or(fallback);
        };
        // An operator inside an array stays in it, as the engine reads it.
        bool well_formed = content::scan_operators(
            data,
            [&](std::string_view op, const std::vector<Operand> &a) {
                // Most operators draw paths: only these few matter here.
                if (!ok || op.empty() || op.size() > 2) return;
                char head = op[0];
                if (head != 'q' && head != 'Q' && head != 'T' && head != '\'' && head != '"' &&
                    head != 'D' && head != 'B')
                    return;
                // One integer compare per operator tried, not a string compare.
                const unsigned code = op_code(op);
                switch (code) {
                    case op_code("BT"):
                    case op_code("Td"):
                    case op_code("TD"):
                    case op_code("Tm"):
                    case op_code("T*"):
                    case op_code("'"):
                    case op_code("\""):
                        carry.clear();
                        pen_extra = 0;
                        positioned = true;
                        break;
                    default: break;
                }
                if (saved.step(op, st)) {
                    // q or Q: the text state is saved and restored with the rest.
                } else if (code == op_code("Tf")) {
                    if (a.size() < 2 || a[a.size() - 2].kind != Operand::Kind::Name) return;
                    std::string_view name = a[a.size() - 2].raw;
                    auto known = font_names.find(name);
                    if (known == font_names.end()) {
                        qp::Object font = qp::is_dict(fonts)
                                              ? qp::get(fonts, "/" + a[a.size() - 2].bytes())
                                              : QPDFObjectHandle::newNull();
                        known = font_names.emplace(name, font).first;
                    }
                    st.font = known->second;
                    st.size = last_number(a, st.size);
                } else if (code == op_code("Tc")) {
                    st.tc = last_number(a, st.tc);
                    st.tc_extra = 0;
                } else if (code == op_code("Tw")) {
                    st.tw = last_number(a, st.tw);
                    st.tw_extra = 0;
                } else if (code == op_code("Tz")) {
                    st.tz = last_number(a, st.tz);
                } else if (code == op_code("Tj") || code == op_code("'") || code == op_code("\"")) {
                    if (code == op_code("\"") && a.size() >= 3) {
                        st.tw = a[a.size() - 3].number().value_or(st.tw);
                        st.tc = a[a.size() - 2].number().value_or(st.tc);
                        st.tw_extra = st.tc_extra = 0;
                    }
                    if (a.empty() || !a.back().is_string() || a.back().raw.empty()) return;
                    const Operand *part = &a.back();
                    show(&part, 1, false);
                } else if (code == op_code("TJ")) {
                    if (a.empty() || a.back().kind != Operand::Kind::Array) return;
                    const std::vector<Operand> &items = a.back().items;
                    bool strings = false, malformed = false, nested = false;
                    for (const Operand &item : items) {
                        nested |= item.kind == Operand::Kind::Array;
                        strings |= item.is_string();
                        malformed |= !item.is_string() && item.kind != Operand::Kind::Number;
                    }
                    // The engine shows nothing of an array holding an array,
                    // and makes no object.
                    if (strings && !nested) {
                        std::vector<const Operand *> parts;
                        parts.reserve(items.size());
                        for (const Operand &item : items) parts.push_back(&item);
                        show(parts.data(), parts.size(), malformed);
                    }
                    // MuPDF still applies a Tc or Tw in the array, with the
                    // number before it (once past the first item that is no
                    // number or string, any operator runs as it would outside;
                    // only these two are followed). The engine ignores them,
                    // but in an array holding an array, where it applies them
                    // as MuPDF does.
                    for (size_t k = 1; malformed && !nested && k < items.size(); ++k) {
                        if (items[k].kind != Operand::Kind::Other ||
                            items[k - 1].kind != Operand::Kind::Number)
                            continue;
                        auto v = items[k - 1].number();
                        if (!v) continue;
                        if (items[k].raw == "Tc") st.tc_extra = *v - st.tc;
                        if (items[k].raw == "Tw") st.tw_extra = *v - st.tw;
                    }
                } else if (code == op_code("Do")) {
                    if (a.empty() || a.back().kind != Operand::Kind::Name || depth >= 32) return;
                    qp::Object xobjects = qp::get(resources, "/XObject");
                    qp::Object form = qp::is_dict(xobjects)
                                          ? qp::get(xobjects, "/" + a.back().bytes())
                                          : qp::Object();
                    if (!qp::is_stream(form) || qp::name_of(qp::get(form, "/Subtype")) != "/Form")
                        return;
                    auto key = qp::identity(form);
                    // How many objects a form makes depends only on whether a
                    // font is set when it is drawn: a form drawn before (on any
                    // page) holding none of the objects asked for is counted
                    // without reading it again.
                    std::tuple<int, int, bool> counted{key.first, key.second, st.font.has_value()};
                    auto known = key.first ? form_objects_.find(counted) : form_objects_.end();
                    if (known != form_objects_.end()) {
                        size_t end = result.objects + known->second;
                        while (next_wanted < wanted.size() && wanted[next_wanted] < result.objects)
                            ++next_wanted;
                        if (next_wanted >= wanted.size() || wanted[next_wanted] >= end) {
                            result.objects = end;
                            return;
                        }
                    }
                    auto inner = qp::stream_data(form);
                    if (!inner ||
                        std::find(open_forms.begin(), open_forms.end(), key) != open_forms.end()) {
                        ok = false;
                        return;
                    }
                    qp::Object own = qp::get(form, "/Resources");
                    open_forms.push_back(key);
                    size_t before = result.objects;
                    ok = walk(qp::is_dict(own) ? own : resources, *inner, st, depth + 1);
                    open_forms.pop_back();
                    if (ok && key.first) form_objects_[counted] = result.objects - before;
                }
            },
            true);
        return ok && well_formed;
    };
    try {
        qp::Object page = pages_[index];
        qp::Object resources = qp::inherited_resources(page);
        std::string data = qp::contents_bytes(qp::get(page, "/Contents"));
        if (!walk(resources, data, State{}, 0)) return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return result;
}

}  // namespace pagora::bridge::fonts
