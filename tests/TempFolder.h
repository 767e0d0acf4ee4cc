#pragma once

// A fresh folder that is the working directory for one test; on the way out the old working
// directory comes back and the folder goes, read-only entries included.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

class TTempWorkingFolder {
public:
    explicit TTempWorkingFolder(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        FPath = pattern;
        FOldCwd = std::filesystem::current_path();
        std::filesystem::current_path(FPath);
    }
    TTempWorkingFolder(const TTempWorkingFolder&) = delete;
    TTempWorkingFolder& operator=(const TTempWorkingFolder&) = delete;
    ~TTempWorkingFolder() {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::current_path(FOldCwd, ec);
        fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& entry : fs::recursive_directory_iterator(FPath, ec)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(FPath, ec);
    }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
    std::filesystem::path FOldCwd;
};
