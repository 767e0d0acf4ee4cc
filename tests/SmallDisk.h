#pragma once

// A small tmpfs of its own, mounted on a folder for one test and gone after it: a disk that can
// be filled. Mounting needs root; KeepMountsPrivate, called first thing in main, keeps such
// mounts inside the test process.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

class TSmallDisk {
public:
    TSmallDisk(const std::filesystem::path& where, const std::string& size) : FWhere(where) {
        std::filesystem::create_directory(where);
        FMounted =
            ::mount("tarnelo-test", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;
    ~TSmallDisk() {
        if (FMounted) {
            ::umount2(FWhere.c_str(), MNT_DETACH);
        }
    }
    bool Mounted() const { return FMounted; }

    static void KeepMountsPrivate() {
        if (::unshare(CLONE_NEWNS) == 0) {
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        }
    }

    // Takes every free byte, so that the next write runs out of room.
    void Fill() const {
        const int fd = ::open((FWhere / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }

private:
    std::filesystem::path FWhere;
    bool FMounted = false;
};
