// How a run judges the note an earlier run left where a crash tore a piece
// of the earlier copy: the piece is cut back only where every byte is the
// copy's or a zero, so the backup ends up with exactly one copy of the log.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::multi_buffer_log;
using run_support::scratch;

using namespace run_support::file_names;

// Where the piece of a killed run's copy is damaged as a torn write damages
// it, and whether it is still this copy's piece.
struct tear_case {
    const char* what;
    bool on_ramfs;  // where the note is expected::kept_console in the note file
    // Damages the backup's piece, which begins at start and is length long.
    std::function<void(const scratch&, off_t start, off_t length)> damage;
    bool cut;  // whether the next run cuts the piece
};

using table_cases::operator<<;

void write_at(const scratch& directory, off_t at, const std::string& bytes) {
    const int backup = open(directory.path(backup_file).c_str(), O_WRONLY);
    ASSERT_NE(backup, -1);
    EXPECT_EQ(pwrite(backup, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(backup);
}

void zeros_at(const scratch& directory, off_t at, off_t length) {
    write_at(directory, at, std::string(static_cast<std::size_t>(length), '\0'));
}

std::vector<tear_case> tear_cases() {
    std::vector<tear_case> cases;
    for (const bool on_ramfs : {false, true}) {
        cases.push_back(
            {on_ramfs ? "zeros where the copy began, on a ramfs" : "zeros where the copy began",
             on_ramfs,
             [](const scratch& directory, off_t start, off_t) { zeros_at(directory, start, 5000); },
             true});
        cases.push_back(
            {on_ramfs ? "the length on disk before the last bytes, on a ramfs"
                      : "the length on disk before the last bytes",
             on_ramfs,
             [](const scratch& directory, off_t start, off_t length) {
                 ASSERT_EQ(truncate(directory.path(backup_file).c_str(), start + length + 3000), 0);
             },
             true});
        cases.push_back({on_ramfs ? "nothing but zeros, on a ramfs" : "nothing but zeros", on_ramfs,
                         [](const scratch& directory, off_t start, off_t length) {
                             zeros_at(directory, start, length);
                         },
                         true});
        cases.push_back({on_ramfs ? "a foreign byte after the zeros, on a ramfs"
                                  : "a foreign byte after the zeros",
                         on_ramfs,
                         [](const scratch& directory, off_t start, off_t length) {
                             zeros_at(directory, start, 5000);
                             write_at(directory, start + length / 2, "\xFF");
                         },
                         false});
    }
    cases.push_back({"a hole punched in the middle", false,
                     [](const scratch& directory, off_t start, off_t) {
                         ASSERT_EQ(run_support::shell(
                                       "fallocate --punch-hole --offset " +
                                       std::to_string(start + 16384) + " --length 16384 " +
                                       run_support::quoted(directory.path(backup_file).string())),
                                   0);
                     },
                     true});
    return cases;
}

class torn_pieces : public testing::TestWithParam<tear_case> {};

// A run is killed after its first write to the backup; then its piece is
// damaged as a crash tears a write: zeros where part of it never reached the
// disk. A piece whose every byte is the copy's or a zero is cut, and the
// next run leaves exactly one copy; a piece with any other byte stays.
TEST_P(torn_pieces, are_cut_where_every_byte_is_the_copys_or_a_zero) {
    const tear_case& each = GetParam();
    SKIP_UNDER_WINE("strace would kill Wine's own system calls");
    scratch directory;
    if (each.on_ramfs && !directory.mount_ramfs())
        GTEST_SKIP() << "cannot mount a ramfs here (needs root)";
    const std::string log = multi_buffer_log();
    const std::string copy = model_copy(log);
    directory.write(source_log, log);
    directory.write(backup_file, expected::earlier_backup);
    const auto killed = directory.run(
        directory.traced("-P " + run_support::quoted(directory.path(backup_file).string()) +
                         " -e trace=write -e inject=write:signal=KILL:when=2"));
    ASSERT_NE(killed.trace.find("killed by SIGKILL"), std::string::npos) << killed.trace;
    const std::string piece = directory.read(backup_file).value_or("");
    ASSERT_TRUE(piece.size() > expected::earlier_backup.size() &&
                piece.size() < expected::earlier_backup.size() + copy.size())
        << "the kill fell outside the copy: " << piece.size() << " bytes";
    ASSERT_TRUE(piece == expected::earlier_backup +
                             copy.substr(0, piece.size() - expected::earlier_backup.size()));
    if (each.on_ramfs) {
        ASSERT_TRUE(directory.read(note_file)) << "the note is not in its file";
    }

    const auto start = static_cast<off_t>(expected::earlier_backup.size());
    each.damage(directory, start, static_cast<off_t>(piece.size()) - start);
    const std::string damaged = directory.read(backup_file).value_or("");
    ASSERT_NE(damaged, piece) << "the piece was not damaged";
    ASSERT_NE(damaged.find(std::string(64, '\0'), expected::earlier_backup.size()),
              std::string::npos)
        << "no zeros in the piece";

    // Without a lease, the log goes only where every process's open files can
    // be examined.
    const auto recovery =
        directory.run(each.on_ramfs ? directory.with_every_process_examinable() : "");
    EXPECT_EQ(recovery.console, expected::successful_run);
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    const std::string backup = directory.read(backup_file).value_or("");
    const std::string wanted = each.cut ? expected::earlier_backup + copy : damaged + copy;
    EXPECT_TRUE(backup == wanted) << each.what << ": a backup of " << backup.size()
                                  << " bytes, not " << wanted.size();
}

INSTANTIATE_TEST_SUITE_P(damage, torn_pieces, testing::ValuesIn(tear_cases()), named_by_what());

}  // namespace
