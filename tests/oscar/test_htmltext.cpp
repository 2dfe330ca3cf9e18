// Markup removal of received messages: HTML texts (as libpurple and its kind send them)
// become what the person typed; plain texts stay exactly as they came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oscar/HtmlPeers.h"
#include "oscar/HtmlText.h"

namespace {

// The rule text is streamed into each failed check, because the rows share one EXPECT_EQ and its
// line number alone would not tell which row broke.
struct MarkupCase {
    const char* rule;
    std::string input;
    std::string expected;
};

// What decides is the start of the text: after leading blanks it must open with an HTML or BODY
// tag in any letter case. "x <HTML>y</HTML>" has text first and "<HTM>y" has another tag, so both
// come back byte for byte, entities included.
TEST(HtmlText, RemovesMarkupOfHtmlTextsAndLeavesPlainTextsAlone) {
    // clang-format off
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
    // clang-format on
    for (const MarkupCase& c : cases) EXPECT_EQ(PlainText(c.input), c.expected) << c.rule;
}

TEST(HtmlText, ALongWrappedTextComesOutWhole) {
    // Whole 15-byte lines are added until the size reaches 10000, which gives 667 lines or 10005
    // bytes, so the text ends with a complete CR LF.
    std::string strTyped;
    while (strTyped.size() < 10000) strTyped += "line & <more>\r\n";
    std::string strWrapped = "<HTML><BODY>";
    // The wrapping is done by hand here and not with WrapHtml, so that a mistake shared by both
    // functions cannot cancel itself out.
    for (char c : strTyped) {
        switch (c) {
        case '&': strWrapped += "&amp;"; break;
        case '<': strWrapped += "&lt;"; break;
        case '>': strWrapped += "&gt;"; break;
        // The LF that follows writes the break, and PlainText turns one <BR> back into CR LF. A
        // break for the CR as well would double the line ends.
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
    // No '<' finds its '>' and no '&' its ';', so all 20000 characters stay and only the leading
    // tag goes. Searching to the end again from each of them would make the work grow with the
    // square of the length.
    EXPECT_EQ(PlainText(strOpen), std::string(10000, '<') + std::string(10000, '&'));
}

// The column back differs from input in one row only: a lone LF is wrapped as <BR> like a CR LF,
// and so returns as CR LF.
TEST(HtmlText, OutgoingTextsWrapAsHtmlClientsWrapTheirOwnAndComeBackWhole) {
    const struct {
        const char* rule;
        std::string input, wrapped, back;
    } cases[] = {
        {"plain", "hi", "<HTML><BODY>hi</BODY></HTML>", "hi"},
        {"markup characters", "a<b>&\"c\"",
         "<HTML><BODY>a&lt;b&gt;&amp;&quot;c&quot;</BODY></HTML>", "a<b>&\"c\""},
        {"CR LF and a lone LF", "one\r\ntwo\nthree",
         "<HTML><BODY>one<BR>two<BR>three</BODY></HTML>", "one\r\ntwo\r\nthree"},
        {"CP1251 letters stay", "\xCF\xF0\xE8\xA8", "<HTML><BODY>\xCF\xF0\xE8\xA8</BODY></HTML>",
         "\xCF\xF0\xE8\xA8"},
        {"empty", "", "<HTML><BODY></BODY></HTML>", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WrapHtml(c.input), c.wrapped) << c.rule;
        EXPECT_EQ(PlainText(WrapHtml(c.input)), c.back) << c.rule;
    }
}

// The noted senders outlive a single call and are shared by the whole process, so the test empties
// the set before it starts and again when it ends.
TEST(HtmlPeers, ASenderIsAnHtmlRecipientUntilItSendsPlainTextAndTheSetIsBounded) {
    ForgetHtmlSenders();
    NoteHtmlSender("100002", true);
    NoteHtmlSender("100003", false);
    EXPECT_TRUE(IsHtmlRecipient("100002"));
    EXPECT_FALSE(IsHtmlRecipient("100003"));
    // The latest message decides: one plain text takes back what an earlier HTML text had set.
    NoteHtmlSender("100002", false);
    EXPECT_FALSE(IsHtmlRecipient("100002"));

    // The bound is inclusive, so kMaxHtmlPeers + 1 senders are noted, one more than fits. Exactly
    // the first of them, 200000, has to go, while 200001 and the last one stay.
    for (std::size_t k = 0; k <= kMaxHtmlPeers; ++k)
        NoteHtmlSender(std::to_string(200000 + k), true);
    EXPECT_FALSE(IsHtmlRecipient("200000"));  // the one noted longest ago made room
    EXPECT_TRUE(IsHtmlRecipient("200001"));
    EXPECT_TRUE(IsHtmlRecipient(std::to_string(200000 + kMaxHtmlPeers)));
    ForgetHtmlSenders();
}

}  // namespace
