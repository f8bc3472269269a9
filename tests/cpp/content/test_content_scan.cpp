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
    const std::string inline_image =
        std::string("BI /W 2 /H 1 /BPC 8 /CS /G ID ") + "Q\x00q" + " EI Q";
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
        // q and Q count only where a token starts: not inside a number, a
        // word or a name, but right after a string, array or dictionary.
        {"1q aq Tq 0q /Bq q", true, 1, 0},
        {"1Q aQ TQ 0Q /BQ", true, 0, 0},
        {"(a)q [1]Q <</A 1>>q <71>Q", true, 0, 0},
        {"BT ET BI /W 1 ID q EI BX q", true, 1, 0},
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

// ---- operators with their operands ------------------------------------------------

namespace {

using pagora::content::Operand;
using Kind = pagora::content::Operand::Kind;

struct Seen {
    std::string op;
    std::vector<Operand> operands;
};

std::optional<std::vector<Seen>> operators_of(std::string_view data, bool join_arrays = false) {
    std::vector<Seen> seen;
    bool ok = pagora::content::scan_operators(
        data,
        [&](std::string_view op, const std::vector<Operand> &a) {
            seen.push_back({std::string(op), a});
        },
        join_arrays);
    if (!ok) return std::nullopt;
    return seen;
}

}  // namespace

TEST(ContentScan, OperatorsAndOperands) {
    auto seen = operators_of(
        "BT /F#201 12 Tf (a\\(b\\)\\101\\n\\\r\nc) Tj <41 42 4> Tj [(x) -120.5 (y)] TJ .5 Tc "
        "/Span << /A [1 2] /B (q) >> BDC EMC BI /W 1 /H 1 ID \x01Tj EI 1 2 3 \" ET");
    ASSERT_TRUE(seen);
    std::vector<std::string> ops;
    for (const auto &s : *seen) ops.push_back(s.op);
    EXPECT_EQ(ops, (std::vector<std::string>{"BT", "Tf", "Tj", "Tj", "TJ", "Tc", "BDC", "EMC", "BI",
                                             "\"", "ET"}));
    const auto &tf = (*seen)[1].operands;
    ASSERT_EQ(tf.size(), 2u);
    EXPECT_EQ(tf[0].kind, Kind::Name);
    EXPECT_EQ(tf[0].bytes(), "F 1");
    EXPECT_EQ(tf[1].number(), 12.0);
    EXPECT_EQ((*seen)[2].operands.at(0).bytes(), "a(b)A\nc");
    EXPECT_EQ((*seen)[3].operands.at(0).bytes(), "AB@");
    const auto &tj = (*seen)[4].operands.at(0);
    ASSERT_EQ(tj.kind, Kind::Array);
    ASSERT_EQ(tj.items.size(), 3u);
    EXPECT_EQ(tj.items[1].number(), -120.5);
    EXPECT_EQ(tj.items[2].bytes(), "y");
    EXPECT_EQ((*seen)[5].operands.at(0).number(), 0.5);
    const auto &bdc = (*seen)[6].operands;
    ASSERT_EQ(bdc.size(), 2u);  // the dictionary is one operand
    EXPECT_EQ(bdc[1].kind, Kind::Other);
    EXPECT_TRUE((*seen)[8].operands.empty());
    EXPECT_EQ((*seen)[9].operands.size(), 3u);
    for (const char *bad : {"(open", "<41", "a ) b", "BI /W 1 ID xx", "<< /A 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(operators_of(bad));
    }
    Operand odd;
    odd.kind = Kind::Number;
    odd.raw = "1.2.3";
    EXPECT_FALSE(odd.number().has_value());
}

// Each array reads only its own elements, however many the arrays before
// it held or nested.
TEST(ContentScan, EachArrayHoldsItsOwnElements) {
    auto seen = operators_of("[(a) 1 (b) 2 (c) [3 [4]]] TJ [(d)] TJ [] 5 d [[(e)] (f)] TJ");
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->size(), 4u);
    auto texts = [](const Operand &array) {
        std::string out;
        for (const Operand &item : array.items)
            out += item.kind == Kind::Array ? "[" + std::to_string(item.items.size()) + "]"
                                            : std::string(item.raw);
        return out;
    };
    EXPECT_EQ(texts((*seen)[0].operands.at(0)), "a1b2c[2]");
    EXPECT_EQ(texts((*seen)[1].operands.at(0)), "d");
    ASSERT_EQ((*seen)[2].operands.size(), 2u);
    EXPECT_EQ(texts((*seen)[2].operands[0]), "");
    EXPECT_EQ(texts((*seen)[3].operands.at(0)), "[1]f");
    EXPECT_EQ((*seen)[3].operands[0].items[0].items.at(0).raw, "e");
}

