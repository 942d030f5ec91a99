// A result file that is all or nothing: written beside its place under a temporary name,
// synced, and renamed over the place only when the run has succeeded.
#pragma once
#include <string>

#include "common/result.h"

namespace vok::cmdmint {

class OutputFile {
public:
    /// Creates the temporary file in the folder of `path` (so that the rename stays within one
    /// file system), with the mode a shell's ">" would give.
    static Result<OutputFile, std::string> create(const std::string& path);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    /// Removes the temporary file unless commit() succeeded.
    ~OutputFile();

    int fd() const { return fd_; }
    /// Syncs the file, renames it to the path and syncs the folder.
    Result<Unit, std::string> commit();

private:
    OutputFile(std::string path, std::string temporary, int fd)
        : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}
    std::string path_, temporary_;
    int fd_ = -1;
};

}  // namespace vok::cmdmint
