#include "ServerList.h"

#include "ByteStrings.h"
#include "CodePage.h"
#include "Errors.h"
#include "LineFiles.h"
#include "ListLines.h"
#include "Servers.h"
#include "StringLists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace {

constexpr size_t MaxLineBytes = MaxListLineBytes;
constexpr size_t MaxServers = MaxListEntries;

std::string Quoted(std::string_view text) {
    return QuotedListText(text);
}

// One line of a list: its entry, with white space around it and dig's "@" taken off, and its
// comment (after a # at the line's start or after white space), which labels the entry. Either
// is empty when the line has none; Blank when nothing stands before the comment.
struct TListLine {
    std::string_view Entry;
    std::string_view Comment;
    bool Blank = true;
};

TListLine ListLineOf(std::string_view line) {
    const TListLineParts parts = SplitListLine(line);
    return {WithoutDigAt(parts.Entry), parts.Comment, parts.Entry.empty()};
}

// What is wrong with an entry that is no server, as the user reads it; inList: a line of a list,
// where a comment may have been meant.
std::string InvalidServer(std::string_view entry, bool inList) {
    std::string message = "invalid server " + Quoted(entry);
    // With a scheme, a port or brackets, the fault may lie elsewhere than in the host.
    if (entry.find_first_of(":[") != std::string_view::npos) {
        return message;
    }
    message += ": neither an address nor a host name (letters, digits, hyphens and dots)";
    if (inList && entry.find('#') != std::string_view::npos) {
        message += "; a comment starts with a # after white space";
    }
    return message;
}

class TListReader {
public:
    TListReader(const std::string& name, TCompactStrings& servers, TServerLabels& labels,
                std::ostream& err)
        : FName(name), FServers(servers), FLabels(labels), FErr(err) {}

    // Reads the whole list before anything is asked; false (reported) when it cannot be had or
    // breaks a bound.
    bool Read() {
        int fd = STDIN_FILENO;
        if (FName != "-") {
            fd = ::open(FName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                return Fail("cannot read the server list " + Quoted(FName) + ": " +
                            std::strerror(errno));
            }
            struct stat st {};
            // A device or a folder is no list: /dev/zero would never end.
            if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
                ::close(fd);
                return Fail("the server list " + Quoted(FName) +
                            " is not a regular file or a pipe");
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        const bool ok = ReadFrom(fd);
        if (fd != STDIN_FILENO) {
            ::close(fd);
        }
        FServers.ShrinkToFit();
        FLabels.ShrinkToFit();
        return ok;
    }

private:
    bool ReadFrom(int fd) {
        std::string line;
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return Fail("cannot read the server list " + Quoted(FName) + ": " +
                            std::strerror(errno));
            }
            if (got == 0) {
                return line.empty() || Take(line);
            }
            for (std::string_view rest(chunk, static_cast<size_t>(got)); !rest.empty();) {
                const size_t end = rest.find('\n');
                const std::string_view piece = rest.substr(0, end);
                if (line.size() + piece.size() > MaxLineBytes) {
                    return Fail(Where(FLine + 1) + "a line is longer than " +
                                std::to_string(MaxLineBytes) + " bytes");
                }
                line.append(piece);
                if (end == std::string_view::npos) {
                    break;
                }
                if (!Take(line)) {
                    return false;
                }
                line.clear();
                rest.remove_prefix(end + 1);
            }
        }
    }

    bool Take(const std::string& line) {
        ++FLine;
        const TListLine listed = ListLineOf(line);
        if (listed.Blank) {
            return true;
        }
        if (FServers.Size() == MaxServers) {
            return Fail(Where(FLine) + "more than " + std::to_string(MaxServers) + " servers");
        }
        if (!ParseServer(listed.Entry).Valid) {
            return Fail(Where(FLine) + InvalidServer(listed.Entry, true));
        }
        if (!listed.Comment.empty()) {
            FLabels.Add(FServers.Size(), std::string(listed.Comment));
        }
        FServers.Add(listed.Entry);
        return true;
    }

    std::string Where(size_t line) const {
        return (FName == "-" ? std::string("standard input") : Quoted(FName)) + " line " +
               std::to_string(line) + ": ";
    }

    bool Fail(const std::string& message) {
        FErr << Program << ": " << message << '\n';
        return false;
    }

    const std::string& FName;
    TCompactStrings& FServers;
    TServerLabels& FLabels;
    std::ostream& FErr;
    size_t FLine = 0;
};

} // namespace

TStop CollectServers(TOptions& options, std::ostream& err) {
    if (!options.ServersFile.empty()) {
        if (!TListReader(options.ServersFile, options.Servers, options.Labels, err).Read()) {
            return 2;
        }
        if (options.Servers.Empty()) {
            err << Program << ": " << Quoted(options.ServersFile) << " holds no servers\n";
            return 2;
        }
        return std::nullopt;
    }
    const bool windowList = options.Servers.Empty();
    if (windowList) {
        const std::string listFile = "dns.txt";
        if (!IsExistingFile(listFile)) {
            err << Program << ": no SERVER given and no dns.txt in the working directory\n";
            return 2;
        }
        try {
            // Read exactly as the window reads it.
            TStringList servers;
            ReadLineFile(servers, listFile);
            for (const std::string& s : servers.Items()) {
                options.Servers.Add(WithoutDigAt(AnsiToUtf8(s)));
            }
        } catch (const Exception& e) {
            err << Program << ": " << AnsiToUtf8(e.Message()) << '\n';
            return 2;
        }
        if (options.Servers.Empty()) {
            err << Program << ": dns.txt holds no servers\n";
            return 2;
        }
    }
    // --pane asks each entry as the window does, whatever it holds.
    if (!options.Pane) {
        for (size_t i = 0; i < options.Servers.Size(); ++i) {
            const TServerEntry entry = ParseServer(options.Servers[i]);
            if (!entry.Valid) {
                // The window's list is read line by line: its line is where to look.
                const std::string where =
                    windowList ? "'dns.txt' line " + std::to_string(i + 1) + ": " : "";
                return UsageError(err, where + InvalidServer(options.Servers[i], windowList));
            }
            // The window asks every line of its list over UDP: the list means the same to both.
            if (windowList && entry.Kind != TChannelKind::Datagram) {
                return UsageError(err, "dns.txt is the window's list of plain servers: give " +
                                           Quoted(options.Servers[i]) +
                                           " as an argument or with -f");
            }
            options.AnySecure = options.AnySecure || entry.Kind != TChannelKind::Datagram;
        }
        if (options.AuthVia && !options.AuthVia->Valid) {
            return UsageError(err,
                              "invalid server " + Quoted(options.AuthViaText) + " for --auth-via");
        }
    }
    return std::nullopt;
}
