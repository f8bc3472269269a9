// Every reader of a document's source shares one qpdf parse of it: the page
// boxes, the colour scan and the font catalog.
#include "pdfium_bridge/fonts/font_catalog.h"
#include "pdfium_bridge/page/colour_scan.h"
#include "pdfium_bridge/page/document_state.h"
#include "pdfium_bridge/page/prepass.h"
#include "support/qpdf_source.h"

#include "../scrub/build_pdf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace pagora::bridge {
namespace {

// One page drawing text in DeviceCMYK, whose MediaBox comes from the page
// tree.
std::string inherited_box_pdf() {
    qpdf::Document doc;
    QPDF &pdf = doc.pdf();
    qpdf::Object page =
        test::add_page(pdf, "0 0 0 1 k BT /F1 12 Tf 10 10 Td (x) Tj ET", test::font_resources(pdf));
    page.removeKey("/MediaBox");
    pdf.getRoot().getKey("/Pages").replaceKey("/MediaBox", qpdf::Object::parse("[0 0 200 100]"));
    return doc.save();
}

TEST(SourceView, EveryReaderOfADocumentSharesOneParse) {
    const std::string bytes = inherited_box_pdf();
    DocumentState state;
    int reads = 0;
    auto read = [&]() -> std::optional<SourceText> {
        ++reads;
        return SourceText{bytes, false};
    };
    EXPECT_EQ(state.inherited_media(0, read), (Box{0, 0, 200, 100}));

    std::shared_ptr<qpdf::SourceView> view = state.source_view(read);
    ASSERT_TRUE(view);
    {
        auto guard = view->lock();
        ASSERT_NE(view->document(), nullptr);
        ColourPages pages = scan_colour_pages(*view->document());
        EXPECT_EQ(pages.cmyk, (std::set<long long>{0}));
        fonts::FontCatalog catalog(view);
        EXPECT_EQ(catalog.page_fonts(0).size(), 1u);
    }
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(view->opens(), 1);

    // A new source is a new view, read afresh.
    state.source_changed();
    std::shared_ptr<qpdf::SourceView> again = state.source_view(read);
    EXPECT_NE(again, view);
    EXPECT_EQ(reads, 2);
}

TEST(SourceView, TheViewParsesTheBytesTheEngineHoldsInPlace) {
    auto bytes = std::make_shared<const std::string>(inherited_box_pdf());
    ASSERT_FALSE(run_prepass(bytes).file);  // one balanced stream: nothing to do
    EXPECT_EQ(bytes.use_count(), 1);        // and nothing of the pre-pass kept

    DocumentState state;
    state.share_source_bytes(bytes);
    auto never = []() -> std::optional<SourceText> {
        ADD_FAILURE() << "the source was copied";
        return std::nullopt;
    };
    EXPECT_EQ(state.inherited_media(0, never), (Box{0, 0, 200, 100}));
    std::shared_ptr<qpdf::SourceView> view = state.source_view(never);
    EXPECT_EQ(view->opens(), 1);
    EXPECT_GT(bytes.use_count(), 1);  // the view's parse holds these very bytes

    // A new source leaves the shared bytes behind.
    state.source_changed();
    int reads = 0;
    auto read = [&]() -> std::optional<SourceText> {
        ++reads;
        return SourceText{*bytes, false};
    };
    EXPECT_NE(state.source_view(read), view);
    EXPECT_EQ(reads, 1);
    view.reset();
    EXPECT_EQ(bytes.use_count(), 1);
}

TEST(SourceView, AFileOfManyReadBlocksIsReadWhole) {
    // Content of letters that do not compress away, so that the file is
    // several of the reader's 64 KB blocks long.
    std::string content = "BT /F1 12 Tf 10 10 Td (x) Tj ET\n%";
    uint32_t state = 12345;
    for (int i = 0; i < 400000; ++i) {
        state = state * 1103515245u + 12345u;
        content.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    qpdf::Document doc;
    test::add_page(doc.pdf(), content, test::font_resources(doc.pdf()));
    const std::string bytes = doc.save();
    ASSERT_GT(bytes.size(), 3u * 65536u);
    auto path = std::filesystem::temp_directory_path() /
                ("source_view_" + std::to_string(::getpid()) + ".pdf");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto view = qpdf::SourceView::of_file(path.string());
    {
        auto guard = view->lock();
        qpdf::Document *read = view->document();
        ASSERT_NE(read, nullptr) << view->error();
        std::vector<qpdf::Object> pages = read->pages();
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(qpdf::contents_bytes(pages[0].getKey("/Contents")), content);
    }
    std::filesystem::remove(path);
}

TEST(SourceView, AnUnreadableSourceSaysWhyOnce) {
    struct Case {
        std::shared_ptr<qpdf::SourceView> view;
        const char *says;
    };
    Case cases[] = {{qpdf::SourceView::of_file("/no/such/file.pdf"), "/no/such/file.pdf"},
                    {qpdf::SourceView::of_bytes("not a PDF"), ""}};
    for (auto &c : cases) {
        auto guard = c.view->lock();
        EXPECT_EQ(c.view->document(), nullptr);
        EXPECT_FALSE(c.view->error().empty());
        EXPECT_NE(c.view->error().find(c.says), std::string::npos) << c.view->error();
        EXPECT_EQ(c.view->document(), nullptr);  // not tried again
        EXPECT_LE(c.view->opens(), 1);
    }
}

}  // namespace
}  // namespace pagora::bridge
