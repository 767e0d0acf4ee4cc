// --help, the manual page and the bash completion all come from the one table of options; these
// tests check that each holds every option and that the completion completes as it should.

#include "Lookup.h"
#include "Options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// An unreadable or missing file leaves the stream empty, so this returns an empty string; the
// manual check below catches that rather than passing quietly.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the completion offers for the words of a command line, the last one being completed.
std::string Complete(const std::string& words) {
    // COMP_CWORD is set to the index of the last word, so that word is the one completed: for
    // "tarnelo-lookup -t aa" COMP_WORDS holds three words and COMP_CWORD is 2; COMPREPLY is echoed
    // joined by spaces.
    const std::string script = "source '" TARNELO_DOCS_DIR "/tarnelo-lookup.bash'; COMP_WORDS=(" +
                               words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                               "_tarnelo_lookup; echo \"${COMPREPLY[*]}\"";
    // The quoted 'EOS' here-document keeps the outer shell from expanding $((...)) and ${...}, so
    // bash receives the script text untouched as a single -c argument.
    FILE* pipe = ::popen(("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"").c_str(), "r");
    std::string out;
    char buffer[4096];
    // If popen fails, the loop never runs and the empty result fails the comparisons; fgets reads
    // in chunks of at most 4095 bytes, which are joined.
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return out;
}

// Every long option must appear in --help, in the manual page with its hyphens written as roff
// escapes, and in the completion script preceded by a space.
TEST(Docs, HelpManualAndCompletionHoldEveryOption) {
    std::ostringstream help;
    std::ostringstream err;
    ASSERT_EQ(RunLookup({"tarnelo-lookup", "--help"}, help, err), 0);
    const std::string manual = Read(TARNELO_DOCS_DIR "/tarnelo-lookup.1");
    const std::string completion = Read(TARNELO_DOCS_DIR "/tarnelo-lookup.bash");
    ASSERT_FALSE(manual.empty());
    for (const TOptionInfo& o : OptionTable()) {
        const std::string name = std::string("--") + o.Long;
        std::string roff;
        // Example: "--timeout" becomes "\-\-timeout" as it is written in the roff source.
        for (const char c : name) {
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        }
        EXPECT_NE(help.str().find(name), std::string::npos) << name;
        EXPECT_NE(manual.find(roff), std::string::npos) << name;
        EXPECT_NE(completion.find(" " + name), std::string::npos) << name;
    }
    // Each exit status must be a ".B n" line in the manual and must sit between two double spaces
    // in the --help text.
    for (const TExitStatusInfo& s : ExitStatusTable()) {
        EXPECT_NE(manual.find(".B " + std::to_string(s.Status) + "\n"), std::string::npos);
        EXPECT_NE(help.str().find("  " + std::to_string(s.Status) + "  "), std::string::npos);
    }
}

TEST(Docs, HelpFitsEightyColumns) {
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(RunLookup({"tarnelo-lookup", "--help"}, out, err), 0);
    std::istringstream lines(out.str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_LE(line.size(), 80u) << line;
    }
    // This keeps a help text that is empty or nearly so from passing the width check trivially.
    EXPECT_GT(count, 20);
}

TEST(Docs, CompletionCompletesOptionsTypesAndFiles) {
    EXPECT_EQ(Complete("tarnelo-lookup --serv"), "--servers-file\n");
    EXPECT_EQ(Complete("tarnelo-lookup -t aa"), "AAAA\n");
    EXPECT_EQ(Complete("tarnelo-lookup --type mx"), "MX\n");
    EXPECT_EQ(Complete("tarnelo-lookup -t tl"), "TLSA\n");
    EXPECT_EQ(Complete("tarnelo-lookup -t m"), "MX\n") << "the obsolete MD and MF are not offered";
    EXPECT_EQ(Complete("tarnelo-lookup -f " TARNELO_DOCS_DIR "/tarnelo-lookup.b"),
              TARNELO_DOCS_DIR "/tarnelo-lookup.bash\n");
    // The lone newline comes from echo when COMPREPLY is empty.
    EXPECT_EQ(Complete("tarnelo-lookup --timeout 5"), "\n") << "a number is not completed";
}

} // namespace
