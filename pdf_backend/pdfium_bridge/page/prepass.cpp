#include "pdfium_bridge/page/prepass.h"

#include "support/content_scan.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>
#include <vector>

namespace pagora::bridge {

namespace {

// Gives every page that needs it one balanced content stream; true when a
// page changed. Throws for a page tree qpdf cannot walk.
bool balance_pages(QPDF *pdf) {
    bool changed = false;
    for (auto &page : QPDFPageDocumentHelper(*pdf).getAllPages()) {
        QPDFObjectHandle dict = page.getObjectHandle();
        QPDFObjectHandle contents = dict.getKey("/Contents");
        if (contents.isNull()) continue;
        std::vector<QPDFObjectHandle> pieces;
        if (contents.isArray()) {
            for (int i = 0; i < contents.getArrayNItems(); ++i)
                pieces.push_back(contents.getArrayItem(i));
        } else {
            pieces.push_back(contents);
        }
        // Decode every stream piece once: the depth and the merged body
        // both read the decoded bytes.
        std::string body;
        bool ok = true;
        bool first = true;
        size_t warnings = pdf->numWarnings();
        for (auto &piece : pieces) {
            if (!piece.isStream()) continue;
            try {
                auto buf = piece.getStreamData(qpdf_dl_all);
                if (!first) body += '\n';
                body.append(reinterpret_cast<const char *>(buf->getBuffer()), buf->getSize());
                first = false;
            } catch (std::exception &) {
                ok = false;
                break;
            }
        }
        // A piece that cannot be decoded (qpdf warns and hands back what
        // it could read) leaves the page unchanged.
        if (!ok || pdf->numWarnings() != warnings) continue;
        auto depth = content::scan_q_depth(body);
        if (!depth) continue;  // content that cannot be parsed stays as it is
        // Levels closed before they were opened are reopened at the front.
        long long missing = -depth->lowest;
        if (pieces.size() < 2 && depth->net == 0 && missing == 0) continue;

        long long open_at_end = 1 + missing + depth->net;
        std::string merged;
        merged.reserve(body.size() + 2 * static_cast<size_t>(open_at_end + missing) + 8);
        for (long long i = 0; i < 1 + missing; ++i) merged += "q\n";
        merged += body;
        merged += '\n';
        for (long long i = 0; i < open_at_end; ++i) merged += "Q\n";
        dict.replaceKey("/Contents", pdf->newStream(merged));
        changed = true;
    }
    return changed;
}

std::string write_memory(QPDF &pdf) {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // Pass the other streams through as they are: decoding and
    // recompressing every stream of the file would dominate the open.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    std::unique_ptr<Buffer> written(writer.getBuffer());
    return std::string(reinterpret_cast<const char *>(written->getBuffer()), written->getSize());
}

}  // namespace

Prepass run_prepass(std::shared_ptr<std::string> data) {
    Prepass out;
    std::unique_ptr<qpdf::Document> document;
    try {
        document = std::make_unique<qpdf::Document>(std::move(data));
    } catch (std::exception &) {
        return out;
    }
    QPDF *pdf = &document->pdf();
    try {
        if (!balance_pages(pdf)) {
            out.opened = std::move(document);
            return out;
        }
        // The rewritten file is parsed again only when a reader needs it:
        // keeping this document would keep the original bytes as well.
        out.rewritten = write_memory(*pdf);
    } catch (std::exception &) {
        out.rewritten.reset();
    }
    return out;
}

std::optional<std::string> reconstruct(std::shared_ptr<std::string> data, long long *pages) {
    if (pages) *pages = -1;
    try {
        qpdf::Document document(std::move(data));
        QPDF *pdf = &document.pdf();
        // A catalog without a page tree is no empty document but a broken one.
        if (!pdf->getRoot().getKey("/Pages").isDictionary()) return std::nullopt;
        long long count = static_cast<long long>(QPDFPageDocumentHelper(*pdf).getAllPages().size());
        if (pages) *pages = count;
        if (count == 0) return std::nullopt;
        balance_pages(pdf);
        return write_memory(*pdf);
    } catch (std::exception &) {
        return std::nullopt;
    }
}

const std::optional<std::string> *PrepassCache::find(const Key &k) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == k) {
            entries_.splice(entries_.end(), entries_, it);
            return &entries_.back().second;
        }
    }
    return nullptr;
}

void PrepassCache::store(const Key &k, std::optional<std::string> answer) {
    size_t size = answer ? answer->size() : 0;
    entries_.emplace_back(k, std::move(answer));
    bytes_ += size;
    while (entries_.size() > 1 && (entries_.size() > kEntries || bytes_ > kBytes)) {
        bytes_ -= entries_.front().second ? entries_.front().second->size() : 0;
        entries_.pop_front();
    }
}

}  // namespace pagora::bridge
