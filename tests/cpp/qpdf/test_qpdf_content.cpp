// The qpdf layer: every corpus page parses, is written back in our form and
// parses again to the same instructions, with inline-image data unchanged
// byte for byte, and the rewritten pages render pixel-identical; pages are
// walked to as the engine numbers them.
#include "support/qpdf_content.h"
#include "support/page_tree.h"

#include "plain_file.h"
#include "render.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace pagora::qpdf;
using pagora::test::corpus;
using pagora::test::read_file;
using pagora::test::render_pages;

namespace {

// An instruction as comparable text: operator, operands as qpdf writes them,
// inline-image data as is.
std::string describe(const Instruction &in) {
    std::string s = in.op;
    for (auto o : in.operands) s += "|" + o.unparse();
    if (in.inline_image) s += "|ID|" + in.image;
    return s;
}

std::vector<std::string> describe(const Instructions &list) {
    std::vector<std::string> out;
    for (auto &in : list) out.push_back(describe(in));
    return out;
}

std::optional<Instructions> parse_text(Document &doc, const std::string &text) {
    return parse_bytes(doc.pdf(), text);
}

}  // namespace

TEST(QpdfContent, CorpusRoundTripRendersIdentically) {
    auto files = corpus();
    ASSERT_FALSE(files.empty());
    size_t pages_checked = 0, images_checked = 0;
    for (auto &path : files) {
        SCOPED_TRACE(path.filename().string());
        std::string original = read_file(path);
        Document doc(original);
        auto pages = doc.pages();
        for (size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            Object contents = get(pages[i], "/Contents");
            if (contents.isNull()) continue;
            auto first = parse_contents(doc.pdf(), contents);
            ASSERT_TRUE(first.has_value());
            std::string written = unparse(*first);
            auto again = parse_text(doc, written);
            ASSERT_TRUE(again.has_value());
            ASSERT_EQ(describe(*first), describe(*again));
            for (size_t k = 0; k < first->size(); ++k)
                if ((*first)[k].inline_image) {
                    EXPECT_EQ((*first)[k].image, (*again)[k].image);
                    ++images_checked;
                }
            pages[i].replaceKey("/Contents", doc.pdf().newStream(written));
            ++pages_checked;
        }
        std::string rewritten = doc.save();
        auto before = render_pages(original, 0.75);
        auto after = render_pages(rewritten, 0.75);
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_TRUE(before[i] == after[i]) << "page " << i + 1 << " renders differently";
    }
    EXPECT_GT(pages_checked, 100u);
    EXPECT_GT(images_checked, 0u);
}

TEST(QpdfContent, InlineImageDataIsKeptByteForByte) {
    Document doc;
    // Binary data holding bytes that look like operators, a line end right
    // after ID, and white space in front of EI.
    std::string data = std::string("\x00\xffQ q EIx\r\n", 11);
    std::string text = "q BI /W 4 /H 1 /BPC 8 /CS /G /F /AHx ID\n" + data + " EI Q";
    auto parsed = parse_text(doc, text);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 3u);
    const Instruction &image = (*parsed)[1];
    ASSERT_TRUE(image.inline_image);
    EXPECT_EQ(image.op, "BI");
    EXPECT_EQ(image.operands.size(), 10u);
    EXPECT_EQ(image.image, data + " ");
    std::string written = unparse(*parsed);
    auto again = parse_text(doc, written);
    ASSERT_TRUE(again);
    EXPECT_EQ(describe(*parsed), describe(*again));
    EXPECT_EQ(written, "q\nBI /W 4 /H 1 /BPC 8 /CS /G /F /AHx ID " + data + " EI\nQ");
}

TEST(QpdfContent, WrittenForm) {
    Document doc;
    auto parsed = parse_text(doc,
                             "  1 0 0 1 2.50 -0 cm\n[(a)-20 <01ff>]TJ /Name#20x Do\r\n"
                             "<< /MCID 3 >> BDC 1e5 EMC 3 4");
    ASSERT_TRUE(parsed);
    // Reals keep their text, -0 is the integer zero, a binary string is
    // written in hex; trailing operands without an operator are dropped.
    EXPECT_EQ(unparse(*parsed),
              "1 0 0 1 2.50 0 cm\n[ (a) -20 <01ff> ] TJ\n/Name#20x Do\n"
              "<< /MCID 3 >> BDC\n1e5\nEMC");
    EXPECT_EQ(unparse({}), "");
}