// An array holding anything but numbers and strings is told apart (only
// among operands: arrays inside dictionaries and inline images are no
// operands), and an operator inside an array either ends it or, joined,
// stays in it unreported.
TEST(ContentScan, ArraysWithOtherItems) {
    const std::pair<std::string, bool> cases[] = {
        {"[(a) -20 (b)] TJ [3 2] 0 d", false},
        {"<< /A [/B /C] >> BDC EMC BI /D [1 0] ID xx EI", false},
        {"/N [1 2] foo", false},  // a name before the array
        {"[(a) 2 Tc (b)] TJ", true},
        {"[(a) true (b)] TJ", true},
        {"[(a) null] TJ", true},
        {"[(a) /N (b)] TJ", true},
        {"[(a) << /A 1 >> (b)] TJ", true},
        {"[(a) [(x)] (b)] TJ", true},
        {"[(a) (b) ET", true},  // an operator ends the array
    };
    for (const auto &[content, odd] : cases) {
        SCOPED_TRACE(content);
        bool found = !odd;
        ASSERT_TRUE(scan_q_depth(content, &found));
        EXPECT_EQ(found, odd);
    }
    const char *content = "[(Hel) 2 Tc (lo)] TJ (After) Tj";
    auto ended = operators_of(content);
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->size(), 3u);
    EXPECT_EQ((*ended)[0].op, "Tc");
    EXPECT_EQ((*ended)[1].op, "TJ");
    EXPECT_EQ((*ended)[1].operands.at(0).kind, Kind::String);
    auto joined = operators_of(content, true);
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->size(), 2u);
    EXPECT_EQ((*joined)[0].op, "TJ");
    const auto &items = (*joined)[0].operands.at(0).items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].kind, Kind::Other);
    EXPECT_EQ(items[2].raw, "Tc");
    EXPECT_EQ(items[3].bytes(), "lo");
    EXPECT_EQ((*joined)[1].op, "Tj");
}

// Arrays nested past the limit make their whole operand malformed: it is
// dropped, the operator and the other operands stay, and neither reading
// nor freeing recurses once per level.
TEST(ContentScan, DeepArraysAreDroppedWhole) {
    using pagora::content::kMaxArrayNesting;
    auto nested = [](size_t depth, std::string_view inner) {
        return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
    };
    struct Case {
        std::string content;
        size_t operands;  // of the first operator
    };
    const Case cases[] = {
        {"/A " + nested(kMaxArrayNesting, "1") + " 2 Tj", 3},
        {"/A " + nested(kMaxArrayNesting + 1, "1") + " 2 Tj", 2},
        {"/A " + nested(1'000'000, "(x)") + " 2 Tj", 2},
        // Left open: the operator ends them, the next operator is clean.
        {std::string(1'000'000, '[') + " Tj", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.size());
        const std::string content = c.content + " 7 Tc";
        auto seen = operators_of(content);
        ASSERT_TRUE(seen);
        ASSERT_EQ(seen->size(), 2u);
        EXPECT_EQ((*seen)[0].op, "Tj");
        EXPECT_EQ((*seen)[0].operands.size(), c.operands);
        EXPECT_EQ((*seen)[1].operands.at(0).number(), 7.0);
    }
    const std::string shallow = "/A " + nested(kMaxArrayNesting, "1") + " Tj";
    auto kept = operators_of(shallow);
    ASSERT_TRUE(kept);
    const Operand *inner = &(*kept)[0].operands.at(1);
    for (size_t level = 1; level < kMaxArrayNesting; ++level) inner = &inner->items.at(0);
    EXPECT_EQ(inner->items.at(0).number(), 1.0);

    // An operand built deeper by hand is freed without deep recursion.
    Operand root;
    Operand *at = &root;
    for (int level = 0; level < 2'000'000; ++level) {
        at->kind = Kind::Array;
        at->items.emplace_back();
        at = &at->items.back();
    }
}

