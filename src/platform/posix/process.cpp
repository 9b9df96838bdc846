// The process on POSIX: the signals and standard descriptors it is made
// safe with, the clock, the console, and whether standard error leads to
// the journal or a terminal.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/system.hpp"
#include "platform/primitives.hpp"
#include "platform/process.hpp"

namespace platform {
using namespace posix;

date_time local_time() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
            parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

void prepare_process() {
    (void)std::signal(SIGPIPE, SIG_IGN);
    // Past a file size limit a write fails with EFBIG, like a full disk,
    // instead of ending the run.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard descriptor would otherwise be reused by the next
    // open, and console text would land in a data file.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            owned_descriptor placeholder(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
            // Opened in the gap itself, it stays there.
            if (placeholder.get() == fd) (void)placeholder.release();
            if (placeholder.valid()) ::dup2(placeholder.get(), fd);
        }
    }
}

status console_write(console_stream stream, std::span<const std::byte> bytes) {
    return primitives::write_all(primitives::write_once,
                                 stream == console_stream::output ? STDOUT_FILENO : STDERR_FILENO,
                                 bytes)
        .failure;
}

std::string_view system_line_end() { return "\n"; }

// The variable alone says only that some stream of the process went to the
// journal; standard error may have been redirected since.
bool standard_error_is_journal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) return false;
    const std::string_view stream = named;
    const std::size_t colon = stream.find(':');
    if (colon == std::string_view::npos) return false;
    const auto device = whole_number(stream.substr(0, colon));
    const auto inode = whole_number(stream.substr(colon + 1));
    struct stat status_buffer {};
    if (!device || !inode || fstat(STDERR_FILENO, &status_buffer) != 0) return false;
    return static_cast<std::uint64_t>(status_buffer.st_dev) == *device &&
           static_cast<std::uint64_t>(status_buffer.st_ino) == *inode;
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool switches_ignore_case() { return false; }
}  // namespace platform
