/*
 * Converts the document's per-page state between C++ containers and Python objects in both
 * directions: the py_ functions build fresh sets, dicts, lists and tuples from PageSet,
 * PageRecords, metadata pairs and optional bools, and the _arg functions walk Python values to
 * rebuild those containers. Record writers pass through items_of, which accepts any object with an
 * items() method, then fields_of, which demands a tuple or list of the exact record length, then
 * int_arg or number_arg for each value. Failures raise TypeError or ValueError whose text names
 * the field, such as _stream_rects, so a bad value points at its attribute.
 */
#include "pdfium_bridge/binding/records.h"

namespace pagora::bridge {

namespace {

// Never returns, so callers can guard with a bare if. The message reads "PDFium backend: <field>:
// <what>, got <type name>."
[[noreturn]] void bad_type(const char *field, const std::string &what, nb::handle got) {
    std::string type = Py_TYPE(got.ptr())->tp_name;
    throw nb::type_error(
        ("PDFium backend: " + std::string(field) + ": " + what + ", got " + type + ".").c_str());
}

// bool is refused although it is an int subclass, so True never becomes 1. Anything with __index__
// passes; 2.0 raises TypeError.
long long int_arg(nb::handle v, const char *field, const char *what) {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) bad_type(field, what, v);
    return to_int(v);
}

// Accepts floats and __index__ integers, but not bool.
double number_arg(nb::handle v, const char *field) {
    if (PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyIndex_Check(v.ptr())))
        bad_type(field, "record values are numbers", v);
    return to_float(v);
}

// A record: a tuple or list of exactly `n` items. Text is refused although
// it is a sequence.
std::vector<nb::object> fields_of(nb::handle v, size_t n, const char *field, const char *shape) {
    // PyTuple_Check and PyList_Check also admit subclasses. A str, although iterable, fails here.
    if (!PyTuple_Check(v.ptr()) && !PyList_Check(v.ptr()))
        bad_type(field, std::string("a record is a tuple ") + shape, v);
    std::vector<nb::object> out;
    // Items are copied before the count check so the error can report the real count, for example
    // 5 values where 4 were expected.
    for (nb::handle item : v) out.push_back(nb::borrow(item));
    if (out.size() != n)
        throw nb::value_error(("PDFium backend: " + std::string(field) + ": a record is " + shape +
                               ", got " + std::to_string(out.size()) + " values.")
                                  .c_str());
    return out;
}

// Each tuple lists fields in the same order the matching record_arg reads them, so a record read
// back and written again keeps its values.
nb::object py_record(const RedactBox &r) {
    return nb::make_tuple(r.left, r.bottom, r.right, r.top);
}

nb::object py_record(const StreamRedaction &r) {
    return nb::make_tuple(r.x0, r.y0, r.x1, r.y1, r.line_art, r.images);
}

// The colour is nested as its own (r, g, b) tuple, mirroring the five-field shape record_arg
// expects.
nb::object py_record(const BackgroundCover &r) {
    return nb::make_tuple(r.x0, r.y0, r.x1, r.y1, nb::make_tuple(r.rgb[0], r.rgb[1], r.rgb[2]));
}

nb::object py_record(const InsertedRun &r) {
    return nb::make_tuple(r.font, r.size, r.x, r.y, r.advance, r.chars, r.x0, r.y0, r.x1, r.y1);
}

// Field names used in every error raised while reading that kind of record.
constexpr const char *kFormRects = "_form_rects";
constexpr const char *kStreamRects = "_stream_rects";
constexpr const char *kBackgrounds = "_stream_backgrounds";
constexpr const char *kRuns = "_inserted_runs";

// The unused pointer parameter only selects the overload. records_arg passes a null T* to choose
// which record shape to parse.
RedactBox record_arg(nb::handle v, RedactBox *) {
    auto f = fields_of(v, 4, kFormRects, "(left, bottom, right, top)");
    return {number_arg(f[0], kFormRects), number_arg(f[1], kFormRects),
            number_arg(f[2], kFormRects), number_arg(f[3], kFormRects)};
}

