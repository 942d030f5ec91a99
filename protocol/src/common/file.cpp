#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/secure.h"
#include "common/utf8.h"

namespace vok {
namespace {

std::string os_error(const std::string& what, int code) { return what + ": " + std::strerror(code); }

}  // namespace

Result<SecureString, std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(os_error("cannot open " + path, errno));
    SecureString data;
    // Sized up front, so that growing it leaves no stray copies of a key file on the heap.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    std::size_t used = 0;  // how much of buffer has held file bytes
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            wipe(buffer, used);
            return err(os_error("cannot read " + path, code));
        }
        if (got == 0) break;
        used = std::max(used, static_cast<std::size_t>(got));
        data.append(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    ::close(fd);
    // Private key files pass through here: leave no copy of them on the stack.
    wipe(buffer, used);
    return data;
}

Result<SecureString, std::string> read_text_file(const std::string& path) {
    auto data = read_file(path);
    if (!data) return data;
    if (auto fault = describe_utf8_error(data->view()); !fault.empty()) return err(path + ": " + fault);
    return data;
}

Result<Unit, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return err(os_error("write failed", errno));
        }
        if (put == 0) return err("write failed: no bytes were written");
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return Unit{};
}

}  // namespace vok
