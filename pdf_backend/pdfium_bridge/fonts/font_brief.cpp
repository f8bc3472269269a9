#include "pdfium_bridge/fonts/font_brief.h"

#include "pdfium_bridge/fonts/font_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace pagora::bridge::fonts {

namespace {

using Plain = qpdf::PlainObjects;
using Entry = Plain::Entry;
using Entries = std::vector<Entry>;

// The bytes do not say plainly what qpdf would read: ask qpdf.
struct NotPlain {};

// Values as qpdf's accessors give them: a missing key or a value of another
// kind reads as "none", an indirect value where a direct one is usual (qpdf
// would resolve it) as not plain.
class Values {
public:
    explicit Values(Plain &plain) : plain_(plain) {}
    Plain &plain() { return plain_; }

    // A dictionary value (no stream), direct or indirect; false for another kind.
    bool dict(const Entry *e, Entries &out) {
        if (!e) return false;
        if (e->ref.isIndirect()) {
            if (!plain_.plain_dict(e->ref, out)) throw NotPlain{};
            return true;
        }
        if (!Plain::is_dict(*e)) return false;
        if (!plain_.nested_dict(*e, out)) throw NotPlain{};
        return true;
    }
    // An array value, direct or indirect; false for another kind.
    bool array(const Entry *e, Entries &out) {
        out.clear();
        if (!e) return false;
        if (e->ref.isIndirect()) {
            if (!plain_.object_array(e->ref, out)) throw NotPlain{};
            return true;
        }
        if (!Plain::is_array(*e)) return false;
        if (!plain_.nested_array(*e, out)) throw NotPlain{};
        return true;
    }
    // A name's text without its slash; "" for none.
    static std::string name(const Entry *e) {
        if (!e) return {};
        direct(*e);
        return Plain::is_name(*e) ? std::string(e->direct) : std::string();
    }
    static std::optional<double> number(const Entry *e) {
        if (!e) return std::nullopt;
        direct(*e);
        if (Plain::is_name(*e) || e->direct.empty()) return std::nullopt;
        std::string token(e->direct);
        // qpdf keeps a real's text and converts it as atof does.
        if (token.find('.') != std::string::npos) return std::strtod(token.c_str(), nullptr);
        return static_cast<double>(std::strtoll(token.c_str(), nullptr, 10));
    }
    // Whether the value is a stream: only an indirect object can be one.
    bool stream(const Entry *e) {
        if (!e || !e->ref.isIndirect()) return false;
        auto is = plain_.plainly_stream(e->ref);
        if (!is) throw NotPlain{};
        return *is;
    }
    // A string's bytes; "" for none.
    static std::string text(const Entry *e) {
        std::string out;
        if (!e) return out;
        direct(*e);
        char c = e->in[e->start];
        if (c != '(' && (c != '<' || Plain::is_dict(*e))) return out;
        if (!Plain::string_value(*e, out)) throw NotPlain{};
        return out;
    }

private:
    static void direct(const Entry &e) {
        if (e.ref.isIndirect()) throw NotPlain{};
    }

    Plain &plain_;
};

// Whether a real among the items of the array at `at` (plainly read, so
// well formed), or of the arrays it holds, is no whole number, straight
// from its bytes: a long /W array is read in one pass. Nullopt for a
// reference there (qpdf would resolve it to tell) and for anything but
// numbers, arrays and keywords.
std::optional<bool> fraction_in(std::string_view in, size_t at) {
    int depth = 0;
    for (size_t k = at; k < in.size();) {
        char c = in[k];
        if (Plain::is_white(c)) {
            ++k;
        } else if (c == '[') {
            ++depth;
            ++k;
        } else if (c == ']') {
            if (--depth == 0) return false;
            ++k;
        } else {
            size_t end = k;
            while (end < in.size() && Plain::is_regular(in[end])) ++end;
            if (end == k) return std::nullopt;
            std::string_view token = in.substr(k, end - k);
            // Deeper arrays are not looked into.
            if (depth <= 2) {
                if (token == "R") return std::nullopt;
                if (token.find('.') != std::string_view::npos) {
                    double w = std::strtod(std::string(token).c_str(), nullptr);
                    if (std::isfinite(w) && w != std::trunc(w)) return true;
                }
            }
            k = end;
        }
    }
    return std::nullopt;
}

std::optional<Entry> optional(const Entry *e) {
    return e ? std::optional<Entry>(*e) : std::nullopt;
}

bool is_identity(const std::string &name) { return name == "Identity-H" || name == "Identity-V"; }

// The descriptor's keys into the record (holder: the font, or a composite
// font's first descendant), as the catalog reads them through qpdf.
void read_descriptor(Values &v, FontRecord &r, const Entries &holder) {
    Entries fd;
    if (!v.dict(Plain::find(holder, "FontDescriptor"), fd)) return;
    r.has_descriptor = true;
    r.ascent = Values::number(Plain::find(fd, "Ascent")).value_or(0.0);
    r.descent = Values::number(Plain::find(fd, "Descent")).value_or(0.0);
    Entries box;
    std::vector<double> numbers;
    if (v.array(Plain::find(fd, "FontBBox"), box)) {
        for (const Entry &item : box) {
            auto n = Values::number(&item);
            if (!n) {
                numbers.clear();
                break;
            }
            numbers.push_back(*n);
        }
    }
    r.empty_box = numbers.size() == 4 && !(numbers[0] < numbers[2] && numbers[1] < numbers[3]);
    for (const char *key : {"FontFile", "FontFile2", "FontFile3"}) {
        const Entry *file = Plain::find(fd, key);
        if (v.stream(file)) {
            r.embedded = true;
            r.program = v.plain().object(file->ref);
            break;
        }
    }
    add_font_name(r, Values::name(Plain::find(fd, "FontName")));
}

}  // namespace