StreamRedaction record_arg(nb::handle v, StreamRedaction *) {
    auto f = fields_of(v, 6, kStreamRects, "(x0, y0, x1, y1, line-art mode, image mode)");
    StreamRedaction r;
    r.x0 = number_arg(f[0], kStreamRects);
    r.y0 = number_arg(f[1], kStreamRects);
    r.x1 = number_arg(f[2], kStreamRects);
    r.y1 = number_arg(f[3], kStreamRects);
    // Modes must be integers; 1.0 raises TypeError.
    r.line_art = static_cast<int>(int_arg(f[4], kStreamRects, "modes are integers"));
    r.images = static_cast<int>(int_arg(f[5], kStreamRects, "modes are integers"));
    return r;
}

BackgroundCover record_arg(nb::handle v, BackgroundCover *) {
    auto f = fields_of(v, 5, kBackgrounds, "(x0, y0, x1, y1, (r, g, b))");
    BackgroundCover r;
    r.x0 = number_arg(f[0], kBackgrounds);
    r.y0 = number_arg(f[1], kBackgrounds);
    r.x1 = number_arg(f[2], kBackgrounds);
    r.y1 = number_arg(f[3], kBackgrounds);
    // The colour triple is checked with the same tuple-or-list and exact-length rule.
    auto rgb = fields_of(f[4], 3, kBackgrounds, "(r, g, b)");
    for (size_t i = 0; i < 3; ++i) {
        double c = number_arg(rgb[i], kBackgrounds);
        // Written as a negated range test so NaN, for which both comparisons are false, is
        // rejected too. 0.5 passes, 1.2 raises ValueError.
        if (!(c >= 0.0 && c <= 1.0))
            throw nb::value_error(
                "PDFium backend: _stream_backgrounds: colour components lie in 0..1.");
        r.rgb[i] = c;
    }
    return r;
}

InsertedRun record_arg(nb::handle v, InsertedRun *) {
    auto f = fields_of(v, 10, kRuns, "(font, size, x, y, advance, characters, x0, y0, x1, y1)");
    // Only str is accepted as the font name; bytes raise TypeError.
    if (!PyUnicode_Check(f[0].ptr())) bad_type(kRuns, "the font is a base name", f[0]);
    InsertedRun r;
    r.font = nb::cast<std::string>(f[0]);
    r.size = number_arg(f[1], kRuns);
    r.x = number_arg(f[2], kRuns);
    r.y = number_arg(f[3], kRuns);
    r.advance = number_arg(f[4], kRuns);
    r.chars = int_arg(f[5], kRuns, "the character count is an integer");
    r.x0 = number_arg(f[6], kRuns);
    r.y0 = number_arg(f[7], kRuns);
    r.x1 = number_arg(f[8], kRuns);
    r.y1 = number_arg(f[9], kRuns);
    return r;
}

template <typename T>
nb::dict py_records(const PageRecords<T> &records) {
    nb::dict out;
    for (const auto &[page, list] : records) {
        nb::list items;
        for (const T &r : list) items.append(py_record(r));
        out[nb::int_(page)] = items;
    }
    return out;
}

// Duck-typed, so any mapping-like object works, not only dict.
nb::object items_of(nb::handle value, const char *field) {
    if (!nb::hasattr(value, "items")) bad_type(field, "a map of page index to records", value);
    return value.attr("items")();
}

template <typename T>
PageRecords<T> records_arg(nb::handle value, const char *field) {
    PageRecords<T> out;
    for (nb::handle item : nb::iter(items_of(value, field))) {
        // Each items() entry is indexed as a pair; a shorter entry raises IndexError from Python.
        nb::object page = item[0], list = item[1];
        PageIndex index = int_arg(page, field, "page indices are integers");
        if (!PyList_Check(list.ptr()) && !PyTuple_Check(list.ptr()))
            bad_type(field, "a page's records are a list", list);
        std::vector<T> records;
        for (nb::handle r : list) records.push_back(record_arg(r, static_cast<T *>(nullptr)));
        // If items() yields one index twice, the later list replaces the earlier.
        out[index] = std::move(records);
    }
    return out;
}

}  // namespace

