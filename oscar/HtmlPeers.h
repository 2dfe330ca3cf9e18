// Which contacts' clients read every message as HTML: those whose own messages arrive
// HTML-wrapped. Such a client shows a plain '<', '&' or line break wrongly (a '<word>' as a
// tag, a line break as a blank), so the bot's texts to it leave as HTML too. A contact whose
// next message is plain text is a plain-text client again.
#pragma once

#include <cstddef>
#include <string_view>

// At most this many contacts are remembered; beyond it the one noted longest ago goes.
constexpr std::size_t kMaxHtmlPeers = 1000;

// Called for every channel-1 message with its sender and whether its text was HTML.
void NoteHtmlSender(std::string_view uin, bool fHtml);
bool IsHtmlRecipient(std::string_view uin);
void ForgetHtmlSenders();
