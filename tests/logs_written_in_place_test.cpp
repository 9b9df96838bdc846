// Logs written in place, keeping their length: a run that finds the note of
// a whole copy of such a log trusts it only where the backup holds the
// log's whole text, whatever the log's time says, so that no line written
// over the copied text is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

std::int64_t modified_of(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(stat(file.c_str(), &status), 0);
    return std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// A logger that preallocates its log and writes its lines through a shared
// mapping, with the log's descriptor closed: the log keeps its length, and
// a line written into a page already dirty leaves its time as it was.
class mapped_log {
public:
    static constexpr std::size_t size = std::size_t{64} * 1024;
    // Where each batch of lines goes: the first at the start, the later
    // ones in pages of the middle that are dirtied before the first run.
    static constexpr std::size_t middle = std::size_t{20} * 1024;

    explicit mapped_log(const std::filesystem::path& file) {
        const int descriptor = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor == -1) return;
        if (ftruncate(descriptor, size) == 0) {
            void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
            if (mapped != MAP_FAILED) bytes_ = static_cast<char*>(mapped);
        }
        close(descriptor);
        if (bytes_ == nullptr) return;
        // Dirties the middle pages with the zeros they hold.
        for (std::size_t at = middle; at < middle + std::size_t{16} * 1024; at += 4096)
            bytes_[at] = '\0';
    }
    ~mapped_log() { let_go(); }
    mapped_log(const mapped_log&) = delete;
    mapped_log& operator=(const mapped_log&) = delete;

    [[nodiscard]] bool mapped() const { return bytes_ != nullptr; }

    // Writes the lines "line first" to "line last - 1" at the place given.
    void write_lines(std::size_t& at, int first, int last) {
        for (int line = first; line < last; ++line) {
            const std::string text = "line " + std::to_string(line) + "\n";
            std::memcpy(bytes_ + at, text.data(), text.size());
            at += text.size();
        }
    }

    void let_go() {
        if (bytes_ != nullptr) munmap(bytes_, size);
        bytes_ = nullptr;
    }

private:
    char* bytes_ = nullptr;
};

// Lines are written before the first of three runs, between the runs and
// before a last run, once the logger has let the log go: every line is in
// the backup. Each batch after the first goes over text that a run copied,
// so that run's successor copies the log whole again.
TEST(logs_written_in_place, through_a_mapping_lose_no_line) {
    if (run_support::under_wine())
        GTEST_SKIP() << "the logger's mapping is a Linux one, which Wine's sharing rules do not "
                        "see";
    scratch directory;
    mapped_log logger(directory.path(source_log));
    ASSERT_TRUE(logger.mapped()) << "the log could not be mapped";
    std::size_t start = 0;
    std::size_t middle = mapped_log::middle;
    logger.write_lines(start, 0, 40);
    const std::string kept = expected::console(expected::backed_up + expected::not_removed);

    int lines = 40;
    int times_unchanged = 0;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        EXPECT_EQ(directory.run().console, kept) << "the log did not stay under its mapping";
        const std::int64_t before = modified_of(directory.path(source_log));
        logger.write_lines(middle, lines, lines + 40);
        lines += 40;
        if (modified_of(directory.path(source_log)) == before) ++times_unchanged;
    }
    logger.let_go();
    EXPECT_EQ(directory.run().console, expected::successful_run);
    ASSERT_GT(times_unchanged, 0)
        << "every write through the mapping moved the log's time, as writes into clean pages do";

    // The preallocated zeros between the lines are copied with them.
    std::string backup = directory.read(backup_file).value_or("");
    std::erase(backup, '\0');
    std::vector<int> seen(static_cast<std::size_t>(lines), 0);
    for (const int number : run_support::numbered_lines(backup))
        if (number >= 0 && number < lines) ++seen[static_cast<std::size_t>(number)];
    for (int line = 0; line < lines; ++line)
        EXPECT_GE(seen[static_cast<std::size_t>(line)], 1) << "line " << line << " is lost";
}

}  // namespace
