// Runs on one backup from two network namespaces still take turns.
#include <gtest/gtest.h>

#include <fstream>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

// A name that only runs take is seen within one network namespace, and a
// service may have one of its own; runs in two namespaces meet at the lock
// on the byte past the data. Two directories whose backups are one file,
// each with a large log, and a run in each, one of them in a network
// namespace of its own, started together: the copies are whole, one after
// the other.
TEST(runs_in_two_network_namespaces, take_turns) {
    SKIP_UNDER_WINE("Wine's processes share the wineserver, whatever their namespace");
    if (run_support::shell("unshare --net true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a network namespace here (needs root)";
    scratch directory;
    const std::filesystem::path beside = directory.work().parent_path();
    const std::filesystem::path second = beside / "second";
    std::filesystem::create_directory(second);
    directory.write(backup_file, expected::earlier_backup);
    std::filesystem::create_hard_link(directory.path(backup_file), second / backup_file);
    const std::string first_log = run_support::concurrent_log();
    const std::string second_log =
        run_support::log_of_size(8'000'000, "second directory's line ", "\n");
    directory.write(source_log, first_log);
    {
        std::ofstream out(second / source_log, std::ios::binary);
        out << second_log;
    }
    const std::string script = "(cd " + quoted(directory.work().string()) + " && unshare --net " +
                               run_support::kesta_command() +
                               " > ../console.first) & first=$!; (cd ../second && " +
                               run_support::kesta_command() +
                               " > ../console.second) & second=$!; wait $first && wait $second";
    ASSERT_EQ(run_support::shell("cd " + quoted(directory.work().string()) +
                                 " && timeout 300 bash -c " + quoted(script)),
              0);
    const auto backup = directory.read(backup_file);
    ASSERT_TRUE(backup.has_value());
    const std::string first_copy = model_copy(first_log);
    const std::string second_copy = model_copy(second_log);
    EXPECT_TRUE(*backup == expected::earlier_backup + first_copy + second_copy ||
                *backup == expected::earlier_backup + second_copy + first_copy)
        << "the two copies are not whole, one after the other";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(second / source_log));
}

}  // namespace
