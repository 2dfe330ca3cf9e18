// The roster's answers to adding and renaming a contact: the engine mirrors the server-side
// list into the roster (through its hooks) and steers by them.
#pragma once

// AddContact results.
constexpr int kAddDone = 1;          // added, or exactly this pair is already there
constexpr int kAddNoUIN = 2;         // the UIN is empty
constexpr int kAddBadName = 3;       // the nickname is empty or cannot be stored unchanged
constexpr int kAddNameTaken = 4;     // the nickname belongs to another UIN
constexpr int kAddUINNotDigits = 5;  // a character other than 0 to 9 in the UIN
constexpr int kAddUINTooLong = 6;    // 10 or more characters
constexpr int kAddUINTaken = 7;      // the UIN is there under another nickname
// RenameContact results.
constexpr int kRenameDone = 1;
constexpr int kRenameNoUIN = 2;
constexpr int kRenameBadName = 3;  // taken (the contact's own included), empty or unstorable
