// Line-list files: the format in both directions, and every file error with what survives it.

#include "Errors.h"
#include "LineFiles.h"

#include "SmallDisk.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using TLines = std::vector<std::string>;

// Runs each test in a fresh folder that is also the working directory.
class LineFiles : public ::testing::Test {
protected:
    // Put and Contents both use binary streams, so CR and LF bytes pass unchanged in either
    // direction.
    static void Put(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    static std::string Contents(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A TStringList filled through its own Add, one call per line, in order.
    struct TListOf : TStringList {
        explicit TListOf(const TLines& lines) {
            for (const auto& l : lines) {
                Add(l);
            }
        }
    };
    static TListOf List(const TLines& lines) { return TListOf(lines); }

    // Each test gets its own fixture object, and so its own folder.
    TTempWorkingFolder FFolder{"tarnelo-lines"};
};

struct TReadCase {
    const char* Label;
    std::string Bytes;
    TLines Lines;
};

TEST_F(LineFiles, ReadingLineEnds) {
    // CR, LF and CR LF each end one line, but LF then CR, or CR then CR, count as two ends with an
    // empty line between. A zero byte ends the file and keeps only the text before it on its line.
    // The first zero-byte literal is given its length, 3 + 3 + 2 + 1 + 2 + 2 + 3 = 16 bytes,
    // because the char pointer constructor would stop at the zero.
    const TReadCase cases[] = {
        {"empty file", "", {}},
        {"CR LF alone", "\r\n", {""}},
        {"no final line end", "a\r\nb", {"a", "b"}},
        {"LF only", "a\nb\n", {"a", "b"}},
        {"CR only", "a\rb\r", {"a", "b"}},
        {"LF CR is two ends", "a\n\rb", {"a", "", "b"}},
        {"CR CR is two ends", "a\r\rb", {"a", "", "b"}},
        {"zero byte in the third line",
         std::string("a\r\nb\r\ncc\0dd\r\ne\r\n", 16),
         {"a", "b", "cc"}},
        {"zero byte opens the third line", std::string("a\r\nb\r\n\0dd\r\n", 11), {"a", "b"}},
        {"spaces and empty lines kept", "  a \r\n\r\n\tb\r\n", {"  a ", "", "\tb"}},
        {"8-bit bytes pass", "Dom\xE6ne\r\n\x81\r\n", {"Dom\xE6ne", "\x81"}},
    };
    for (const auto& c : cases) {
        Put("list.txt", c.Bytes);
        // Starting from a non-empty list shows that reading replaces the list's contents rather
        // than appending to them.
        auto list = List({"old"});
        ReadLineFile(list, "list.txt");
        EXPECT_EQ(list.Items(), c.Lines) << c.Label;
    }
}

TEST_F(LineFiles, WritingAndRoundTrip) {
    // Every entry, including the last, is followed by CR LF, so an empty list writes an empty file
    // and a single empty entry writes just CR LF.
    const std::pair<TLines, std::string> cases[] = {
        {{}, ""},
        {{""}, "\r\n"},
        {{"a", "b"}, "a\r\nb\r\n"},
        {{" 10.0.0.1 ", "", "ns.example.org"}, " 10.0.0.1 \r\n\r\nns.example.org\r\n"},
    };
    for (const auto& [lines, bytes] : cases) {
        WriteLineFile(List(lines), "dns.txt");
        EXPECT_EQ(Contents("dns.txt"), bytes);
        TStringList back;
        ReadLineFile(back, "dns.txt");
        EXPECT_EQ(back.Items(), lines);
    }
    // Entries are written as they stand; a LF inside one becomes a line end when read back.
    WriteLineFile(List({"a\nb"}), "dns.txt");
    TStringList back;
    ReadLineFile(back, "dns.txt");
    EXPECT_EQ(back.Items(), (TLines{"a", "b"})) << "an entry with a LF reads back as two";
}

TEST_F(LineFiles, ReplacingCutsTheOldContents) {
    // The file shrinks from 1000 bytes to 3, so no tail of the old contents may be left behind.
    Put("dns.txt", std::string(1000, 'x'));
    WriteLineFile(List({"a"}), "dns.txt");
    EXPECT_EQ(Contents("dns.txt"), "a\r\n");
}

TEST_F(LineFiles, MissingFileOrFolderCannotBeOpened) {
    // A folder with the file's name counts as neither an existing file nor an openable one.
    fs::create_directory("dns.txt");
    EXPECT_FALSE(IsExistingFile("dns.txt"));
    EXPECT_FALSE(IsExistingFile("missing.txt"));
    Put("real.txt", "x");
    EXPECT_TRUE(IsExistingFile("real.txt"));
    for (const char* name : {"dns.txt", "missing.txt"}) {
        auto list = List({"kept"});
        try {
            ReadLineFile(list, name);
            ADD_FAILURE() << name << " opened";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(e.Message(), std::string("Cannot open file ") + name);
        }
        // A failed read leaves the list as it was.
        EXPECT_EQ(list.Items(), TLines{"kept"});
    }
    try {
        WriteLineFile(List({"a"}), "dns.txt");
        ADD_FAILURE() << "wrote over a folder";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message(), "Cannot create file dns.txt");
    }
    // A missing folder also fails at create time.
    EXPECT_THROW(WriteLineFile(List({"a"}), "no-such-folder/x.txt"), EFCreateError);
}

TEST_F(LineFiles, ReadOnlyFileIsReadButNeverWritten) {
    Put("dns.txt", "old\r\n");
    fs::permissions("dns.txt",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    TStringList list;
    ReadLineFile(list, "dns.txt");
    EXPECT_EQ(list.Items(), TLines{"old"});
    EXPECT_THROW(WriteLineFile(List({"new"}), "dns.txt"), EFCreateError);
    EXPECT_EQ(Contents("dns.txt"), "old\r\n");
}

TEST_F(LineFiles, FilesInUseByOthers) {
    Put("dns.txt", "old\r\n");
    // This is a second open of the same file; flock locks belong to the open file description, so
    // its lock conflicts with the tested code's own opens even within this process.
    const int other = ::open("dns.txt", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);

    ASSERT_EQ(::flock(other, LOCK_EX), 0); // another program writing it
    auto list = List({"kept"});
    EXPECT_THROW(ReadLineFile(list, "dns.txt"), EFOpenError);
    EXPECT_EQ(list.Items(), TLines{"kept"});
    EXPECT_THROW(WriteLineFile(List({"new"}), "dns.txt"), EFCreateError);

    // A shared lock lets a reader in but still blocks the writer, which must fail before it cuts
    // or replaces anything.
    ASSERT_EQ(::flock(other, LOCK_SH), 0); // another program reading it
    ReadLineFile(list, "dns.txt");
    EXPECT_EQ(list.Items(), TLines{"old"});
    EXPECT_THROW(WriteLineFile(List({"new"}), "dns.txt"), EFCreateError);
    EXPECT_EQ(Contents("dns.txt"), "old\r\n") << "nothing is cut before the file is ours";
    ::close(other);

    // With the other descriptor closed, no lock remains and the write succeeds.
    WriteLineFile(List({"new"}), "dns.txt");
    EXPECT_EQ(Contents("dns.txt"), "new\r\n");
}

TLines Servers(int count, const std::string& stem) {
    TLines lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(stem + std::to_string(i) + ".example.net");
    }
    return lines;
}

// What a folder holds besides the given names: a pending file left behind shows up here.
std::vector<std::string> Leftovers(const fs::path& folder, const std::vector<std::string>& known) {
    // Only the file name is compared, so known holds plain names within folder.
    std::vector<std::string> extra;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            extra.push_back(name);
        }
    }
    return extra;
}

