#include "bin/cmdmint/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vok::cmdmint {
namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<OutputFile, std::string> OutputFile::create(const std::string& path) {
    std::string temporary = path + ".cmdmint-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return err("cannot create a temporary file beside " + path + ": " + std::strerror(errno));
    const mode_t mask = ::umask(0);
    (void)::umask(mask);
    (void)::fchmod(fd, 0666 & ~mask);
    return OutputFile(path, std::move(temporary), fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.temporary_.clear();
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<Unit, std::string> OutputFile::commit() {
    if (::fsync(fd_) != 0) return err("cannot write " + path_ + ": " + std::strerror(errno));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return err("cannot write " + path_ + ": " + std::strerror(errno));
    if (::rename(temporary_.c_str(), path_.c_str()) != 0)
        return err("cannot rename the temporary file to " + path_ + ": " + std::strerror(errno));
    temporary_.clear();
    const int dir = ::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return Unit{};
}

}  // namespace vok::cmdmint
