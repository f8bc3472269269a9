#include "pdfium_bridge/page/prepass.h"

#include "pdfium_bridge/page/form_cycles.h"
#include "pdfium_bridge/page/own_resources.h"

#include "support/content_scan.h"
#include "support/page_tree.h"
#include "support/xref_rebuild.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pagora::bridge {

namespace {

// How many times each stream is named as a page's content (a piece named
// twice by one page counts twice).
std::map<QPDFObjGen, int> content_uses(const std::vector<QPDFObjectHandle> &pages) {
    std::map<QPDFObjGen, int> uses;
    for (auto &page : qpdf::distinct_pages(pages)) {
        QPDFObjectHandle contents = page.getKey("/Contents");
        if (contents.isStream()) ++uses[contents.getObjGen()];
        if (!contents.isArray()) continue;
        for (int i = 0; i < contents.getArrayNItems(); ++i) {
            QPDFObjectHandle piece = contents.getArrayItem(i);
            if (piece.isStream()) ++uses[piece.getObjGen()];
        }
    }
    return uses;
}

// The stream that can take a page's merged content in place: its first
// stream piece, when no other content names it and its dictionary is that
// of plain page content (not a form or image, no external data). A new
// object would make qpdf parse every object of the file to find a free
// number, which cost more than the rest of the pre-pass.
QPDFObjectHandle reusable_piece(std::vector<QPDFObjectHandle> &pieces,
                                const std::map<QPDFObjGen, int> &uses) {
    for (auto &piece : pieces) {
        if (!piece.isStream()) continue;
        auto use = uses.find(piece.getObjGen());
        if (!piece.isIndirect() || use == uses.end() || use->second != 1) break;
        QPDFObjectHandle dict = piece.getDict();
        for (const char *key : {"/Type", "/Subtype", "/BBox", "/F"})
            if (dict.hasKey(key)) return QPDFObjectHandle();
        return piece;
    }
    return QPDFObjectHandle();
}

// A page given one balanced content stream. Its merged content goes into a
// piece of its own when one can take it; otherwise it waits in `fresh` for
// an object of its own.
struct Balanced {
    QPDFObjectHandle page;
    std::shared_ptr<const std::string> fresh;
};

// New streams for the merged content that waits: qpdf's first new object
// parses every object of the file to find a free number, which an update
// never needs (it numbers its own objects). For a whole-file write.
void give_streams(QPDF &pdf, std::vector<Balanced> &changed) {
    for (Balanced &b : changed) {
        if (!b.fresh) continue;
        b.page.replaceKey("/Contents", pdf.newStream(*b.fresh));
        b.fresh = nullptr;
    }
}

// Gives every page that needs it one balanced content stream; answers the
// pages changed, in page order. `malformed_tj` (when given) receives, by page
// index, whether the page's content holds a TJ array with an item that is no
// number or string. Pages are those the engine numbers; a page it numbers
// twice is balanced once.
std::vector<Balanced> balance_pages(QPDF *pdf, std::vector<bool> *malformed_tj = nullptr) {
    std::vector<Balanced> changed;
    std::vector<QPDFObjectHandle> pages = qpdf::engine_pages(*pdf);
    std::map<QPDFObjGen, int> uses = content_uses(pages);
    std::map<QPDFObjGen, size_t> first_at;  // page -> its first index
    // What a page's pieces read as, by the pieces: pages that repeat another
    // page's content (a duplicated page, a shared blank) are decoded and
    // scanned once. Only content read cleanly is kept: a warning may come
    // from an object resolved for the first time, which a second read does
    // not meet again.
    struct Reading {
        bool odd_arrays = false;
        std::optional<content::QDepth> depth;
        std::shared_ptr<const std::string> merged;  // when the page is rewritten
    };
    std::map<std::vector<QPDFObjGen>, Reading> read;
    std::vector<QPDFObjGen> key;
    // One page's decoded content at a time, in room kept from page to page:
    // most pages are left as they are, and only the depth is read of them.
    std::string body;
    std::vector<QPDFObjectHandle> pieces;
    if (malformed_tj) malformed_tj->assign(pages.size(), false);
    size_t index = 0;
    for (auto &dict : pages) {
        size_t at = index++;
        if (!dict.isDictionary()) continue;
        if (dict.isIndirect()) {
            auto [first, fresh] = first_at.emplace(dict.getObjGen(), at);
            if (!fresh) {
                if (malformed_tj) (*malformed_tj)[at] = (*malformed_tj)[first->second];
                continue;
            }
        }
        QPDFObjectHandle contents = dict.getKey("/Contents");
        if (contents.isNull()) continue;
        pieces.clear();
        if (contents.isArray()) {
            for (int i = 0; i < contents.getArrayNItems(); ++i)
                pieces.push_back(contents.getArrayItem(i));
        } else {
            pieces.push_back(contents);
        }
        key.clear();
        for (auto &piece : pieces) {
            if (!piece.isIndirect()) {
                key.clear();
                break;
            }
            key.push_back(piece.getObjGen());
        }
        const Reading *known = nullptr;
        if (!key.empty())
            if (auto found = read.find(key); found != read.end()) known = &found->second;
        Reading reading;
        if (!known) {
            // Decode every stream piece once: the depth and the merged body
            // both read the decoded bytes.
            body.clear();
            bool ok = true;
            bool first = true;
            size_t warnings = pdf->numWarnings();
            qpdf::AppendTo sink(body);
            for (auto &piece : pieces) {
                if (!piece.isStream()) continue;
                try {
                    if (!first) body += '\n';
                    first = false;
                    bool filtered = false;
                    if (!piece.pipeStreamData(&sink, &filtered, 0, qpdf_dl_all) || !filtered) {
                        ok = false;
                        break;
                    }
                } catch (std::exception &) {
                    ok = false;
                    break;
                }
            }
            // A piece that cannot be decoded (qpdf warns and hands back what
            // it could read) leaves the page unchanged.
            if (!ok || pdf->numWarnings() != warnings) continue;
            reading.depth = content::scan_q_depth(body, &reading.odd_arrays);
            if (const auto &depth = reading.depth) {
                // Levels closed before they were opened are reopened at the front.
                long long missing = -depth->lowest;
                if (pieces.size() >= 2 || depth->net != 0 || missing != 0) {
                    long long open_at_end = 1 + missing + depth->net;
                    std::string merged;
                    merged.reserve(body.size() + 2 * static_cast<size_t>(open_at_end + missing) +
                                   8);
                    for (long long i = 0; i < 1 + missing; ++i) merged += "q\n";
                    merged += body;
                    merged += '\n';
                    for (long long i = 0; i < open_at_end; ++i) merged += "Q\n";
                    reading.merged = std::make_shared<const std::string>(std::move(merged));
                }
            }
            if (!key.empty()) known = &(read[key] = std::move(reading));
        }
        const Reading &r = known ? *known : reading;
        if (malformed_tj && r.odd_arrays) (*malformed_tj)[at] = true;
        // Content that cannot be parsed, and one balanced stream, stay as they are.
        if (!r.merged) continue;
        if (QPDFObjectHandle piece = reusable_piece(pieces, uses); piece.isInitialized()) {
            // Plain bytes, as a new stream would hold them.
            piece.replaceStreamData(*r.merged, QPDFObjectHandle::newNull(),
                                    QPDFObjectHandle::newNull());
            piece.getDict().removeKey("/DL");
            dict.replaceKey("/Contents", piece);
            changed.push_back({dict, nullptr});
        } else {
            changed.push_back({dict, r.merged});
        }
    }
    return changed;
}

// A dictionary or array written as qpdf's unparse writes it, without
// resolving the objects it names: qpdf leaves out a dictionary entry whose
// value resolves to null, and finding that out parses every object a page
// names (the fonts of a direct resource dictionary among them) only to write
// "n g R". Such an entry stays, as the source had it; it reads as null all
// the same. `contents` (when given) is written for the /Contents entry.
void unparse_unresolved(QPDFObjectHandle o, std::string &out,
                        const std::string *contents = nullptr) {
    if (o.isDictionary()) {
        out += "<< ";
        for (auto &[key, value] : o.getDictAsMap()) {
            if (!value.isIndirect() && value.isNull()) continue;
            out += QPDFObjectHandle::newName(key).unparse();
            out += ' ';
            if (contents && key == "/Contents")
                out += *contents;
            else if (value.isIndirect())
                out += value.unparse();
            else
                unparse_unresolved(value, out);
            out += ' ';
        }
        out += ">>";
    } else if (o.isArray()) {
        out += "[ ";
        for (auto &item : o.getArrayAsVector()) {
            if (item.isIndirect())
                out += item.unparse();
            else
                unparse_unresolved(item, out);
            out += ' ';
        }
        out += "]";
    } else {
        out += o.unparseResolved();
    }
}

// The offset the file's last `startxref` names, and whether a classic
// table (not a cross-reference stream) starts there; nothing when the tail
// is not sound.
std::optional<std::pair<size_t, bool>> last_xref(const std::string &file) {
    size_t at = file.rfind("startxref");
    if (at == std::string::npos || file.size() - at > 4096) return std::nullopt;
    size_t pos = at + 9;
    while (pos < file.size() && std::isspace(static_cast<unsigned char>(file[pos]))) ++pos;
    size_t offset = 0;
    size_t digits = 0;
    for (; pos < file.size() && std::isdigit(static_cast<unsigned char>(file[pos]));
         ++pos, ++digits)
        offset = offset * 10 + static_cast<size_t>(file[pos] - '0');
    if (digits == 0 || digits > 15 || offset >= at) return std::nullopt;
    return std::make_pair(offset, file.compare(offset, 4, "xref") == 0);
}

// The changed pages and their new content streams appended to the original
// bytes as an incremental update, the cross-reference section written in
// the kind the file's last one has. Writing the whole file again costs
// more than everything else the open does. Nothing when the file cannot
// take an update safely (encrypted, repaired by qpdf, no sound tail).
// `others` (form streams and pages given resources of their own) are
// written too. Merged content waiting for a stream of its own is numbered
// past every object of the cross-reference table, as qpdf numbers new objects.
std::optional<std::string> append_update(const std::string &original, QPDF &pdf,
                                         const std::vector<Balanced> &pages,
                                         const std::vector<QPDFObjectHandle> &others) {
    QPDFObjectHandle trailer = pdf.getTrailer();
    if (pdf.numWarnings() != 0 || trailer.hasKey("/Encrypt") || pdf.isEncrypted())
        return std::nullopt;
    auto tail = last_xref(original);
    if (!tail) return std::nullopt;

    // The update is written apart and joined to the original once, at its
    // exact size: grown in place, the whole file's buffer would double.
    const bool newline = !original.empty() && original.back() != '\n' && original.back() != '\r';
    const size_t base = original.size() + (newline ? 1 : 0);
    std::string out;
    std::map<int, std::pair<size_t, int>> entries;  // object -> (offset, generation)
    int highest = 0;
    auto begin = [&](QPDFObjGen og) {
        entries[og.getObj()] = {base + out.size(), og.getGen()};
        out += std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " obj\n";
    };
    auto add_stream = [&](std::string_view dict, const char *data, size_t size) {
        out += dict;
        out += "\nstream\n";
        out.append(data, size);
        out += "\nendstream\nendobj\n";
    };
    auto add = [&](QPDFObjectHandle object, const std::string *contents = nullptr) {
        begin(object.getObjGen());
        if (object.isStream()) {
            auto data = object.getRawStreamData();
            QPDFObjectHandle dict = object.getDict().shallowCopy();
            dict.replaceKey("/Length",
                            QPDFObjectHandle::newInteger(static_cast<long long>(data->getSize())));
            std::string text;
            unparse_unresolved(dict, text);
            add_stream(text, reinterpret_cast<const char *>(data->getBuffer()), data->getSize());
        } else {
            unparse_unresolved(object, out, contents);
            out += "\nendobj\n";
        }
    };
    int number = 0;  // the next new object's number, once known
    for (const Balanced &b : pages) {
        QPDFObjectHandle page = b.page;
        if (!page.isIndirect()) return std::nullopt;
        if (!b.fresh) {
            add(page.getKey("/Contents"));
            add(page);
            continue;
        }
        if (number == 0) {
            int last = 0;
            for (auto &[og, entry] : pdf.getXRefTable()) last = std::max(last, og.getObj());
            if (last >= std::numeric_limits<int>::max() - static_cast<int>(pages.size()))
                return std::nullopt;
            number = last + 1;
        }
        const int fresh = number++;
        begin(QPDFObjGen(fresh, 0));
        add_stream("<< /Length " + std::to_string(b.fresh->size()) + " >>", b.fresh->data(),
                   b.fresh->size());
        const std::string reference = std::to_string(fresh) + " 0 R";
        add(page, &reference);
    }
    for (QPDFObjectHandle other : others) add(other);
    // qpdf numbers new objects past every object the file has.
    for (auto &entry : entries) highest = std::max(highest, entry.first);
    int size = std::max(highest + 1, trailer.getKey("/Size").isInteger()
                                         ? trailer.getKey("/Size").getIntValueAsInt()
                                         : 0);

    QPDFObjectHandle next = QPDFObjectHandle::newDictionary();
    for (const char *key : {"/Root", "/Info", "/ID"})
        if (trailer.hasKey(key)) next.replaceKey(key, trailer.getKey(key));
    next.replaceKey("/Prev", QPDFObjectHandle::newInteger(static_cast<long long>(tail->first)));
    size_t section = base + out.size();
    if (tail->second) {
        next.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
        out += "xref\n";
        char line[32];
        for (auto &[object, where] : entries) {
            std::snprintf(line, sizeof line, "%d 1\n%010zu %05d n\r\n", object, where.first,
                          where.second);
            out += line;
        }
        out += "trailer\n" + next.unparse() + "\n";
    } else {
        // The section is itself an object of the file.
        int self = size++;
        entries[self] = {section, 0};
        std::string rows;
        QPDFObjectHandle index = QPDFObjectHandle::newArray();
        for (auto &[object, where] : entries) {
            index.appendItem(QPDFObjectHandle::newInteger(object));
            index.appendItem(QPDFObjectHandle::newInteger(1));
            rows += '\x01';
            for (int shift = 56; shift >= 0; shift -= 8)
                rows += static_cast<char>((static_cast<unsigned long long>(where.first) >> shift) &
                                          0xff);
            rows += static_cast<char>((where.second >> 8) & 0xff);
            rows += static_cast<char>(where.second & 0xff);
        }
        next.replaceKey("/Type", QPDFObjectHandle::newName("/XRef"));
        next.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
        next.replaceKey("/Index", index);
        next.replaceKey("/W", QPDFObjectHandle::parse("[1 8 2]"));
        next.replaceKey("/Length",
                        QPDFObjectHandle::newInteger(static_cast<long long>(rows.size())));
        out += std::to_string(self) + " 0 obj\n" + next.unparse() + "\nstream\n" + rows +
               "\nendstream\nendobj\n";
    }
    out += "startxref\n" + std::to_string(section) + "\n%%EOF\n";
    std::string whole;
    whole.reserve(base + out.size());
    whole += original;
    if (newline) whole += '\n';
    whole += out;
    return whole;
}

std::string write_memory(QPDF &pdf) {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // Pass the other streams through as they are: decoding and
    // recompressing every stream of the file would dominate the open, and
    // so would compressing the ones stored plain (the merged content among
    // them), which the engine only inflates again.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.write();
    std::unique_ptr<Buffer> written(writer.getBuffer());
    return std::string(reinterpret_cast<const char *>(written->getBuffer()), written->getSize());
}

// `peek`: the cycle walk may tell images from forms by the file's bytes.
// That leaves objects unread which qpdf would have read, and is sound only
// while qpdf warns of nothing: a warning can come with a rebuilt
// cross-reference table that would read them elsewhere. Nothing when the
// walk met a warning with `peek` on; the caller then runs again without.
std::optional<Prepass> prepass(const std::shared_ptr<const std::string> &data, bool peek) {
    Prepass out;
    try {
        // The parse goes when this returns: the document's readers open the
        // source again over the bytes the document keeps, and resolve only
        // the objects they read.
        qpdf::Document document(data);
        QPDF *pdf = &document.pdf();
        std::vector<bool> malformed;
        auto changed = balance_pages(pdf, &malformed);
        if (std::find(malformed.begin(), malformed.end(), true) != malformed.end())
            out.malformed_tj = std::make_shared<const std::vector<bool>>(std::move(malformed));
        peek = peek && pdf->numWarnings() == 0;
        auto others = cut_form_cycles(*pdf, peek ? std::string_view(*data) : std::string_view());
        // A page balanced above is written whole anyway.
        for (QPDFObjectHandle page : own_resources(*pdf))
            if (std::none_of(changed.begin(), changed.end(),
                             [&](const Balanced &b) { return b.page.isSameObjectAs(page); }))
                others.push_back(page);
        if (peek && pdf->numWarnings() != 0) return std::nullopt;
        if (changed.empty() && others.empty()) return out;
        std::optional<std::string> update = append_update(*data, *pdf, changed, others);
        if (!update) give_streams(*pdf, changed);
        out.file =
            std::make_shared<const std::string>(update ? std::move(*update) : write_memory(*pdf));
        return out;
    } catch (std::exception &) {
        // Thrown past a warning, perhaps; the plain run decides.
        if (peek) return std::nullopt;
        return Prepass{};
    }
}

}  // namespace

