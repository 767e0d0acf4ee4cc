// Many domains in one run through three real servers: every output says the same of every
// domain; the list's bounds, a pipe whose writer pauses, and the bytes of records in CSV and JSON
// Lines.

#include "DomainsFixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <map>

using namespace DomainsFixture;

namespace {

// What the brief line and the text block of a domain in each state start or hold.
const std::map<std::string, std::pair<std::string, std::string>> Said = {
    {"ok", {": 3 of 3 servers agree; ", "Agreement: 3 of 3 servers "}},
    {"differs", {": 2 of 3 servers agree; 127.124.0.242 differs", "Differs: 127.124.0.242: "}},
    {"no-answer", {": No answer from 3 of 3 servers", "No server gave an answer"}},
    {"no-clear-majority",
     {": No clear majority: 3 answers among 3 servers", "No clear majority: 3 answers"}},
    {"invalid-domain", {": invalid domain: it has an empty label", "Invalid domain: it has an "}},
};

TEST_F(ManyDomains, EveryOutputSaysTheSameOfEachDomain) {
    // Distinct() gives the domains in list order with their expected states; each output below is
    // indexed by that same order.
    const std::vector<TEntry> domains = Distinct();

    const TRun text = Run({}, false);
    EXPECT_EQ(text.Status, 3);
    std::vector<std::string> blocks;
    // Each block runs from "Domain: " up to and including the newline before the next "\nDomain:
    // ". The last block, where next is npos, takes the rest of the output, because substr with
    // npos reads to the end.
    for (size_t at = text.Out.find("Domain: "); at != std::string::npos;) {
        const size_t next = text.Out.find("\nDomain: ", at);
        blocks.push_back(text.Out.substr(at, next == std::string::npos ? next : next + 1 - at));
        at = next == std::string::npos ? next : next + 1;
    }
    ASSERT_EQ(blocks.size(), domains.size()) << text.Out;

    const TRun brief = Run({"--brief"});
    EXPECT_EQ(brief.Status, 3);
    const std::vector<std::string> briefLines = Lines(brief.Out);
    // There is one line per distinct domain and then two "Listed twice" lines, one for each
    // repeated entry. For --json those notes go to stderr, and CSV carries none.
    ASSERT_EQ(briefLines.size(), domains.size() + 2) << brief.Out;
    EXPECT_EQ(briefLines[domains.size()], "Listed twice: OK3.List.Test.");
    EXPECT_EQ(briefLines.back(), "Listed twice: bad..test");

    const TRun json = Run({"--json"});
    EXPECT_EQ(json.Status, 3);
    const std::vector<std::string> documents = Lines(json.Out);
    ASSERT_EQ(documents.size(), domains.size());
    EXPECT_NE(json.Err.find("Listed twice: OK3.List.Test.\n"), std::string::npos);

    const TRun csv = Run({"--csv"});
    EXPECT_EQ(csv.Status, 3);
    std::ofstream(FFolder.Path().string() + "/out.csv") << csv.Out;
    const nlohmann::json rows = PythonCsv(FFolder.Path().string() + "/out.csv");
    // The CSV has a header row naming 12 columns and then one row per domain, read back through
    // Python's csv parser so that quoting is checked as a reader sees it.
    ASSERT_EQ(rows.size(), domains.size() + 1);
    EXPECT_EQ(rows[0][0], "domain");
    EXPECT_EQ(rows[0].size(), 12u);
    EXPECT_EQ(csv.Out.find("Listed twice"), std::string::npos);

    for (size_t i = 0; i < domains.size(); ++i) {
        const TEntry& d = domains[i];
        SCOPED_TRACE(d.Name);
        // Said.at throws for a state that has no entry, which fails the test instead of skipping
        // the domain.
        const auto& [briefSays, textSays] = Said.at(d.State);
        // rfind(x, 0) == 0 is a prefix test: the block and the brief line must each start with the
        // domain.
        EXPECT_EQ(blocks[i].rfind("Domain: " + d.Name + "\n", 0), 0u) << blocks[i];
        EXPECT_NE(blocks[i].find("\n" + textSays), std::string::npos) << blocks[i];
        EXPECT_EQ(briefLines[i].rfind(d.Name + briefSays, 0), 0u) << briefLines[i];

        const nlohmann::json doc = nlohmann::json::parse(documents[i]);
        EXPECT_EQ(doc["domain"], d.Name);
        const nlohmann::json& row = rows[i + 1];
        EXPECT_EQ(row[0], d.Name);
        EXPECT_EQ(row[1], "mx");
        EXPECT_EQ(row[2], d.State);
        // An invalid domain's document has no summary, so the summary and column checks are
        // skipped for it.
        if (d.State == "invalid-domain") {
            EXPECT_EQ(doc["status"], "invalid-domain");
            continue;
        }
        const nlohmann::json& summary = doc["summary"];
        EXPECT_EQ(row[3], std::to_string(summary["agreement"].get<int>()));
        EXPECT_EQ(row[5], "3");
        EXPECT_EQ(summary["servers"], 3);
        EXPECT_EQ(summary["no_answer"].size(), d.State == "no-answer" ? 3u : 0u);
        EXPECT_EQ(summary["no_clear_majority"], d.State == "no-clear-majority");
        EXPECT_EQ(row[7], d.State == "differs" ? "127.124.0.242" : "");
        // Only the domains named ok... are checked for the exact joined answer, with the hosts
        // separated by " | ".
        if (d.State == "ok" && d.Name.rfind("ok", 0) == 0) {
            EXPECT_EQ(row[6], "10 mx1.list.test | 20 mx2.list.test");
        }
    }
    // Row 7 is the seventh domain after the header row: ok1 to ok5 fill rows 1 to 5 and moved1
    // fills row 6. Column 11 holds the finding codes.
    EXPECT_EQ(rows[7][11], "mx-nxdomain"); // nx.list.test, after ok1-5, moved1 and itself
}

TEST_F(ManyDomains, TheMonitoringPluginSumsUpAndIsCritical) {
    const TRun run = Run({"--nagios"});
    EXPECT_EQ(run.Status, 2) << run.Out;
    const std::vector<std::string> lines = Lines(run.Out);
    ASSERT_GE(lines.size(), 2u);
    // rtt_max varies from run to run, so its value is copied from the line itself. Critical 6 is 3
    // differing domains, 1 without a clear majority, 1 without an answer and 1 invalid; 22 + 0 + 6
    // = 28.
    EXPECT_EQ(lines[0],
              "TARNELO-MX CRITICAL - 3 of 28 domains differ: moved1.list.test, moved2.list.test, "
              "moved3.list.test; 1 of 28 domains has no clear majority: split.list.test; 1 of 28 "
              "domains got no answer: slow.list.test; 1 of 28 domains is invalid: bad..test | "
              "ok=22;;;0;28 warning=0;;;0;28 critical=6;;;0;28 rtt_max=" +
                  lines[0].substr(lines[0].rfind('=') + 1));
    EXPECT_LE(lines.size(), 21u);
    EXPECT_EQ(lines[1].rfind("moved1.list.test: Differs: 127.124.0.242: ", 0), 0u) << lines[1];

    // One domain: OK with its counts; a server without an answer is a warning; a usage error
    // is UNKNOWN.
    const TRun one = RunTool({"--nagios", "ok1.list.test", Servers[0], Servers[1]});
    EXPECT_EQ(one.Status, 0);
    EXPECT_EQ(one.Out.substr(0, one.Out.find(" rtt_max=")),
              "TARNELO-MX OK - ok1.list.test: 2 of 2 servers agree; 10 mx1.list.test, 20 "
              "mx2.list.test | agree=2;;;0;2 answering=2;;;0;2 stale_for_s=0s;;;0");
    // A domain whose MX is the null MX still counts as OK for the plugin.
    const TRun null = RunTool({"--nagios", "nullmx.list.test", Servers[0]});
    EXPECT_EQ(null.Status, 0) << null.Out;
    const TRun warning =
        RunTool({"--nagios", "--timeout", "300", "ok1.list.test", Servers[0], "127.124.0.9"});
    EXPECT_EQ(warning.Status, 1) << warning.Out;
    EXPECT_EQ(warning.Out.rfind("TARNELO-MX WARNING - ", 0), 0u);
    std::ofstream(ListFile()) << "ok1.list.test\nok2.list.test\n";
    const TRun silent = RunTool(
        {"--nagios", "--timeout", "300", "--domains", ListFile(), Servers[0], "127.124.0.9"});
    EXPECT_EQ(silent.Status, 1);
    EXPECT_EQ(silent.Out.substr(0, silent.Out.find(" rtt_max=")),
              "TARNELO-MX WARNING - 2 of 2 domains have a server without an answer: "
              "ok1.list.test, ok2.list.test | ok=0;;;0;2 warning=2;;;0;2 critical=0;;;0;2");
    // The label is built from -t even though parsing failed, and a usage error is UNKNOWN, status
    // 3, on stdout in plugin form.
    const TRun usage = RunTool({"--nagios", "-t", "TXT", "--no-such-option"});
    EXPECT_EQ(usage.Status, 3);
    EXPECT_EQ(usage.Out, "TARNELO-TXT UNKNOWN - unknown option '--no-such-option'\n");
}

TEST_F(ManyDomains, TheOtherModesCheckEachDomainAsARunOfItsOwn) {
    std::ofstream(ListFile()) << "split.list.test\nmoved1.list.test\nslow.list.test\n";
    const TRun auth = Run({"--auth", "--brief"});
    EXPECT_EQ(auth.Status, 3);
    // The zone's own servers give the reference: the third server's odd answer is no tie.
    EXPECT_EQ(auth.Out, "split.list.test: 1 of 3 servers agree; 127.124.0.242, 127.124.0.243 "
                        "differ (cached for up to 5m more)\n"
                        "moved1.list.test: 2 of 3 servers agree; 127.124.0.242 differs (cached "
                        "for up to 5m more)\n"
                        "slow.list.test: No answer from 3 of 3 servers\n");

    std::ofstream(ListFile()) << "ok1.list.test\nnx.list.test\n";
    // Each domain gets one row per check kind, with CRLF line ends. nx.list.test has no mail
    // hosts, so it gets no dane row.
    const TRun mail = Run({"--mail", "--csv", "--no-header"});
    EXPECT_EQ(mail.Status, 3);
    // A kind per row; DANE only where there are mail hosts to ask for.
    EXPECT_EQ(mail.Out, "ok1.list.test,mx,ok,3,3,3,10 mx1.list.test | 20 mx2.list.test,,0,0,0,\r\n"
                        "ok1.list.test,spf,problem,3,3,3,,,0,1,0,spf-none\r\n"
                        "ok1.list.test,dmarc,problem,3,3,3,,,0,1,0,dmarc-none\r\n"
                        "ok1.list.test,mta_sts,ok,3,3,3,,,0,0,0,\r\n"
                        "ok1.list.test,tls_rpt,ok,3,3,3,,,0,0,0,\r\n"
                        "ok1.list.test,dane,ok,3,3,3,,,0,0,0,\r\n"
                        "nx.list.test,mx,problem,3,3,3,,,0,1,0,mx-nxdomain\r\n"
                        "nx.list.test,spf,problem,3,3,3,,,0,1,0,spf-none\r\n"
                        "nx.list.test,dmarc,problem,3,3,3,,,0,1,0,dmarc-none\r\n"
                        "nx.list.test,mta_sts,ok,3,3,3,,,0,0,0,\r\n"
                        "nx.list.test,tls_rpt,ok,3,3,3,,,0,0,0,\r\n");
}

// A check whose findings no row reads still sets the row's status as it sets the exit status:
// the unsigned zone's chain cannot be followed through these servers.
TEST_F(ManyDomains, ARowIsNeverOkWhenTheRunIsNot) {
    // The one-domain run may end with 1 or 3 depending on what the servers give; the list run must
    // match it. A status of 1 maps to a no-answer row and a WARNING, and 3 maps to a problem row
    // and a CRITICAL.
    std::ofstream(ListFile()) << "ok1.list.test\n";
    const TRun one = RunTool({"--dnssec", "--timeout", "400", "ok1.list.test", Servers[0]});
    ASSERT_TRUE(one.Status == 1 || one.Status == 3) << one.Err << one.Summary;
    const TRun csv = RunTool({"--dnssec", "--csv", "--no-header", "--timeout", "400", "--domains",
                              ListFile(), Servers[0]});
    EXPECT_EQ(csv.Status, one.Status);
    EXPECT_EQ(csv.Out.rfind(std::string("ok1.list.test,mx,") +
                                (one.Status == 1 ? "no-answer," : "problem,"),
                            0),
              0u)
        << csv.Out;
    const TRun plugin =
        RunTool({"--dnssec", "--nagios", "--timeout", "400", "--domains", ListFile(), Servers[0]});
    EXPECT_EQ(plugin.Status, one.Status == 1 ? 1 : 2) << plugin.Out;
}

TEST_F(ManyDomains, RecordBytesStayInsideTheirFieldAndTheirLine) {
    std::ofstream(ListFile()) << "bytes.list.test\ncsv.list.test\n";
    const TRun json = Run({"-t", "TXT", "--json"});
    const std::vector<std::string> documents = Lines(json.Out);
    ASSERT_EQ(documents.size(), 2u) << json.Out;
    const nlohmann::json doc = nlohmann::json::parse(documents[0]);
    // In JSON the control bytes of the TXT record are written as \DDD escapes, and high bytes are
    // written as characters. The loop below checks that no raw byte under 0x20 is left; the bytes
    // of UTF-8 characters are all 0x80 or above.
    const std::string record = doc["summary"]["answer"][0].get<std::string>();
    EXPECT_NE(record.find("\\000\\001"), std::string::npos) << record;
    EXPECT_NE(record.find("\\010"), std::string::npos);
    EXPECT_NE(record.find("\u20ac"), std::string::npos) << "0x80 as the code page reads it";
    EXPECT_NE(record.find("\u00ff"), std::string::npos);
    for (const unsigned char c : record) {
        EXPECT_GE(c, 0x20) << "a control byte is escaped";
    }

    std::ofstream(ListFile()) << "csv.list.test\n=1+2.list.test\n";
    const TRun csv = Run({"-t", "TXT", "--csv"});
    std::ofstream(FFolder.Path().string() + "/out.csv") << csv.Out;
    const nlohmann::json rows = PythonCsv(FFolder.Path().string() + "/out.csv");
    ASSERT_EQ(rows.size(), 3u) << csv.Out;
    EXPECT_EQ(rows[1][6], "\"=HYPERLINK(\\\"x\\\",\\\"y\\\"), a\\010b\"");
    // A domain that starts with '=' gets a leading quote mark, so a spreadsheet never reads the
    // field as a formula.
    EXPECT_EQ(rows[2][0], "'=1+2.list.test") << "a formula is never a field's start";
    const TRun cname = RunTool(
        {"-t", "CNAME", "--csv", "--no-header", "formula.list.test", Servers[0], Servers[1]});
    std::ofstream(FFolder.Path().string() + "/cname.csv") << cname.Out;
    const nlohmann::json cnameRows = PythonCsv(FFolder.Path().string() + "/cname.csv");
    ASSERT_EQ(cnameRows.size(), 1u) << cname.Out;
    EXPECT_EQ(cnameRows[0][6], "'=cmd.list.test.");
}

TEST_F(ManyDomains, ListBoundsAreUsageErrorsBeforeAnythingIsSent) {
    const std::string longLine(4097, 'a');
    std::string million;
    for (size_t i = 0; i <= 1000000; ++i) {
        million += "d.test\n";
    }
    const struct {
        std::string Content; // empty: the path itself is given
        std::string Path;
        std::string Said;
    } cases[] = {
        {"ok1.list.test\n# note\n" + longLine + "\n", "",
         "line 3: a line is longer than 4096 bytes"},
        {"ok1.list.test\n" + longLine, "", "line 2: a line is longer than 4096 bytes"},
        {million, "", "line 1000001: more than 1000000 domains"},
        {"# nothing but a comment\n\n", "", "holds no domains"},
        {"", "/dev/zero", "is not a regular file or a pipe"},
        {"", "/tmp", "is not a regular file or a pipe"},
        {"", "/nonexistent/list", "cannot read the domain list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Said);
        std::string path = c.Path;
        if (path.empty()) {
            path = ListFile();
            std::ofstream(path) << c.Content;
        }
        // The front's query count is taken before each run and compared after it, proving that a
        // bad list stops the run before any query is sent.
        const size_t asked = Fronts[0]->Queries().size();
        const TRun run = RunTool({"--csv", "--domains", path, Servers[0]});
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Out, "") << "not even the header";
        EXPECT_NE(run.Err.find(c.Said), std::string::npos) << run.Err;
        EXPECT_EQ(Fronts[0]->Queries().size(), asked) << "nothing was sent";
        // The same bad lists given to the plugin give UNKNOWN, status 3, rather than the usage
        // status 2.
        const TRun plugin = RunTool({"--nagios", "--domains", path, Servers[0]});
        EXPECT_EQ(plugin.Status, 3);
        EXPECT_EQ(plugin.Out.rfind("TARNELO-MX UNKNOWN - ", 0), 0u) << plugin.Out;
    }
    // A line of 4096 bytes is read: its domain is too long, and says so in its place.
    std::ofstream(ListFile()) << std::string(4096, 'a') << "\r\nok1.list.test\n";
    // With its CRLF ending, the 4096-byte line still passes the line bound. It fails later as a
    // domain, and its error line stays in its place ahead of ok1.
    const TRun run = RunTool({"--brief", "--domains", ListFile(), Servers[0]});
    EXPECT_EQ(run.Status, 3);
    ASSERT_EQ(Lines(run.Out).size(), 2u) << run.Out;
    EXPECT_NE(run.Out.find(": invalid domain: "), std::string::npos);
    EXPECT_EQ(Lines(run.Out)[1].rfind("ok1.list.test: 1 of 1 servers agree", 0), 0u);
}

TEST_F(ManyDomains, AListFromAPipeStreamsAndIsCheckedAsItComes) {
    int in[2];
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    // In the child, all six original descriptors are closed after dup2. If it kept in[1] open, its
    // stdin would never reach end of file once the parent closes its own end.
    if (child == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            ::close(fd);
        }
        ::execl(TARNELO_LOOKUP, TARNELO_LOOKUP, "--csv", "--timeout", "400", "--domains", "-",
                Servers[0].c_str(), Servers[1].c_str(), nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    const std::string first = "ok1.list.test\nslow.list.test\nok2.list.test\n";
    // The parent has closed the ends it does not use and keeps in[1] open, so the tool sees no end
    // of file yet and must answer these three domains while it waits.
    ASSERT_EQ(::write(in[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The writer pauses: the rows of what it sent come meanwhile, in list order.
    const std::string rows = ReadLines(out[0], 4, 5000);
    // The four lines are the CSV header and one row each for the three domains sent, in list
    // order, including the domain with no answer.
    EXPECT_EQ(Lines(rows).size(), 4u) << rows;
    if (Lines(rows).size() == 4u) {
        EXPECT_EQ(Lines(rows)[1].rfind("ok1.list.test,mx,ok,", 0), 0u);
        EXPECT_EQ(Lines(rows)[2].rfind("slow.list.test,mx,no-answer,", 0), 0u);
        EXPECT_EQ(Lines(rows)[3].rfind("ok2.list.test,mx,ok,", 0), 0u);
    }
    // A bound is checked as the list streams: what came before stays written.
    const std::string rest = "ok3.list.test\n" + std::string(5000, 'x') + "\nok4.list.test\n";
    ASSERT_EQ(::write(in[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(in[1]);
    const std::string more = ReadLines(out[0], 100, 5000);
    const std::string said = ReadLines(err[0], 100, 1000);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(Lines(more).size(), 1u) << more;
    EXPECT_EQ(more.rfind("ok3.list.test,mx,ok,", 0), 0u) << more;
    EXPECT_NE(said.find("standard input line 5: a line is longer than 4096 bytes"),
              std::string::npos)
        << said;
    ::close(out[0]);
    ::close(err[0]);
}

// A field is quoted when it holds a comma, a quote, CR or LF, and its quotes are doubled. A field
// that starts with =, +, - or @ gets a leading quote mark inside the quotes, while an '=' later in
// the field is left alone.
TEST(CsvFields, QuotedAsTheRfcSaysAndNeverAFormula) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {"=SUM(A1)", "\"'=SUM(A1)\""},
        {"+1", "\"'+1\""},
        {"-1", "\"'-1\""},
        {"@x", "\"'@x\""},
        {"=\"q\"", "\"'=\"\"q\"\"\""},
        {"a=b", "a=b"},
    };
    for (const auto& [field, quoted] : cases) {
        EXPECT_EQ(CsvField(field), quoted) << field;
    }
}

} // namespace