TEST(QpdfContent, UnparsableContent) {
    Document doc;
    const char *bad[] = {
        "q ( unterminated",     // EOF inside a string
        "q ] Q",                // qpdf turns the stray token into null and warns
        "BT /F 1 Tf { } ET",    // braces likewise
        "BI /W 1 ID abc",       // inline image without EI
        "BI /W 1 /H 1 q",       // no ID
        "1 2 BI /W 1 ID x EI",  // operands in front of BI
        "q 123456789012345678901234567890 0 Td Q",  // integer beyond 64 bits
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_text(doc, text).has_value());
    }
    // An undecodable filter.
    Object stream = doc.pdf().newStream(std::string("q Q"));
    stream.getDict().replaceKey("/Filter", Object::newName("/FlateDecode"));
    EXPECT_FALSE(stream_data(stream).has_value());
    EXPECT_FALSE(parse_stream(stream).has_value());
    EXPECT_THROW(contents_bytes(stream), ContentError);
    // Not content at all.
    EXPECT_FALSE(parse_contents(doc.pdf(), Object::newInteger(3)).has_value());
    EXPECT_FALSE(parse_contents(doc.pdf(), Object::newName("/X")).has_value());
}

TEST(QpdfContent, ContentArrays) {
    Document doc;
    QPDF &pdf = doc.pdf();
    // A piece that ends without white space must not fuse with the next.
    auto array = Object::newArray({pdf.newStream(std::string("BT ET")), Object::newNull(),
                                   Object::newDictionary(), pdf.newStream(std::string("q Q"))});
    auto parsed = parse_contents(pdf, array);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(unparse(*parsed), "BT\nET\nq\nQ");
    EXPECT_EQ(contents_bytes(array), "BT ET\nq Q");
    auto empty = parse_contents(pdf, Object::newArray());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // One undecodable piece spoils the whole array.
    Object broken = pdf.newStream(std::string("q"));
    broken.getDict().replaceKey("/Filter", Object::newName("/FlateDecode"));
    EXPECT_FALSE(parse_contents(pdf, Object::newArray({pdf.newStream(std::string("q")), broken})));
}

TEST(QpdfContent, NumbersFromText) {
    struct Case {
        const char *text;
        const char *written;
        bool integer;
    } cases[] = {
        {"0", "0", true},
        {"-12", "-12", true},
        {"1.234568", "1.234568", false},
        {"-0.5", "-0.5", false},
        {"9223372036854775807", "9223372036854775807", true},
        // Too large for 64 bits: a real, written so that it parses as one.
        {"100000000000000000000", "100000000000000000000.", false},
    };
    Document doc;
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        Object n = number_from_text(c.text);
        EXPECT_EQ(n.isInteger(), c.integer);
        EXPECT_EQ(n.unparse(), c.written);
        auto back = parse_text(doc, n.unparse() + " w");
        ASSERT_TRUE(back);
        EXPECT_EQ((*back)[0].operands[0].unparse(), c.written);
    }
}

TEST(QpdfContent, OpenAndSave) {
    EXPECT_THROW(Document(std::string("not a pdf")), OpenError);
    EXPECT_THROW(Document(std::string()), OpenError);
    auto files = corpus();
    Document doc(read_file(files.front()));
    size_t count = doc.pages().size();
    Document again(doc.save());
    EXPECT_EQ(again.pages().size(), count);
}

TEST(QpdfContent, TypeCheckedAccess) {
    Document doc;
    Object dict = Object::parse("<< /A 1 /B /N /C [1 2.5] /D (s) >>");
    Object stream = doc.pdf().newStream(std::string("x"));
    stream.getDict().replaceKey("/Subtype", Object::newName("/Form"));
    EXPECT_EQ(name_of(get(stream, "/Subtype")), "/Form");
    EXPECT_TRUE(get(dict, "/Missing").isNull());
    EXPECT_TRUE(get(Object::newInteger(1), "/A").isNull());
    EXPECT_EQ(number_of(get(dict, "/A")), 1.0);
    EXPECT_FALSE(number_of(get(dict, "/D")).has_value());
    EXPECT_EQ(items(get(dict, "/C")).size(), 2u);
    EXPECT_TRUE(items(get(dict, "/A")).empty());
    EXPECT_EQ(name_of(get(dict, "/A")), "");
    EXPECT_EQ(identity(dict), std::make_pair(0, 0));
    EXPECT_NE(identity(stream).first, 0);
}

namespace {

// A file of numbered objects (1 the catalog naming root node 2), each page
// "P<w>" written as a page of that MediaBox width, so that a page tells
// which object it is whoever reads it.
std::string tree_file(const std::vector<std::string> &bodies) {
    std::vector<std::string> all;
    for (std::string body : bodies) {
        if (body.size() > 1 && body[0] == 'P')
            body = "<< /Type /Page /MediaBox [0 0 " + body.substr(1) + " 300] >>";
        all.push_back(body + "\nendobj\n");
    }
    return pagora::test::numbered_file(all);
}

}  // namespace

