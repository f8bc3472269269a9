// The qpdf layer: every corpus page parses, is written back in our form and
// parses again to the same instructions, with inline-image data unchanged
// byte for byte, and the rewritten pages render pixel-identical.
#include "support/qpdf_content.h"

#include "render.h"

#include <gtest/gtest.h>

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
