#include "LineFiles.h"

#include "Errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes the descriptor, and with it the lock, on every way out.
class TFileHandle {
public:
    explicit TFileHandle(int fd) noexcept : FFd(fd) {}
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    ~TFileHandle() { Close(); }
    int Get() const noexcept { return FFd; }
    bool IsOpen() const noexcept { return FFd >= 0; }
    // The close's own outcome: a file system may report a failed write only here.
    bool Close() noexcept {
        if (FFd < 0) {
            return true;
        }
        const int result = ::close(FFd);
        FFd = -1;
        return result == 0 || errno == EINTR;
    }

private:
    int FFd;
};

// The new text's file until it has taken the old one's place; removed on every other way out.
class TPendingFile {
public:
    explicit TPendingFile(std::string path) : FPath(std::move(path)) {}
    TPendingFile(const TPendingFile&) = delete;
    TPendingFile& operator=(const TPendingFile&) = delete;
    ~TPendingFile() {
        if (!FPath.empty()) {
            ::unlink(FPath.c_str());
        }
    }
    const std::string& Path() const noexcept { return FPath; }
    void Placed() noexcept { FPath.clear(); }

private:
    std::string FPath;
};

bool HasNul(const std::string& fileName) {
    return fileName.find('\0') != std::string::npos;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The name whose contents a write through fileName replaces: symbolic links followed to their
// end, the last one possibly dangling (a create through it makes its target). Empty on a loop.
std::string ReplacedPath(const std::string& fileName) {
    std::string path = fileName;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return path;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            return {};
        }
        target.resize(static_cast<size_t>(length));
        if (target.front() != '/') {
            target.insert(0, FolderOf(path) + "/");
        }
        path = target;
    }
    return {};
}

std::string HiddenSiblingPattern(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + base + ".tarnelo-new-XXXXXX";
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

} // namespace

void TextToLines(TStrings& list, std::string_view text) {
    TUpdateBatch batch(list);
    list.Clear();
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && text[i] != '\0') {
        const size_t start = i;
        while (i < n && text[i] != '\0' && text[i] != '\r' && text[i] != '\n') {
            ++i;
        }
        list.Add(std::string(text.substr(start, i - start)));
        if (i < n && text[i] == '\r') {
            ++i;
        }
        if (i < n && text[i] == '\n') {
            ++i;
        }
    }
}

void ReadLineFile(TStrings& list, const std::string& fileName) {
    if (HasNul(fileName)) {
        throw EFOpenError(fileName);
    }
    // Non-blocking so that a FIFO of that name cannot hang the open.
    const TFileHandle file(OpenRetrying(fileName.c_str(), O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (!file.IsOpen() || ::fstat(file.Get(), &st) != 0 || S_ISDIR(st.st_mode) ||
        ::flock(file.Get(), LOCK_SH | LOCK_NB) != 0) {
        throw EFOpenError(fileName);
    }
    TUpdateBatch batch(list);
    // In pieces, up to the first zero byte, which ends the text anyway: a huge or sparse file
    // costs only what it holds before that byte.
    std::string text;
    try {
        constexpr size_t Piece = size_t{64} * 1024;
        for (;;) {
            const size_t start = text.size();
            text.resize(start + Piece);
            const ssize_t got = ::read(file.Get(), text.data() + start, Piece);
            if (got < 0 && errno == EINTR) {
                text.resize(start);
                continue;
            }
            text.resize(start + (got > 0 ? static_cast<size_t>(got) : 0));
            if (got <= 0 || text.find('\0', start) != std::string::npos) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        throw EFOpenError(fileName);
    } catch (const std::length_error&) {
        throw EFOpenError(fileName);
    }
    TextToLines(list, text);
}

// The new text goes to a hidden file beside the old one, reaches the disk, and then takes the
// old one's name in one rename: whatever fails, and whenever the process dies, the name holds
// the old bytes or the whole new text.
void WriteLineFile(const TStrings& list, const std::string& fileName) {
    if (HasNul(fileName)) {
        throw EFCreateError(fileName);
    }
    const std::string path = ReplacedPath(fileName);
    if (path.empty()) {
        throw EFCreateError(fileName);
    }

    // The existing file is checked and held alone before anything is written.
    mode_t mode = 0666;
    bool existed = false;
    uid_t owner = 0;
    gid_t group = 0;
    const TFileHandle old(OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (old.IsOpen()) {
        struct stat st {};
        // Only a regular file: a FIFO or a device would take the text somewhere else, or block.
        // No write bit means read-only for the tool, root included.
        if (::fstat(old.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
            ::access(path.c_str(), W_OK) != 0 || ::flock(old.Get(), LOCK_EX | LOCK_NB) != 0) {
            throw EFCreateError(fileName);
        }
        existed = true;
        mode = st.st_mode & 07777;
        owner = st.st_uid;
        group = st.st_gid;
    } else if (errno != ENOENT) {
        throw EFCreateError(fileName);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    std::string pattern = HiddenSiblingPattern(path);
    TFileHandle fresh(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fresh.IsOpen()) {
        throw EFCreateError(fileName);
    }
    TPendingFile pending(pattern);
    // Not root: the group at least, where we belong to it; else the new file is simply ours.
    if (existed && ::fchown(fresh.Get(), owner, group) != 0 &&
        ::fchown(fresh.Get(), static_cast<uid_t>(-1), group) != 0) {
        errno = 0;
    }
    if (::fchmod(fresh.Get(), mode) != 0) {
        throw EFCreateError(fileName);
    }

    const std::string text = list.LinesToText();
    if (!WriteAll(fresh.Get(), text) || ::fsync(fresh.Get()) != 0 || !fresh.Close()) {
        throw EWriteError();
    }
    if (::rename(pending.Path().c_str(), path.c_str()) != 0) {
        throw EFCreateError(fileName);
    }
    pending.Placed();
    // The rename itself reaches the disk with the folder.
    const TFileHandle folder(OpenRetrying(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY));
    if (folder.IsOpen()) {
        (void)::fsync(folder.Get());
    }
}

bool IsExistingFile(const std::string& fileName) {
    struct stat st {};
    return !HasNul(fileName) && ::stat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
