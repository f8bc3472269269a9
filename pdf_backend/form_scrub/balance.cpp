/*
 * Measures how a page's q and Q operators move the graphics-state stack, and uses that to rewrite
 * a copy of a PDF. balance_page_streams wraps each chosen page's joined content in extra q and Q
 * so that it starts and ends at the same depth; terminate_page_streams appends a line feed to
 * every content piece that does not already end in white space. Both edit through edited_copy,
 * whose callback returns whether anything changed.
 */
#include "form_scrub/balance.h"

#include "support/content_scan.h"

#include <algorithm>

namespace pagora::form_scrub {

GraphicsDepth graphics_depth(const Instructions &instructions) {
    content::QDepth depth;
    for (auto &instruction : instructions)
        if (!instruction.inline_image) depth.step(instruction.op);
    return {depth.net, depth.lowest};
}

GraphicsDepth graphics_depth(Object page) {
    Object contents = qpdf::get(page, "/Contents");
    if (contents.isNull()) return {};
    QPDF *owner = page.getOwningQPDF();
    // Both failures come out as ContentError, which balance_page_streams catches to skip the page.
    if (!owner) throw qpdf::ContentError("page belongs to no document");
    auto instructions = qpdf::parse_contents(*owner, contents);
    if (!instructions) throw qpdf::ContentError("page content cannot be parsed");
    return graphics_depth(*instructions);
}

std::string content_bytes(Object contents) { return qpdf::contents_bytes(contents); }

namespace {

// Sorting and removing duplicates handles each page once and in page order.
std::vector<long long> sorted_unique(std::vector<long long> pages) {
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

}  // namespace

std::optional<std::string> balance_page_streams(const std::string &data,
                                                const std::optional<std::vector<long long>> &pages,
                                                const LineSink &sink) {
    return edited_copy(data, [&](qpdf::Document &document) {
        qpdf::Document *doc = &document;
        auto all = doc->pages();
        std::vector<long long> indices;
        if (pages)
            indices = sorted_unique(*pages);
        else
            for (long long i = 0; i < (long long)all.size(); ++i) indices.push_back(i);
        bool changed = false;
        for (long long index : indices) {
            // Indices outside the document are skipped without a message.
            if (index < 0 || index >= (long long)all.size()) continue;
            Object page = all[size_t(index)];
            Object contents = qpdf::get(page, "/Contents");
            if (contents.isNull()) continue;
            GraphicsDepth depth;
            try {
                depth = graphics_depth(page);
            } catch (const std::exception &e) {
                emit(sink, "[pdfium] 内容流无法解析，跳过自洽修复（页 " +
                               std::to_string(index + 1) + "）：" + error_repr(e));
                continue;
            }
            // Example: content "Q q q" runs to depths -1, 0, 1, so lowest is -1 and net is 1;
            // reopen() is 1 and close() is 2, and the page becomes "q" + body + "Q Q", which never
            // goes below zero and ends at zero.
            if (depth.reopen() == 0 && depth.close() == 0) continue;
            std::string body = content_bytes(contents);
            std::string bytes;
            // Each added q is followed by a line feed and each added Q is preceded by one, so
            // neither merges with a body token.
            for (long long i = 0; i < depth.reopen(); ++i) bytes += "q\n";
            bytes += body;
            for (long long i = 0; i < depth.close(); ++i) bytes += "\nQ";
            // The whole /Contents value, stream or array, is replaced by one new stream holding
            // the joined body.
            page.replaceKey("/Contents", doc->pdf().newStream(bytes));
            changed = true;
        }
        return changed;
    });
}

std::optional<std::string> terminate_page_streams(const std::string &data,
                                                  const std::vector<long long> &pages) {
    return edited_copy(data, [&](qpdf::Document &document) {
        qpdf::Document *doc = &document;
        auto all = doc->pages();
        bool changed = false;
        for (long long index : sorted_unique(pages)) {
            if (index < 0 || index >= (long long)all.size()) continue;
            Object contents = qpdf::get(all[size_t(index)], "/Contents");
            if (contents.isNull()) continue;
            std::vector<Object> pieces =
                contents.isArray() ? contents.getArrayAsVector() : std::vector<Object>{contents};
            for (auto &piece : pieces) {
                // Only stream pieces are edited; other array entries stay as they are.
                if (!piece.isStream()) continue;
                std::string bytes = qpdf::stream_data_or_throw(piece);
                if (bytes.empty()) continue;
                char last = bytes.back();
                // A piece that already ends in white space or NUL is left alone.
                if (last == ' ' || last == '\t' || last == '\r' || last == '\n' || last == '\f' ||
                    last == '\0')
                    continue;
                bytes.push_back('\n');
                // The stored bytes are the decoded ones, so the filter and decode parameters are
                // cleared to null.
                piece.replaceStreamData(bytes, Object::newNull(), Object::newNull());
                changed = true;
            }
        }
        return changed;
    });
}

}  // namespace pagora::form_scrub
