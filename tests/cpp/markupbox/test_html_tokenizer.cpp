// The tokenizer against events the interpreter's html.parser gives for the
// same markup (fed whole, then closed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markupbox/html_tokenizer.h"

namespace mb = pagora::markupbox;
using mb::text::to_utf8;

namespace {

// Events as compact strings: S:tag[a=v,b] (start), E:tag[...] (self-closing
// start), /tag (end), "text" (data). An attribute without a value has no "=".
struct Recorder : mb::HtmlHandler {
    std::vector<std::string> events;
    static std::string attrs(const std::vector<mb::HtmlAttribute> &a) {
        std::string s = "[";
        for (size_t i = 0; i < a.size(); ++i) {
            if (i) s += ",";
            s += to_utf8(a[i].name);
            if (a[i].value) s += "=" + to_utf8(*a[i].value);
        }
        return s + "]";
    }
    void start_tag(const mb::String &t, const std::vector<mb::HtmlAttribute> &a) override {
        events.push_back("S:" + to_utf8(t) + attrs(a));
    }
    void start_end_tag(const mb::String &t, const std::vector<mb::HtmlAttribute> &a) override {
        events.push_back("E:" + to_utf8(t) + attrs(a));
    }
    void end_tag(const mb::String &t) override { events.push_back("/" + to_utf8(t)); }
    void data(const mb::String &t) override { events.push_back("\"" + to_utf8(t) + "\""); }
};

std::vector<std::string> events(const std::u32string &html) {
    Recorder r;
    mb::tokenize_html(html, r);
    return r.events;
}

using Events = std::vector<std::string>;

struct Case {
    std::u32string html;
    Events expected;
};

void check(const std::vector<Case> &cases) {
    for (const auto &c : cases) EXPECT_EQ(events(c.html), c.expected) << to_utf8(c.html);
}

}  // namespace

TEST(HtmlTokenizer, TagsAndAttributes) {
    check({
        {U"<P Class='a  b' STYLE=\"color:red\">x</P>",
         {"S:p[class=a  b,style=color:red]", "\"x\"", "/p"}},
        {U"<a href=x.html title>t</a>", {"S:a[href=x.html,title]", "\"t\"", "/a"}},
        {U"<br/><br /><img src=a/>", {"E:br[]", "E:br[]", "S:img[src=a/]"}},
        {U"<a b=&amp;c d='&lt;'>", {"S:a[b=&c,d=<]"}},
        {U"<a b= c>", {"S:a[b=c]"}},
        {U"<a b==c>", {"S:a[b=c]"}},
        // An unclosed quote: a backtracking matcher settles for an empty value,
        // or for a value that starts with the last "=".
        {U"<a b= 'c>", {"S:a[b=,'c]"}},
        {U"<a b=='c>", {"S:a[b=='c]"}},
        {U"<a //x>", {"S:a[x]"}},
        {U"<a //>", {"E:a[]"}},
        {U"<a x='1'y=2>", {"S:a[x=1,y=2]"}},
        {U"<a\u00A0b>", {"S:a\u00A0b[]"}},
    });
}

TEST(HtmlTokenizer, TextAndStrayMarkup) {
    check({
        {U"a < b", {"\"a \"", "\"<\"", "\" b\""}},
        {U"x<y", {"\"x\"", "\"<\"", "\"y\""}},
        {U"x<", {"\"x\"", "\"<\""}},
        {U"a</>b", {"\"a\"", "\"b\""}},
        {U"<a b='c>d", {"\"<a b='c>\"", "\"d\""}},
        {U"</ a>", {"/a"}},
        {U"</a b c>x", {"/a", "\"x\""}},
        {U"</1>x", {"\"x\""}},
        {U"<!-- c -->x<!--d", {"\"x\"", "\"<\"", "\"!--d\""}},
        {U"<!DOCTYPE html><?pi?>x", {"\"x\""}},
        {U"<![if x]>y", {"\"y\""}},
        {U"<![CDATA[a]]>b", {"\"b\""}},
    });
}

TEST(HtmlTokenizer, CharacterReferences) {
    check({
        {U"&amp; &lt;&gt &copy;x", {"\"& <> \u00A9x\""}},
        {U"&ampx &notit; &AMP", {"\"&x \u00ACit; &\""}},
        {U"&#65;&#x42;&#X43 &#0;&#128;&#xD800;&#1;&#x110000;",
         {"\"ABC \uFFFD\u20AC\uFFFD\uFFFD\""}},
        {U"&unknown; &# &#x; & x", {"\"&unknown; &# &#x; & x\""}},
        {U"&NotNestedGreaterGreater;", {"\"\u2AA2\u0338\""}},
    });
}

TEST(HtmlTokenizer, ScriptAndStyleContentsAreRawData) {
    check({
        {U"<style>p{color:red}</style>x", {"S:style[]", "\"p{color:red}\"", "/style", "\"x\""}},
        {U"<script>a<b &amp;</script >", {"S:script[]", "\"a<b &amp;\"", "/script"}},
        {U"<script>x</p></SCRIPT>", {"S:script[]", "\"x</p>\"", "/script"}},
        // A case-insensitive match that is not an ASCII end tag stays data.
        {U"<style>a</\u017Ftyle>b</style>",
         {"S:style[]", "\"a\"", "\"</\u017Ftyle>\"", "\"b\"", "/style"}},
        {U"<script/>x", {"E:script[]", "\"x\""}},
    });
}

TEST(HtmlTokenizer, InputsThatFailTheInterpretersParserAreRead) {
    check({
        // The interpreter raises on these marked sections; they read as
        // bogus comments up to the next ">".
        {U"a<![foo[ x ]]>b", {"\"a\"", "\"b\""}},
        {U"a<![ x>b", {"\"a\"", "\"b\""}},
        {U"a<![1", {"\"a\"", "\"<\"", "\"![1\""}},
        // The interpreter drops the text of an unclosed script or style.
        {U"<style>p{color:red}", {"S:style[]", "\"p{color:red}\""}},
        {U"<script>a</scr", {"S:script[]", "\"a</scr\""}},
    });
    // A numeric reference too long for the interpreter's integer conversion.
    std::u32string longref = U"&#" + std::u32string(5000, U'1') + U";";
    EXPECT_EQ(events(longref), Events{"\"\uFFFD\""});
}

TEST(HtmlTokenizer, HostileInputsFinish) {
    // Each of these makes a naive parser rescan the rest of the input from
    // every "<"; here they are read in one pass.
    const size_t n = 200000;
    auto repeat = [](const std::u32string &s, size_t times) {
        std::u32string out;
        for (size_t i = 0; i < times; ++i) out += s;
        return out;
    };
    for (const std::u32string &html :
         {repeat(U"<a", n), repeat(U"<a ", n) + U"b='c", repeat(U"<!--", n), repeat(U"</", n),
          repeat(U"<![if", n), U"<script>" + repeat(U"</scrip", n), U"<a " + repeat(U"b ", n)}) {
        Recorder r;
        mb::tokenize_html(html, r);
        size_t chars = 0;
        for (const auto &e : r.events) chars += e.size();
        EXPECT_GT(chars, 0u);
    }
}
