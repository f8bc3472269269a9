/*
 * Rewrites an in-memory PDF so that each page whose content is split over several streams, or
 * whose q/Q do not balance, draws from one stream wrapped in enough q and Q. qpdf opens the bytes
 * with recovery on. A parser callback counts each page's depth over all its pieces in order. Pages
 * that parse without warnings and need the rewrite are merged. The file is written back to memory
 * only when some page changed; any failure to open or write gives nullopt, and the caller keeps
 * the source bytes.
 */
#include "pdfium_bridge/prepass.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>
#include <vector>

namespace pagora::bridge {

namespace {

// Example: content "Q q" ends with net 0 but lowest -1, so one level was closed before any was
// opened.
struct Depth {
    long net = 0;     // q minus Q over the whole content
    long lowest = 0;  // lowest running depth (negative: closes before opening)
};

// Counts q/Q over every /Contents piece in order. Throws when the content
// cannot be parsed; a parse that only succeeds with warnings counts as failed.
class DepthCounter : public QPDFObjectHandle::ParserCallbacks {
public:
    Depth depth;
    // Operands are ignored, and lowest moves only on Q, since q can only raise the depth.
    void handleObject(QPDFObjectHandle obj, size_t, size_t) override {
        if (!obj.isOperator()) return;
        const std::string &op = obj.getOperatorValue();
        if (op == "q") {
            ++depth.net;
        } else if (op == "Q") {
            --depth.net;
            if (depth.net < depth.lowest) depth.lowest = depth.net;
        }
    }
    void handleEOF() override {}
};

Depth graphics_depth(QPDF &pdf, QPDFPageObjectHelper &page) {
    // Warnings are suppressed from output but still counted, so a parse that qpdf had to repair
    // shows up as a changed count and the page is skipped.
    size_t warnings_before = pdf.numWarnings();
    DepthCounter counter;
    page.parseContents(&counter);
    if (pdf.numWarnings() != warnings_before) throw std::runtime_error("content cannot be parsed");
    return counter.depth;
}

}  // namespace

std::optional<std::string> prepare_page_states(const std::string &data) {
    std::unique_ptr<QPDF> pdf;
    try {
        pdf = std::make_unique<QPDF>();
        pdf->setSuppressWarnings(true);
        pdf->setAttemptRecovery(true);
        pdf->processMemoryFile("source", data.data(), data.size());
    } catch (std::exception &) {
        return std::nullopt;
    }
    try {
        bool changed = false;
        for (auto &page : QPDFPageDocumentHelper(*pdf).getAllPages()) {
            QPDFObjectHandle dict = page.getObjectHandle();
            QPDFObjectHandle contents = dict.getKey("/Contents");
            // A page without /Contents draws nothing and needs no wrapping.
            if (contents.isNull()) continue;
            std::vector<QPDFObjectHandle> pieces;
            if (contents.isArray()) {
                for (int i = 0; i < contents.getArrayNItems(); ++i)
                    pieces.push_back(contents.getArrayItem(i));
            } else {
                pieces.push_back(contents);
            }
            Depth depth;
            try {
                depth = graphics_depth(*pdf, page);
            } catch (std::exception &) {
                continue;  // content that cannot be parsed stays as it is
            }
            // Levels closed before they were opened are reopened at the front.
            long missing = depth.lowest < 0 ? -depth.lowest : 0;
            // A single balanced piece that never dips below zero is left alone; two or more pieces
            // are merged even when balanced.
            if (pieces.size() < 2 && depth.net == 0 && missing == 0) continue;

            std::string body;
            bool ok = true;
            bool first = true;
            for (auto &piece : pieces) {
                if (!piece.isStream()) continue;
                try {
                    auto buf = piece.getStreamData(qpdf_dl_all);
                    // The newline keeps the last token of one piece from running into the first
                    // token of the next.
                    if (!first) body += '\n';
                    body.append(reinterpret_cast<const char *>(buf->getBuffer()), buf->getSize());
                    first = false;
                } catch (std::exception &) {
                    ok = false;
                    break;
                }
            }
            // If any piece cannot be decoded, the whole page stays as it is rather than losing
            // that piece.
            if (!ok) continue;
            // Example: "Q cm q" gives missing 1 and net 0, so two q go in front and two Q at the
            // end. The depth then runs 2, 1, 2, 0.
            long open_at_end = 1 + missing + depth.net;
            std::string merged;
            // Each "q\n" or "Q\n" adds two bytes; the 8 leaves room for the separating newline.
            merged.reserve(body.size() + 2 * static_cast<size_t>(open_at_end + missing) + 8);
            for (long i = 0; i < 1 + missing; ++i) merged += "q\n";
            merged += body;
            merged += '\n';
            for (long i = 0; i < open_at_end; ++i) merged += "Q\n";
            // The new stream replaces the /Contents array or stream as a whole, so the page no
            // longer refers to the old pieces.
            dict.replaceKey("/Contents", pdf->newStream(merged));
            changed = true;
        }
        // Returning nothing when no page changed lets the caller open the original bytes without a
        // needless rewrite.
        if (!changed) return std::nullopt;
        QPDFWriter writer(*pdf);
        writer.setOutputMemory();
        writer.write();
        // qpdf hands the caller ownership of the buffer, so the unique_ptr frees it.
        std::unique_ptr<Buffer> out(writer.getBuffer());
        return std::string(reinterpret_cast<const char *>(out->getBuffer()), out->getSize());
    } catch (std::exception &) {
        return std::nullopt;
    }
}

}  // namespace pagora::bridge