void add_font_name(FontRecord &r, const std::string &name) {
    if (name.empty()) return;
    std::string n = strip_subset_tag(name);
    if (std::find(r.names.begin(), r.names.end(), n) == r.names.end()) r.names.push_back(n);
}

std::string unnamed_type3_name(int num, int gen) {
    return "Type3 (" + std::to_string(num) + " " + std::to_string(gen) + " R)";
}

std::optional<FontRecord> brief_from_bytes(qpdf::PlainObjects &plain, QPDFObjGen font,
                                           std::optional<WidthsAt> *widths) {
    try {
        Values v(plain);
        Entries dict;
        if (!plain.plain_dict(font, dict)) return std::nullopt;
        FontRecord r;
        r.dict = plain.object(font);
        r.subtype = Values::name(Plain::find(dict, "Subtype"));
        r.base_font = Values::name(Plain::find(dict, "BaseFont"));
        add_font_name(r, r.base_font);
        const Entry *to_unicode = Plain::find(dict, "ToUnicode");
        r.to_unicode = v.stream(to_unicode);
        if (r.to_unicode) r.unicode_stream = plain.object(to_unicode->ref);
        if (to_unicode && !to_unicode->ref.isIndirect())
            r.identity_unicode = is_identity(Values::name(to_unicode));
        if (r.subtype == "Type0") {
            r.cid = true;
            r.identity_encoding = is_identity(Values::name(Plain::find(dict, "Encoding")));
            Entries descendants, descendant;
            v.array(Plain::find(dict, "DescendantFonts"), descendants);
            if (widths) *widths = WidthsAt{};
            if (!descendants.empty() && v.dict(&descendants.front(), descendant)) {
                if (widths) *widths = WidthsAt{true, optional(Plain::find(descendant, "W"))};
                add_font_name(r, Values::name(Plain::find(descendant, "BaseFont")));
                Entries info;
                if (v.dict(Plain::find(descendant, "CIDSystemInfo"), info))
                    r.ordering = Values::text(Plain::find(info, "Ordering"));
                read_descriptor(v, r, descendant);
            }
            return r;
        }
        if (widths) *widths = WidthsAt{true, optional(Plain::find(dict, "Widths"))};
        read_descriptor(v, r, dict);
        if (r.subtype == "Type3") {
            r.type3_name = Values::name(Plain::find(dict, "Name"));
            add_font_name(r, r.type3_name);
            if (r.type3_name.empty())
                r.type3_name = unnamed_type3_name(font.getObj(), font.getGen());
        }
        return r;
    } catch (const NotPlain &) {
        if (widths) widths->reset();
        return std::nullopt;
    }
}

std::optional<bool> widths_fraction_from_bytes(qpdf::PlainObjects &plain, QPDFObjGen font,
                                               bool cid) {
    try {
        Values v(plain);
        Entries dict, descendant;
        if (!plain.plain_dict(font, dict)) return std::nullopt;
        const Entry *widths = Plain::find(dict, "Widths");
        if (cid) {
            Entries descendants;
            v.array(Plain::find(dict, "DescendantFonts"), descendants);
            if (descendants.empty() || !v.dict(&descendants.front(), descendant)) return false;
            widths = Plain::find(descendant, "W");
        }
        return widths_fraction_at(plain,
                                  {true, widths ? std::optional<Entry>(*widths) : std::nullopt});
    } catch (const NotPlain &) {
        return std::nullopt;
    }
}

std::optional<bool> widths_fraction_at(qpdf::PlainObjects &plain, const WidthsAt &at) {
    if (!at.dict) return false;
    const Entry *widths = at.widths ? &*at.widths : nullptr;
    if (widths && !widths->ref.isIndirect() && Plain::is_array(*widths))
        return fraction_in(widths->in, widths->start);
    try {
        Values v(plain);
        Entries array, inner;
        v.array(widths, array);
        // Only a real can be no whole number; qpdf resolves a reference to
        // tell, so one is left to it.
        auto fraction = [](const Entry &e) {
            if (e.ref.isIndirect()) throw NotPlain{};
            if (Plain::is_name(e) || e.direct.find('.') == std::string_view::npos) return false;
            double w = std::strtod(std::string(e.direct).c_str(), nullptr);
            return std::isfinite(w) && w != std::trunc(w);
        };
        for (const Entry &item : array) {
            if (!Plain::is_array(item)) {
                if (fraction(item)) return true;
                continue;
            }
            if (!plain.nested_array(item, inner)) return std::nullopt;
            for (const Entry &element : inner)
                if (fraction(element)) return true;
        }
        return false;
    } catch (const NotPlain &) {
        return std::nullopt;
    }
}

}  // namespace pagora::bridge::fonts