nb::set py_page_set(const PageSet &pages) {
    nb::set out;
    for (PageIndex p : pages) out.add(nb::int_(p));
    return out;
}

nb::frozenset py_frozen_pages(const PageSet &pages) { return nb::frozenset(py_page_set(pages)); }

PageSet page_set_arg(nb::handle value, const char *field) {
    // bytes iterate as integers and would otherwise pass as page indices; str is refused alongside
    // it.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
        bad_type(field, "a set of page indices", value);
    PageSet out;
    // Repeated indices collapse into one set entry.
    for (nb::handle v : nb::iter(value)) out.insert(int_arg(v, field, "page indices are integers"));
    return out;
}

nb::dict py_form_rects(const PageRecords<RedactBox> &r) { return py_records(r); }
nb::dict py_stream_rects(const PageRecords<StreamRedaction> &r) { return py_records(r); }
nb::dict py_stream_backgrounds(const PageRecords<BackgroundCover> &r) { return py_records(r); }
nb::dict py_inserted_runs(const PageRecords<InsertedRun> &r) { return py_records(r); }

PageRecords<RedactBox> form_rects_arg(nb::handle v) {
    return records_arg<RedactBox>(v, kFormRects);
}
PageRecords<StreamRedaction> stream_rects_arg(nb::handle v) {
    return records_arg<StreamRedaction>(v, kStreamRects);
}
PageRecords<BackgroundCover> stream_backgrounds_arg(nb::handle v) {
    return records_arg<BackgroundCover>(v, kBackgrounds);
}
PageRecords<InsertedRun> inserted_runs_arg(nb::handle v) {
    return records_arg<InsertedRun>(v, kRuns);
}

// Keys and values are both checked as integers. A repeated old index keeps the last new index.
PageMapping page_mapping_arg(nb::handle value) {
    PageMapping out;
    for (nb::handle item : nb::iter(items_of(value, "mapping")))
        out[int_arg(item[0], "mapping", "page indices are integers")] =
            int_arg(item[1], "mapping", "page indices are integers");
    return out;
}

// Uses explicit lengths, so strings containing NUL characters are kept whole.
nb::dict py_metadata(const std::vector<std::pair<std::string, std::string>> &entries) {
    nb::dict out;
    for (const auto &[k, v] : entries)
        out[nb::str(k.c_str(), k.size())] = nb::str(v.c_str(), v.size());
    return out;
}

// Keeps pairs in items() order, duplicates included. Non-str keys or values raise TypeError.
std::vector<std::pair<std::string, std::string>> metadata_arg(nb::handle value) {
    std::vector<std::pair<std::string, std::string>> out;
    for (nb::handle item : nb::iter(items_of(value, "_metadata"))) {
        nb::object k = item[0], v = item[1];
        if (!PyUnicode_Check(k.ptr())) bad_type("_metadata", "keys are text", k);
        if (!PyUnicode_Check(v.ptr())) bad_type("_metadata", "values are text", v);
        out.emplace_back(nb::cast<std::string>(k), nb::cast<std::string>(v));
    }
    return out;
}

nb::object py_tristate(const std::optional<bool> &v) {
    if (!v) return nb::none();
    return nb::bool_(*v);
}

std::optional<bool> tristate_arg(nb::handle value, const char *field) {
    if (value.is_none()) return std::nullopt;
    // Only real bools are taken; 0 and 1 raise TypeError.
    if (!PyBool_Check(value.ptr())) bad_type(field, "None, True or False", value);
    // Comparing identity with Py_True is enough because True and False are singletons.
    return value.ptr() == Py_True;
}

}  // namespace pagora::bridge