TEST_F(LineFiles, FullDiskKeepsTheOldFileWhole) {
    // A 64k tmpfs holds the 292-line file; Fill then takes the rest of the space, so the 293-line
    // write must run out of room.
    const TSmallDisk disk("disk", "64k");
    ASSERT_TRUE(disk.Mounted()) << "the tests mount a tmpfs, as root";
    const auto old = List(Servers(292, "ns"));
    WriteLineFile(old, "disk/dns.txt");
    const std::string before = Contents("disk/dns.txt");
    disk.Fill();

    try {
        WriteLineFile(List(Servers(293, "ns")), "disk/dns.txt");
        ADD_FAILURE() << "no error on a full disk";
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message(), "Stream write error");
    }
    EXPECT_EQ(Contents("disk/dns.txt"), before);
    // The failed write leaves neither a changed file nor a pending one; filler is listed as known
    // beside dns.txt.
    EXPECT_EQ(Leftovers("disk", {"dns.txt", "filler"}), std::vector<std::string>{});
}

TEST_F(LineFiles, AKilledWriterLeavesTheOldOrTheNewFile) {
    // 60000 lines per text make each write long enough to be killed partway through.
    const auto first = List(Servers(60000, "first-"));
    const auto second = List(Servers(60000, "second-"));
    WriteLineFile(first, "dns.txt");
    const std::string texts[] = {first.LinesToText(), second.LinesToText()};
    // A fixed seed gives the same kill delays on every run.
    std::srand(12345);
    for (int round = 0; round < 25; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child writes the two lists in turn until it is killed, so it never reaches the
            // parent's code below.
            for (int i = 0;; ++i) {
                WriteLineFile(i % 2 == 0 ? second : first, "dns.txt");
            }
        }
        ::usleep(static_cast<useconds_t>(1000 + std::rand() % 40000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The delay is 1000 + rand() % 40000 microseconds, about 1 to 41 ms; whenever the kill
        // lands, the file must equal one whole text, never a mix or a cut.
        const std::string now = Contents("dns.txt");
        EXPECT_TRUE(now == texts[0] || now == texts[1])
            << "round " << round << ": " << now.size() << " bytes";
        for (const auto& name : Leftovers(".", {"dns.txt"})) {
            fs::remove(name); // a killed process cannot clean up its pending file
        }
    }
}

TEST_F(LineFiles, ReplacingKeepsLinksModeAndOwner) {
    fs::create_directory("real");
    Put("real/list.txt", "old\r\n");
    fs::create_symlink("real/list.txt", "dns.txt");
    // Writing through a symlink replaces the target's contents and keeps the link itself.
    WriteLineFile(List({"new"}), "dns.txt");
    EXPECT_TRUE(fs::is_symlink("dns.txt")) << "a link stays a link";
    EXPECT_EQ(Contents("real/list.txt"), "new\r\n");

    fs::create_symlink("real/missing.txt", "dangling.txt");
    WriteLineFile(List({"made"}), "dangling.txt");
    EXPECT_EQ(Contents("real/missing.txt"), "made\r\n") << "a dangling link's target is created";

    Put("owned.txt", "old\r\n");
    ASSERT_EQ(::chmod("owned.txt", 0640), 0);
    // Changing the owner to another user needs root; the replacement must keep mode 0640 and that
    // owner and group.
    ASSERT_EQ(::chown("owned.txt", 65534, 65534), 0) << "the tests run as root";
    WriteLineFile(List({"new"}), "owned.txt");
    struct stat st {};
    ASSERT_EQ(::stat("owned.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);

    // Another hard link keeps the old text: the name gets a new file.
    Put("linked.txt", "old\r\n");
    fs::create_hard_link("linked.txt", "other-name.txt");
    // The write puts a new file under the name instead of rewriting the shared one, so the second
    // name keeps the old text.
    WriteLineFile(List({"new"}), "linked.txt");
    EXPECT_EQ(Contents("linked.txt"), "new\r\n");
    EXPECT_EQ(Contents("other-name.txt"), "old\r\n");

    // None of the writes above may leave a pending file behind.
    EXPECT_EQ(Leftovers(".", {"real", "dns.txt", "dangling.txt", "owned.txt", "linked.txt",
                              "other-name.txt"}),
              std::vector<std::string>{});
}

TEST_F(LineFiles, OnlyARegularFileIsReplaced) {
    // A FIFO, /dev/full and /dev/null are not regular files; each must be refused with the create
    // error naming it.
    ASSERT_EQ(::mkfifo("dns.txt", 0644), 0);
    const auto big = List(Servers(10000, "ns")); // more than a pipe holds
    for (const char* name : {"dns.txt", "/dev/full", "/dev/null"}) {
        try {
            WriteLineFile(big, name);
            ADD_FAILURE() << name << " was written";
        } catch (const EFCreateError& e) {
            EXPECT_EQ(e.Message(), std::string("Cannot create file ") + name);
        }
    }
    EXPECT_EQ(Leftovers(".", {"dns.txt"}), std::vector<std::string>{});
}

TEST_F(LineFiles, HugeSparseFileEndsAtItsFirstZeroByte) {
    const TSmallDisk disk("disk", "1m");
    ASSERT_TRUE(disk.Mounted());
    Put("disk/dns.txt", "a\r\nb");
    // 4 << 40 bytes is 4 TiB, sparse on a 1 MB tmpfs; its hole reads as zero bytes, so reading
    // stops right after "a\r\nb" instead of running through terabytes.
    ASSERT_EQ(::truncate("disk/dns.txt", off_t{4} << 40), 0);
    TStringList list;
    ReadLineFile(list, "disk/dns.txt");
    EXPECT_EQ(list.Items(), (TLines{"a", "b"}));
}

TEST_F(LineFiles, RelativeNamesFollowTheWorkingDirectory) {
    fs::create_directory("other");
    Put("dns.txt", "here\r\n");
    fs::current_path("other");
    // Relative names are resolved against the current directory at each call, so from inside other
    // the parent's dns.txt is not seen and the write lands in other.
    EXPECT_FALSE(IsExistingFile("dns.txt"));
    WriteLineFile(List({"there"}), "dns.txt");
    fs::current_path("..");
    EXPECT_EQ(Contents("dns.txt"), "here\r\n");
    EXPECT_EQ(Contents("other/dns.txt"), "there\r\n");
}

class TFailingList : public TStringList {
public:
    // Throws when asked to add "boom", so a read of a file holding that line stops partway.
    void Add(const std::string& s) override {
        if (s == "boom") {
            throw Exception("boom");
        }
        TStringList::Add(s);
    }
};

TEST_F(LineFiles, BatchIsClosedWhenAStepFails) {
    Put("dns.txt", "a\r\nboom\r\n");
    TFailingList list;
    EXPECT_THROW(ReadLineFile(list, "dns.txt"), Exception);
    // An update count of zero means whatever batch the reader or TextToLines opened was closed
    // while the exception passed out.
    EXPECT_EQ(list.UpdateCount(), 0);
    EXPECT_THROW(TextToLines(list, "boom"), Exception);
    EXPECT_EQ(list.UpdateCount(), 0);
}

} // namespace

int main(int argc, char** argv) {
    // Runs once, before gtest reads its flags and before any test mounts a disk.
    TSmallDisk::KeepMountsPrivate();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
