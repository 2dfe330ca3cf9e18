// Password guessing by senders outside the roster: counted per UIN in a bounded table, a
// stranger that used up its attempts is ignored until restart; roster contacts keep their
// ban by counter.
#include "bot/ChatBotFixture.h"
#include "bot/Contacts.h"
#include "bot/LoginGuard.h"
#include "settings/Settings.h"

namespace {

using StrangerLogin = ChatBot;
using Texts = std::vector<std::string>;

// One message and what must follow it. The rows run in order against one bot, so failures counted
// in one row carry over to the next.
struct GuardStep {
    const char* szUIN;
    const char* szText;
    const char* szReply;  // null: no reply at all
    bool fAdminAfter;
};

const char kWrong[] = "Wrong password.";
const char kAdmin[] = "You have entered as ADMIN. List of available commands: /?";

// With a limit of 3, the first three wrong passwords of 500 are each answered, the third included.
// After that even the right password gets neither a reply nor rights, and a bare /login gets no
// usage text. 600 has a count of its own: one failure, then a normal login as administrator.
TEST_F(StrangerLogin, WrongPasswordsLockAStrangerOut) {
    // clang-format off
    const GuardStep kSteps[] = {
        {"500", "/login a", kWrong, false},
        {"500", "/login b", kWrong, false},
        {"500", "/login c", kWrong, false},
        {"500", "/login adm1n", nullptr, false},
        {"500", "/login", nullptr, false},
        {"600", "/login x", kWrong, false},
        {"600", "/login adm1n", kAdmin, true},
    };
    // clang-format on
    lpclList->SetLoginLimit(3);
    testing::internal::CaptureStderr();
    for (const GuardStep& step : kSteps) {
        SCOPED_TRACE(std::string(step.szUIN) + " " + step.szText);
        // Icq returns true for the ignored attempts as well, so a lockout shows only in the
        // missing reply.
        EXPECT_TRUE(Icq(step.szUIN, step.szText));
        Texts vExpected;
        if (step.szReply) vExpected.push_back(step.szReply);
        EXPECT_EQ(SentTo(step.szUIN), vExpected);
        EXPECT_EQ(lpclList->IsAdminByUIN(step.szUIN), step.fAdminAfter);
    }
    std::string strConsole = testing::internal::GetCapturedStderr();
    EXPECT_NE(strConsole.find("500"), std::string::npos) << strConsole;
    // What a stranger typed must not reach the console. The one-letter guesses are searched with a
    // space before and a line end after, because a bare letter would match ordinary words.
    for (const char* szTried : {"adm1n", " a\n", " b\n", " c\n"})
        EXPECT_EQ(strConsole.find(szTried), std::string::npos) << strConsole;
    // No contact was created for the locked stranger.
    EXPECT_FALSE(lpclList->IsContactInListByUIN("500"));
    // Other commands of the locked stranger still work.
    EXPECT_TRUE(Icq("500", "/about"));
    EXPECT_EQ(SentTo("500").size(), 1u);
}

TEST_F(StrangerLogin, ACorrectPasswordBeforeTheLimitResetsTheCount) {
    lpclList->SetLoginLimit(3);
    EXPECT_TRUE(Icq("500", "/login a"));
    EXPECT_TRUE(Icq("500", "/login b"));
    // Two failures are one short of the limit. The moderator password counts as correct too, and
    // it removes the entry altogether, hence a size of 0 below.
    EXPECT_TRUE(Icq("500", "/login m0der"));
    EXPECT_TRUE(lpclList->IsModerByUIN("500"));
    EXPECT_FALSE(lgStrangers.IsLocked("500"));
    EXPECT_EQ(lgStrangers.Size(), 0u);
}

TEST_F(StrangerLogin, NothingIsCountedWithAutoBanOff) {
    fAutoBan = false;
    lpclList->SetLoginLimit(3);
    // Five failures go past the limit of 3, yet each is answered and none is recorded, so the
    // right password still works afterwards.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(Icq("500", "/login guess"));
        EXPECT_EQ(SentTo("500"), Texts{kWrong});
    }
    EXPECT_EQ(lgStrangers.Size(), 0u);
    EXPECT_TRUE(Icq("500", "/login adm1n"));
    EXPECT_TRUE(lpclList->IsAdminByUIN("500"));
}

TEST_F(StrangerLogin, RosterContactsAreStillBannedByTheirCounter) {
    lpclList->SetLoginLimit(3);
    Member("400", "Ann");
    // The third failure reaches the limit and bans the contact; the strangers' table must stay
    // empty, as roster contacts never enter it here.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Icq("400", "/login guess"));
    EXPECT_TRUE(lpclList->IsBanByUIN("400"));
    EXPECT_EQ(lgStrangers.Size(), 0u);
}

TEST(LoginGuard, StaysWithinItsBoundUnderAFloodOfUINs) {
    LoginGuard guard;
    for (unsigned n = 0; n < 100000; ++n) {
        guard.CountFailure(std::to_string(100000 + n), 3);
        ASSERT_LE(guard.Size(), kStrangerTableSize);
    }
    // Exactly full, not just within the bound: a new UIN pushes out an older one.
    EXPECT_EQ(guard.Size(), kStrangerTableSize);
    // The most recent strangers are the ones remembered.
    EXPECT_FALSE(guard.IsLocked("199999"));
    // The loop already counted one failure for 199999, so this is the second and the next call is
    // the third, which locks it.
    guard.CountFailure("199999", 3);
    EXPECT_TRUE(guard.CountFailure("199999", 3));
    EXPECT_TRUE(guard.IsLocked("199999"));
    // True is returned only by the failure that causes the lock; a further one on a locked UIN
    // returns false.
    EXPECT_FALSE(guard.CountFailure("199999", 3));
    guard.Forget("199999");
    EXPECT_FALSE(guard.IsLocked("199999"));
}

}  // namespace