namespace {

// The strings of every text-showing operator, as qpdf reads them.
class ShownStrings : public QPDFObjectHandle::ParserCallbacks {
public:
    std::vector<std::string> shown;
    std::vector<QPDFObjectHandle> operands;
    void handleObject(QPDFObjectHandle obj, size_t, size_t) override {
        if (!obj.isOperator()) {
            operands.push_back(obj);
            return;
        }
        auto op = obj.getOperatorValue();
        if ((op == "Tj" || op == "'" || op == "\"" || op == "TJ") && !operands.empty()) {
            std::string joined;
            auto last = operands.back();
            if (last.isString()) joined = last.getStringValue();
            if (last.isArray())
                for (auto &item : last.getArrayAsVector())
                    if (item.isString()) joined += item.getStringValue();
            shown.push_back(op + ":" + joined);
        }
        operands.clear();
    }
    void handleEOF() override {}
};

}  // namespace

TEST(ContentScan, ShownStringsAgreeWithQpdfOnCorpus) {
    size_t strings = 0;
    for (auto &entry : std::filesystem::directory_iterator(PAGORA_CORPUS_DIR)) {
        if (entry.path().extension() != ".pdf") continue;
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(entry.path().c_str());
        int pno = 0;
        for (auto &page : QPDFPageDocumentHelper(pdf).getAllPages()) {
            SCOPED_TRACE(entry.path().filename().string() + " page " + std::to_string(pno++));
            std::string content;
            for (auto &piece : page.getPageContents()) {
                auto buf = piece.getStreamData(qpdf_dl_all);
                if (!content.empty()) content += '\n';
                content.append(reinterpret_cast<const char *>(buf->getBuffer()), buf->getSize());
            }
            ShownStrings theirs;
            page.parseContents(&theirs);
            std::vector<std::string> ours;
            bool ok = pagora::content::scan_operators(
                content, [&](std::string_view op, const std::vector<Operand> &a) {
                    if ((op == "Tj" || op == "'" || op == "\"" || op == "TJ") && !a.empty()) {
                        std::string joined;
                        if (a.back().is_string()) joined = a.back().bytes();
                        for (const auto &item : a.back().items)
                            if (item.is_string()) joined += item.bytes();
                        ours.push_back(std::string(op) + ":" + joined);
                    }
                });
            ASSERT_TRUE(ok);
            ASSERT_EQ(ours, theirs.shown);
            strings += ours.size();
        }
    }
    EXPECT_GT(strings, 10000u);
}

// ---- a walker's state across q and Q ------------------------------------------------

TEST(ContentScan, StateStackRestoresWhatQSaved) {
    // The state is the last operator other than q and Q; the walkers keep
    // their colours, matrices and fonts this way.
    struct Case {
        const char *content;
        const char *state;
        long long open;
    } cases[] = {
        {"a q b Q", "a", 0},
        {"a q b q c Q", "b", 1},
        {"a q b q c Q Q", "a", 0},
        // A Q with nothing open restores nothing, and later levels still pair.
        {"a Q b", "b", 0},
        {"a q b Q Q", "a", 0},
        {"Q a q b Q", "a", 0},
        {"Q Q q a", "a", 1},
        // Only whole q and Q tokens move the stack.
        {"a q (Q) Tj /Q gs Q", "a", 0},
        {"a qQ", "qQ", 0},
        {"a BI /W 1 /H 1 ID Q EI", "BI", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.content);
        pagora::content::StateStack<std::string> stack;
        std::string state;
        ASSERT_TRUE(pagora::content::scan_operators(
            c.content, [&](std::string_view op, const std::vector<Operand> &) {
                if (!stack.step(op, state)) state = std::string(op);
            }));
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(stack.depth().open(), c.open);
        // The stack's depth is the one scan_q_depth reports.
        auto depth = scan_q_depth(c.content);
        ASSERT_TRUE(depth);
        EXPECT_EQ(stack.depth().net, depth->net);
        EXPECT_EQ(stack.depth().lowest, depth->lowest);
    }
}
