/*
 * Reads and writes line-per-entry files through POSIX descriptors. ReadLineFile takes a shared
 * lock, reads up to the file's size in one call and hands the bytes to TextToLines. WriteLineFile
 * empties an existing file only after taking an exclusive lock, then writes LinesToText in one
 * call. TFileHandle closes each descriptor, and so drops its lock, on every exit.
 */
#include "LineFiles.h"

#include "Errors.h"

#include <cerrno>
#include <fcntl.h>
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
    ~TFileHandle() {
        if (FFd >= 0) {
            ::close(FFd);
        }
    }
    int Get() const noexcept { return FFd; }
    bool IsOpen() const noexcept { return FFd >= 0; }

private:
    int FFd;
};

bool HasNul(const std::string& fileName) {
    return fileName.find('\0') != std::string::npos;
}

// Repeats the open while a signal interrupts it; O_CLOEXEC keeps the descriptor from passing to
// programs started with exec.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the file for writing the way a create with no sharing does: the existing file, if
// any, is neither cut nor changed until we know we may write it and hold it alone.
int OpenForCreate(const std::string& fileName) {
    // O_EXCL succeeds only for a new file; an existing one is reopened below without O_TRUNC, so
    // its bytes stay until the caller truncates it under the lock.
    int fd = OpenRetrying(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        return fd;
    }
    if (errno != EEXIST) {
        return -1;
    }
    fd = OpenRetrying(fileName.c_str(), O_RDWR);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    // No write bit means read-only for the tool, root included.
    if (::fstat(fd, &st) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void TextToLines(TStrings& list, std::string_view text) {
    TUpdateBatch batch(list);
    list.Clear();
    size_t i = 0;
    const size_t n = text.size();
    // A zero byte ends the text, and a last line end adds no empty line: "a\r\nb\0c" gives a and
    // b.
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
    // With LOCK_NB, an exclusive lock held elsewhere makes this fail at once instead of waiting.
    if (!file.IsOpen() || ::fstat(file.Get(), &st) != 0 || S_ISDIR(st.st_mode) ||
        ::flock(file.Get(), LOCK_SH | LOCK_NB) != 0) {
        throw EFOpenError(fileName);
    }
    TUpdateBatch batch(list);
    std::string text(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, '\0');
    ssize_t got = 0;
    if (!text.empty()) {
        do {
            got = ::read(file.Get(), text.data(), text.size());
        } while (got < 0 && errno == EINTR);
    }
    // A failed read gives empty text; a short read keeps just the bytes received.
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    TextToLines(list, text);
}

void WriteLineFile(const TStrings& list, const std::string& fileName) {
    if (HasNul(fileName)) {
        throw EFCreateError(fileName);
    }
    const TFileHandle file(OpenForCreate(fileName));
    // Any other lock on the file makes this fail before anything is truncated.
    if (!file.IsOpen() || ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        throw EFCreateError(fileName);
    }
    struct stat st {};
    // Only a regular file is truncated; a device or FIFO is written to as it is.
    if (::fstat(file.Get(), &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(file.Get(), 0) != 0)) {
        throw EFCreateError(fileName);
    }
    const std::string text = list.LinesToText();
    if (text.empty()) {
        return;
    }
    ssize_t written = 0;
    do {
        written = ::write(file.Get(), text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0 || static_cast<size_t>(written) < text.size()) {
        throw EWriteError();
    }
}

bool IsExistingFile(const std::string& fileName) {
    struct stat st {};
    // A name with a zero byte counts as absent; stat follows symbolic links, so a link to a file
    // counts.
    return !HasNul(fileName) && ::stat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