TEST(PageTree, EnginePagesAreThePagesTheEngineNumbers) {
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
    const std::string empty = "<< /Type /Pages /Kids [] /Count 0 >>";
    struct Case {
        const char *label;
        std::vector<std::string> objects;  // from object 2, the root
    };
    // Objects 3.. are pages P<width> unless written out.
    const std::vector<Case> cases = {
        {"plain", {"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>", "P101", "P102"}},
        {"empty node listed five times",
         {"<< /Type /Pages /Kids [3 0 R 4 0 R 4 0 R 4 0 R 4 0 R 4 0 R] /Count 1 >>", "P101",
          empty}},
        {"node listed twice",
         {"<< /Type /Pages /Kids [4 0 R 3 0 R 4 0 R] /Count 3 >>", "P101",
          "<< /Type /Pages /Kids [5 0 R] /Count 1 >>", "P103"}},
        {"page listed twice", {"<< /Type /Pages /Kids [3 0 R 4 0 R 3 0 R] /Count 3 >>", "P101",
                               "P102"}},
        {"count too large", {"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 5 >>", "P101", "P102"}},
        {"count too small", {"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 1 >>", "P101", "P102"}},
        {"count missing", {"<< /Type /Pages /Kids [3 0 R 4 0 R] >>", "P101", "P102"}},
        {"count zero under a node's wrong count",
         {"<< /Type /Pages /Kids [5 0 R 3 0 R] /Count 0 >>", "P101", "P102",
          "<< /Type /Pages /Kids [4 0 R 4 0 R] /Count 1 >>"}},
        {"count past the engine's limit",
         {"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 99999999 >>", "P101", "P102"}},
        {"type missing on a node and a page",
         {"<< /Type /Pages /Kids [4 0 R 3 0 R] /Count 2 >>",
          "<< /MediaBox [0 0 101 300] >>", "<< /Kids [5 0 R] >>", "P103"}},
        {"kids cycle", {"<< /Type /Pages /Kids [3 0 R 4 0 R] >>", "P101",
                        "<< /Type /Pages /Kids [5 0 R 2 0 R] >>", "P103"}},
        {"kids cycle counted too high", {"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 5 >>",
                                         "P101", "<< /Type /Pages /Kids [5 0 R 2 0 R] >>",
                                         "P103"}},
        {"node listing itself", {"<< /Type /Pages /Kids [3 0 R 2 0 R 4 0 R] >>", "P101",
                                 "P102"}},
        {"kid that is no dictionary",
         {"<< /Type /Pages /Kids [3 0 R 7 4 0 R] /Count 3 >>", "P101", "P102"}},
        {"null kid", {"<< /Type /Pages /Kids [3 0 R null 4 0 R] >>", "P101", "P102"}},
        {"direct page in the kids",
         {"<< /Type /Pages /Kids [<< /Type /Page /MediaBox [0 0 109 300] >> 3 0 R] >>",
          "P101"}},
        {"root without kids", {"<< /Type /Page /MediaBox [0 0 111 300] >>"}},
        {"root whose kids are no array", {"<< /Type /Pages /Kids 3 0 R /Count 1 >>", "P101"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> objects{catalog};
        objects.insert(objects.end(), c.objects.begin(), c.objects.end());
        std::string bytes = tree_file(objects);
        Document ours(bytes);
        std::vector<Object> pages = engine_pages(ours.pdf());
        namespace engine_api = pagora::pdfium;
        auto engine = engine_api::Document::open_buffer(
            engine_api::Buffer::copy_of(bytes.data(), bytes.size()));
        ASSERT_EQ(pages.size(), size_t(engine->page_count()));
        for (int i = 0; i < engine->page_count(); ++i) {
            SCOPED_TRACE(i);
            std::shared_ptr<engine_api::Page> page;
            try {
                page = engine->load_page(i);
            } catch (const engine_api::PageLoadError &) {
                continue;  // nothing to be walked to either way
            }
            ASSERT_TRUE(pages[i].isDictionary());
            EXPECT_EQ(pages[i].getKey("/MediaBox").unparse(),
                      Object::parse("[0 0 " + std::to_string(int(FPDF_GetPageWidthF(page->raw()))) +
                                    " 300]").unparse());
        }
    }
}

TEST(PageTree, EnginePagesStayWithinBounds) {
    // A tree naming one node in each of its entries over and over: far more
    // entries than objects. The walk gives up rather than run on.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int level = 0; level < 8; ++level) {
        std::string kids;
        for (int i = 0; i < 40; ++i) kids += std::to_string(level + 3) + " 0 R ";
        objects.push_back("<< /Type /Pages /Kids [" + kids + "] >>");
    }
    objects.push_back("<< /Type /Pages /Kids [] >>");
    Document doc(tree_file(objects));
    EXPECT_TRUE(engine_pages(doc.pdf()).empty());
    // Deeper than the engine descends: the pages below are not reached.
    std::vector<std::string> deep{"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int level = 0; level < kMaxPageTreeLevels + 5; ++level)
        deep.push_back("<< /Type /Pages /Kids [" + std::to_string(level + 3) + " 0 R] /Count 1 >>");
    deep.push_back("P101");
    Document deeper(tree_file(deep));
    std::vector<Object> pages = engine_pages(deeper.pdf());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].isNull());
}
