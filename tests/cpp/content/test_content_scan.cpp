// The fast q/Q scanner: operators hidden in strings, names, comments,
// dictionaries and inline-image data are not counted, malformed content is
// refused, and on every corpus page it agrees with qpdf's own parse.
#include "support/content_scan.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <filesystem>

using pagora::content::scan_q_depth;

TEST(ContentScan, Cases) {
    struct Case {
        std::string content;
        bool ok;
        long long net, lowest;
    };
    const std::string inline_image = std::string("BI /W 2 /H 1 /BPC 8 /CS /G ID ") + "Q\x00q" +
                                     " EI Q";
    const Case cases[] = {
        {"q 1 0 0 1 0 0 cm Q", true, 0, 0},
        {"q q Q", true, 1, 0},
        {"Q q", true, 0, -1},
        {"BT (q) Tj (Q\\) Q) Tj ET", true, 0, 0},
        {"BT ((nested) q) Tj ET q", true, 1, 0},
        {"/q gs q % Q in a comment\n", true, 1, 0},
        {"<71> Tj << /Q 1 /q [q] >> BDC q EMC", true, 1, 0},
        {"[(a) -10 (q)] TJ", true, 0, 0},
        {inline_image, true, -1, -1},
        {"qQ q", true, 1, 0},  // "qQ" is one unknown operator
        {"", true, 0, 0},
        {"(unterminated", false, 0, 0},
        {"<4142", false, 0, 0},
        {"a ) b", false, 0, 0},
        {"BI /W 1 ID xx", false, 0, 0},
        {"<< /A 1", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        auto d = scan_q_depth(c.content);
        ASSERT_EQ(d.has_value(), c.ok);
        if (!d) continue;
        EXPECT_EQ(d->net, c.net);
        EXPECT_EQ(d->lowest, c.lowest);
    }
}

namespace {

class QCounter : public QPDFObjectHandle::ParserCallbacks {
public:
    long long net = 0, lowest = 0;
    void handleObject(QPDFObjectHandle obj, size_t, size_t) override {
        if (!obj.isOperator()) return;
        auto op = obj.getOperatorValue();
        if (op == "q") ++net;
        if (op == "Q") lowest = std::min(lowest, --net);
    }
    void handleEOF() override {}
};

}  // namespace

TEST(ContentScan, AgreesWithQpdfOnCorpus) {
    int pages = 0;
    for (auto &entry : std::filesystem::directory_iterator(PAGORA_CORPUS_DIR)) {
        if (entry.path().extension() != ".pdf") continue;
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(entry.path().c_str());
        for (auto &page : QPDFPageDocumentHelper(pdf).getAllPages()) {
            SCOPED_TRACE(entry.path().filename().string() + " page " + std::to_string(pages));
            std::string content;
            for (auto &piece : page.getPageContents()) {
                auto buf = piece.getStreamData(qpdf_dl_all);
                if (!content.empty()) content += '\n';
                content.append(reinterpret_cast<const char *>(buf->getBuffer()), buf->getSize());
            }
            QCounter counter;
            page.parseContents(&counter);
            auto d = scan_q_depth(content);
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->net, counter.net);
            EXPECT_EQ(d->lowest, counter.lowest);
            ++pages;
        }
    }
    EXPECT_GT(pages, 100);
}
