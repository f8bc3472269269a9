// The PDFium owners: every corpus file opens from a path and from bytes with
// the page count PyMuPDF reports; damaged input opens or fails cleanly; the
// close order leaves no handle behind.
#include "support/pdfium_engine.h"
#include "support/pdfium/page.h"
#include "support/pdfium/text.h"
#include "support/pdfium/render.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace pagora::pdfium;

namespace {

// Reads the whole file as raw bytes; binary mode keeps line endings untouched.
std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> corpus() {
    std::vector<fs::path> files;
    for (auto &e : fs::directory_iterator(PAGORA_CORPUS_DIR))
        if (e.path().extension() == ".pdf") files.push_back(e.path());
    // Sorted because directory order is unspecified, so front() names the same file on every run.
    std::sort(files.begin(), files.end());
    return files;
}

// Page counts as PyMuPDF reports them (tests/python checks the same list
// against PyMuPDF itself, so a drift in either engine shows there).
std::map<std::string, int> expected_counts() {
    // Each entry is a file name and its page count; reading stops at the end or at the first pair
    // that fails to parse, and a missing list gives an empty map, which the ASSERT in the test
    // below then catches.
    std::map<std::string, int> counts;
    std::ifstream in(std::string(PAGORA_TEST_DATA_DIR) + "/corpus_page_counts.txt");
    std::string name;
    int n;
    while (in >> name >> n) counts[name] = n;
    return counts;
}

}  // namespace

TEST(PdfiumEngine, CorpusOpensFromPathAndBytes) {
    auto counts = expected_counts();
    auto files = corpus();
    ASSERT_FALSE(files.empty());
    for (auto &path : files) {
        SCOPED_TRACE(path.filename().string());
        // Every corpus file must have an expected count, and both the path and the copied bytes
        // must open to that same number.
        ASSERT_TRUE(counts.count(path.filename().string()));
        int want = counts[path.filename().string()];
        auto from_path = Document::open_file(path.string());
        EXPECT_EQ(from_path->page_count(), want);
        std::string bytes = read_file(path);
        auto from_bytes = Document::open_buffer(Buffer::copy_of(bytes.data(), bytes.size()));
        EXPECT_EQ(from_bytes->page_count(), want);
        // Every page loads and reports a positive size.
        for (int i = 0; i < from_bytes->page_count(); ++i) {
            auto page = from_bytes->load_page(i);
            EXPECT_GT(FPDF_GetPageWidthF(page->raw()), 0.0f);
        }
    }
}

// The directory and file names hold non-ASCII characters; overwrite_existing lets a rerun reuse a
// copy left behind, and the document is closed before the directory is removed.
TEST(PdfiumEngine, NonAsciiPath) {
    auto src = corpus().front();
    fs::path dir = fs::temp_directory_path() / "pagora-测试-目录";
    fs::create_directories(dir);
    fs::path copy = dir / "中文文件名.pdf";
    fs::copy_file(src, copy, fs::copy_options::overwrite_existing);
    auto doc = Document::open_file(copy.string());
    EXPECT_GT(doc->page_count(), 0);
    doc->close();
    fs::remove_all(dir);
}

// A missing path, empty input, plain text, a thousand zero bytes and a bare header must each throw
// EngineError.
TEST(PdfiumEngine, BadInputFailsCleanly) {
    EXPECT_THROW(Document::open_file("/nonexistent/missing.pdf"), EngineError);
    const std::string cases[] = {"", "not a pdf at all", std::string(1000, '\0'), "%PDF-1.7\n"};
    for (const auto &data : cases) {
        EXPECT_THROW(Document::open_buffer(Buffer::copy_of(data.data(), data.size())), EngineError);
    }
    // Truncated real files: the engine repairs many; either way no crash, and
    // an opened one serves its pages.
    std::string bytes = read_file(corpus().front());
    // Cuts at a quarter, a half and ten bytes short of the end; a failed open must carry the
    // "PDFium backend: " prefix, and a text page that fails on an opened file is tolerated.
    for (size_t cut : {bytes.size() / 4, bytes.size() / 2, bytes.size() - 10}) {
        try {
            auto doc = Document::open_buffer(Buffer::copy_of(bytes.data(), cut));
            for (int i = 0; i < doc->page_count(); ++i) {
                try {
                    TextPage::open(doc->load_page(i));
                } catch (const EngineError &) {}
            }
        } catch (const EngineError &e) {
            EXPECT_NE(std::string(e.what()).find("PDFium backend: "), std::string::npos);
        }
    }
}

