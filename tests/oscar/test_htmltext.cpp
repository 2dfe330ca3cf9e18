// Markup removal of received messages: HTML texts (as libpurple and its kind send them)
// become what the person typed; plain texts stay exactly as they came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oscar/HtmlText.h"

namespace {

struct MarkupCase {
    const char* rule;
    std::string input;
    std::string expected;
};

TEST(HtmlText, RemovesMarkupOfHtmlTextsAndLeavesPlainTextsAlone)
{
    const std::vector<MarkupCase> cases = {
        {"a command wrapped", "<HTML><BODY>/in Ann</BODY></HTML>", "/in Ann"},
        {"BODY alone, any case, after blanks", " \r\n<body>/?</body>", "/?"},
        {"lower-case html with attributes", "<html><body ichatballooncolor=\"#7BB5EE\">hi</body></html>", "hi"},
        {"font tags dropped", "<HTML><BODY><FONT FACE=\"Arial\" SIZE=2>x <B>y</B></FONT></BODY></HTML>", "x y"},
        {"a quoted '>' inside a tag", "<HTML><FONT FACE=\"a>b\">t</FONT></HTML>", "t"},
        {"BR and /P become line breaks", "<HTML>one<BR>two<br/>three<P>four</P>five</HTML>",
         "one\r\ntwo\r\nthree" "four\r\nfive"},
        {"named entities", "<HTML>&lt;b&gt; &amp; &quot;q&quot; &apos;a&apos; x&nbsp;y</HTML>",
         "<b> & \"q\" 'a' x y"},
        {"entity names in capitals", "<HTML>&LT;&Amp;</HTML>", "<&"},
        {"numeric entities to CP1251", "<HTML>&#1055;&#x440;&#X438;&#1025;&#1105;&#65;</HTML>",
         "\xCF\xF0\xE8\xA8\xB8" "A"},
        {"a code point without a CP1251 form stays written", "<HTML>&#x4E2D;&#0;</HTML>", "&#x4E2D;&#0;"},
        {"unknown and unterminated entities stay", "<HTML>&foo; & x &amp</HTML>", "&foo; & x &amp"},
        {"a lone '>' is text", "<HTML>a > b</HTML>", "a > b"},
        {"an unclosed tag keeps its bytes", "<HTML>a <b c=\"d>", "a <b c=\"d>"},
        {"an unclosed tag ends tag reading, entities still decode", "<HTML>x<y &lt;z", "x<y <z"},
        {"CP1251 letters pass", "<HTML>\xCF\xF0\xE8\xE2\xE5\xF2</HTML>", "\xCF\xF0\xE8\xE2\xE5\xF2"},
        {"a plain text with a tag stays as typed", "<b>bold</b> &amp; x", "<b>bold</b> &amp; x"},
        {"a plain command stays", "/in Ann", "/in Ann"},
        {"text before the tag makes it plain", "x <HTML>y</HTML>", "x <HTML>y</HTML>"},
        {"<HTM is not HTML", "<HTM>y", "<HTM>y"},
        {"empty", "", ""},
    };
    for (const MarkupCase& c : cases)
        EXPECT_EQ(PlainText(c.input), c.expected) << c.rule;
}

TEST(HtmlText, ALongWrappedTextComesOutWhole)
{
    std::string strTyped;
    while (strTyped.size() < 10000)
        strTyped += "line & <more>\r\n";
    std::string strWrapped = "<HTML><BODY>";
    for (char c : strTyped) {
        switch (c) {
        case '&': strWrapped += "&amp;"; break;
        case '<': strWrapped += "&lt;"; break;
        case '>': strWrapped += "&gt;"; break;
        case '\r': break;
        case '\n': strWrapped += "<BR>"; break;
        default: strWrapped.push_back(c);
        }
    }
    strWrapped += "</BODY></HTML>";
    ASSERT_GE(strWrapped.size(), 10000u);
    EXPECT_EQ(PlainText(strWrapped), strTyped);

    // Runs of markup starts that never close cost one pass.
    std::string strOpen = "<HTML>" + std::string(10000, '<') + std::string(10000, '&');
    EXPECT_EQ(PlainText(strOpen), std::string(10000, '<') + std::string(10000, '&'));
}

}  // namespace