Prepass run_prepass(std::shared_ptr<const std::string> data) {
    if (auto out = prepass(data, true)) return std::move(*out);
    return *prepass(data, false);
}

namespace {

// The file as qpdf's recovery reads it, written afresh; nothing when qpdf
// cannot open it or finds no page (`pages` tells which, as reconstruct's).
std::shared_ptr<const std::string> rewrite_recovered(std::shared_ptr<const std::string> data,
                                                     long long &pages) {
    pages = -1;
    try {
        qpdf::Document document(std::move(data));
        QPDF *pdf = &document.pdf();
        // A catalog without a page tree is no empty document but a broken one.
        if (!pdf->getRoot().getKey("/Pages").isDictionary()) return nullptr;
        pages = static_cast<long long>(qpdf::engine_pages(*pdf).size());
        if (pages == 0) return nullptr;
        auto changed = balance_pages(pdf);
        give_streams(*pdf, changed);
        cut_form_cycles(*pdf);
        own_resources(*pdf);
        return std::make_shared<const std::string>(write_memory(*pdf));
    } catch (std::exception &) {
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<const std::string> reconstruct(std::shared_ptr<const std::string> data,
                                               long long *pages) {
    long long count = -1;
    auto out = rewrite_recovered(data, count);
    if (!out && count < 0) {
        // qpdf's recovery needs a trailer: rebuild the table from the
        // objects, and take what that gives only when it holds pages.
        if (auto rebuilt = qpdf::rebuild_xref(*data)) {
            long long found = -1;
            out =
                rewrite_recovered(std::make_shared<const std::string>(std::move(*rebuilt)), found);
            if (out) count = found;
        }
    }
    if (pages) *pages = count;
    return out;
}

const PrepassCache::Answer *PrepassCache::find(const Key &k) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == k) {
            entries_.splice(entries_.end(), entries_, it);
            return &entries_.back().second;
        }
    }
    return nullptr;
}

void PrepassCache::store(const Key &k, Answer answer) {
    size_t size = answer.file ? answer.file->size() : 0;
    entries_.emplace_back(k, std::move(answer));
    bytes_ += size;
    while (entries_.size() > 1 && (entries_.size() > kEntries || bytes_ > kBytes)) {
        const Answer &first = entries_.front().second;
        bytes_ -= first.file ? first.file->size() : 0;
        entries_.pop_front();
    }
}

}  // namespace pagora::bridge
