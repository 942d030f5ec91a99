#include "bin/cmdmint/batch_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/file.h"

namespace vok::cmdmint {

Result<HeldOutput, std::string> HeldOutput::open() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return HeldOutput(fd);
    std::string pattern = dir + "/cmdmint-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return err("cannot make a temporary file in " + dir + ": " + std::strerror(errno));
    ::unlink(pattern.c_str());
    return HeldOutput(fd);
}

HeldOutput::~HeldOutput() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Unit, std::string> HeldOutput::append(std::string_view text) {
    if (auto w = write_all(fd_, text); !w) return err("cannot write the temporary file: " + w.error());
    return Unit{};
}

Result<Unit, std::string> HeldOutput::copy_to(int to) const {
    std::vector<char> buffer(std::size_t{1} << 20U);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(std::string("cannot read the temporary file: ") + std::strerror(errno));
        if (n == 0) return Unit{};
        if (auto w = write_all(to, {buffer.data(), static_cast<std::size_t>(n)}); !w)
            return err("cannot write the result: " + w.error());
        at += n;
    }
}

}  // namespace vok::cmdmint
