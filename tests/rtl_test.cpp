// The run-time layer: string lists, batching, the code page and the error texts.

#include "ByteStrings.h"
#include "CodePage.h"
#include "DisplayCases.h"
#include "Errors.h"
#include "StringLists.h"

#include <gtest/gtest.h>

namespace {

// Records every update-state change the base list reports, so a test can see exactly when a batch
// begins and ends.
class TCountingList : public TStringList {
public:
    std::vector<bool> States;

protected:
    void SetUpdateState(bool updating) override { States.push_back(updating); }
};

// Only the outermost BeginUpdate reports true, and only the EndUpdate that matches it reports
// false. Inner pairs change just the count, and an extra EndUpdate leaves the count at 0, not -1.
TEST(StringList, BatchesNestAndOnlyTheOutermostCounts) {
    TCountingList list;
    list.BeginUpdate();
    list.BeginUpdate();
    list.EndUpdate();
    EXPECT_EQ(list.States, std::vector<bool>{true});
    list.EndUpdate();
    EXPECT_EQ(list.States, (std::vector<bool>{true, false}));
    list.EndUpdate(); // unbalanced end is ignored
    EXPECT_EQ(list.UpdateCount(), 0);
}

TEST(StringList, SortIgnoresAsciiCase) {
    TStringList list;
    for (const char* s : {"b", "B2", "a", "A1", "_x", "Z"}) {
        list.Add(s);
    }
    list.Sort();
    // "_x" sorts first, which holds when letters compare as lower case: '_' (0x5F) is below 'a'
    // (0x61). "a" precedes "A1" as the shorter prefix.
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"_x", "a", "A1", "b", "B2", "Z"}));
    EXPECT_EQ(AsciiCompareText("abc", "ABC"), 0);
    EXPECT_LT(AsciiCompareText("ab", "ABC"), 0);
    // Bytes above 0x7F are compared as they are, so 0xE6 stays above 0xC6.
    EXPECT_GT(AsciiCompareText("\xE6", "\xC6"), 0) << "only ASCII letters fold";
}

// Every entry, the last included, is followed by "\r\n", so one empty entry gives "\r\n" and an
// empty list gives "". An embedded NUL is kept, which is why lengths are given explicitly.
TEST(StringList, DefaultTextIsCrLfAfterEveryEntry) {
    TStringList list;
    EXPECT_EQ(list.LinesToText(), "");
    list.Add("");
    EXPECT_EQ(list.LinesToText(), "\r\n");
    list.Add(std::string("a\0b", 3));
    EXPECT_EQ(list.LinesToText(), std::string("\r\na\0b\r\n", 7));
}

TEST(CodePage, Windows1252BothWays) {
    const std::string all = [] {
        std::string s;
        for (int c = 0; c < 256; ++c) {
            s += static_cast<char>(c);
        }
        return s;
    }();
    // All 256 bytes survive the round trip. An unassigned byte such as 0x81 maps to U+0081 and
    // back, while 0x80 maps to U+20AC.
    EXPECT_EQ(WideToAnsi(AnsiToWide(all)), all) << "every byte survives, unassigned ones too";
    EXPECT_EQ(AnsiToWide("\x80\x81\xE6"), (std::u16string{0x20AC, 0x0081, 0x00E6}));
    // A character with no byte becomes one "?", and the surrogate pair of U+1F600 also becomes a
    // single "?". Invalid UTF-8 works the same way: the lone 0xFF and the cut-off 0xC3 each become
    // one "?".
    EXPECT_EQ(WideToAnsi(u"\u20AC\u00E6\u0100\U0001F600x"), "\x80\xE6??x");
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
    EXPECT_EQ(AnsiToUtf8("Dom\xE6ne"), "Dom\xC3\xA6ne");
    EXPECT_EQ(Utf8ToAnsi("\xC3\xA6\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xC3"), "\xE6\x80???");
}

TEST(Errors, MessagesAndTheBoxRule) {
    EXPECT_STREQ(EFOpenError("dns.txt").what(), "Cannot open file dns.txt");
    EXPECT_EQ(EFCreateError("dns.txt").Message(), "Cannot create file dns.txt");
    EXPECT_EQ(EWriteError().Message(), "Stream write error");
    const EWriteError w;
    // EWriteError must be catchable both as EFilerError and as EStreamError.
    EXPECT_NE(dynamic_cast<const EFilerError*>(&w), nullptr);
    EXPECT_NE(dynamic_cast<const EStreamError*>(&w), nullptr);
    // By these rows, a period is added unless the text is empty or already ends in ".", ")" or
    // "-", so "a/" still gets one.
    const std::pair<const char*, const char*> box[] = {
        {"Stream write error", "Stream write error."},
        {"code 42", "code 42."},
        {"done.", "done."},
        {"(see log)", "(see log)"},
        {"", ""},
        {"a-", "a-"},
        {"a/", "a/."},
    };
    for (const auto& [message, shown] : box) {
        EXPECT_EQ(ErrorBoxText(message), shown) << message;
    }
}

TEST(Display, HostsInPresentationForm) {
    for (const TDisplayCase& row : HostDisplayCases()) {
        EXPECT_EQ(PresentHostName(row.Host), row.Shown) << row.Why;
    }
}

TEST(Display, RecordTextsKeepTheirSpacesButCannotStartABlock) {
    using namespace std::string_literals;
    // Only a space directly after a leading "DNS:" is escaped, as \032. Other control and high
    // bytes become three decimal digits: tab is \009, and 0x90 is \144. A backslash is doubled.
    const std::pair<std::string, std::string> cases[] = {
        {"v=spf1 mx -all", "v=spf1 mx -all"},
        {"DNS: 127.0.0.3", "DNS:\\032127.0.0.3"},
        {" DNS: x", " DNS: x"},
        {"DNS:x", "DNS:x"},
        {"a\tb\n\x90\\"s, "a\\009b\\010\\144\\\\"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(PresentRecordText(text), shown) << text;
    }
}

} // namespace
