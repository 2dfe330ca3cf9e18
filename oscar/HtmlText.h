// Messages of clients that wrap every text in HTML (libpurple and its kind): the markup is
// removed before anything else reads the text, so commands, relayed lines, scripts and the
// history see what the person typed. Texts that are not HTML are left exactly as they came.
#pragma once

#include <string>
#include <string_view>

// Whether the text, after leading blanks, starts with "<HTML" or "<BODY" in any case.
bool IsHtmlText(std::string_view text);

// The text of an HTML message in CP1251: tags dropped, <BR> and </P> as line breaks (CR LF),
// the blanks before the first tag dropped, the entities decoded (&nbsp; as a blank; a numeric entity without a CP1251 form, an unknown
// or unterminated one stays as written). An unclosed tag keeps its bytes, and the rest is text.
std::string StripHtml(std::string_view text);

// StripHtml for HTML texts, the text itself for every other one.
std::string PlainText(std::string_view text);

// A CP1251 text as an HTML message, the way HTML clients wrap their own: "<HTML><BODY>",
// the text with '<', '>', '&' and '"' as entities and each line break (CR LF or LF alone)
// as <BR>, "</BODY></HTML>". StripHtml gives the text back.
std::string WrapHtml(std::string_view text);