// Builds the full chain: forms, a page with a release callback, and a text page on it; only that
// one page is loaded, so live_pages is 1.
TEST(PdfiumEngine, CloseOrderAndUseAfterClose) {
    auto doc = Document::open_file(corpus().front().string());
    doc->init_forms();
    auto page = doc->load_page(0);
    bool child_released = false;
    page->add_child([&] { child_released = true; });
    auto text = TextPage::open(page);
    ASSERT_NE(text->raw(), nullptr);
    EXPECT_GT(FPDFText_CountChars(text->raw()), 0);
    EXPECT_EQ(doc->live_pages(), 1u);
    // Closing the document runs the child callback and closes the page and text page; afterwards
    // each use throws ClosedError, and a second close does nothing.
    doc->close();
    EXPECT_TRUE(child_released);
    EXPECT_TRUE(page->closed());
    EXPECT_TRUE(text->closed());
    EXPECT_THROW(page->raw(), ClosedError);
    EXPECT_THROW(text->raw(), ClosedError);
    EXPECT_THROW(TextPage::open(page), ClosedError);
    EXPECT_THROW(doc->page_count(), ClosedError);
    EXPECT_THROW(doc->load_page(0), ClosedError);
    doc->close();  // idempotent
}

TEST(PdfiumEngine, TextPageReleasedBeforeItsPage) {
    auto doc = Document::open_file(corpus().front().string());
    auto page = doc->load_page(0);
    {
        auto text = TextPage::open(page);
        EXPECT_FALSE(text->closed());
    }  // released here, before the page
    // A text page may go first; a later one holds its page, so dropping the caller's pointer
    // leaves it usable.
    auto again = TextPage::open(page);
    page.reset();  // the text page keeps its page alive
    EXPECT_FALSE(again->closed());
    EXPECT_GT(FPDFText_CountChars(again->raw()), 0);
}

TEST(PdfiumEngine, PageLoadsOnFirstUseAndAgainAfterRelease) {
    auto doc = Document::open_file(corpus().front().string());
    // page_at hands out a page that loads only when first used; opening a text page on it is what
    // loads it.
    auto page = doc->page_at(0);
    EXPECT_FALSE(page->loaded());
    int chars = FPDFText_CountChars(TextPage::open(page)->raw());
    EXPECT_GT(chars, 0);
    EXPECT_TRUE(page->loaded());
    {
        // A child on the page (a text page here) keeps it loaded.
        auto text = TextPage::open(page);
        EXPECT_FALSE(page->release());
        EXPECT_FALSE(text->closed());
    }
    // With no child left, release succeeds and leaves the page unloaded but not closed; the next
    // text page reloads it with the same character count.
    EXPECT_TRUE(page->release());
    EXPECT_FALSE(page->loaded());
    EXPECT_FALSE(page->closed());
    EXPECT_EQ(FPDFText_CountChars(TextPage::open(page)->raw()), chars);
    // A page kept for its owner's life is never given back.
    EXPECT_TRUE(page->keep_loaded());
    EXPECT_FALSE(page->release());
    // Closing the document closes a page that was never loaded, for good.
    auto never = doc->page_at(doc->page_count() - 1);
    // A page never loaded is still closed by the document, and on a closed page release and
    // keep_loaded both return false.
    doc->close();
    EXPECT_TRUE(never->closed());
    EXPECT_THROW(never->raw(), ClosedError);
    EXPECT_FALSE(never->release());
    EXPECT_FALSE(never->keep_loaded());
}

TEST(PdfiumEngine, PageIndexOutOfRange) {
    auto doc = Document::open_file(corpus().front().string());
    // A negative index and one equal to page_count both throw out_of_range, from load_page and
    // page_at alike.
    EXPECT_THROW(doc->load_page(-1), std::out_of_range);
    EXPECT_THROW(doc->load_page(doc->page_count()), std::out_of_range);
    EXPECT_THROW(doc->page_at(doc->page_count()), std::out_of_range);
}

// An empty new document still saves with the header at offset 0; a corpus file saved and reopened
// keeps its page count.
TEST(PdfiumEngine, NewDocumentSavesAndReopens) {
    auto doc = Document::create();
    EXPECT_EQ(doc->page_count(), 0);
    std::string saved = doc->save();
    EXPECT_EQ(saved.rfind("%PDF", 0), 0u);
    auto bytes = read_file(corpus().front());
    auto src = Document::open_buffer(Buffer::copy_of(bytes.data(), bytes.size()));
    std::string resaved = src->save();
    auto again = Document::open_buffer(Buffer::copy_of(resaved.data(), resaved.size()));
    EXPECT_EQ(again->page_count(), src->page_count());
}

TEST(PdfiumEngine, BitmapRender) {
    auto doc = Document::open_file(corpus().front().string());
    auto page = doc->load_page(0);
    // A 100 by 120 bitmap with alpha takes four bytes a pixel, hence a stride of 400; it is filled
    // white before rendering, and a zero width throws EngineError.
    auto bmp = make_bitmap(100, 120, true);
    FPDFBitmap_FillRect(bmp.get(), 0, 0, 100, 120, 0xFFFFFFFF);
    FPDF_RenderPageBitmap(bmp.get(), page->raw(), 0, 0, 100, 120, 0, FPDF_ANNOT);
    EXPECT_EQ(FPDFBitmap_GetWidth(bmp.get()), 100);
    EXPECT_EQ(FPDFBitmap_GetStride(bmp.get()), 400);
    EXPECT_THROW(make_bitmap(0, 10, false), EngineError);
}
