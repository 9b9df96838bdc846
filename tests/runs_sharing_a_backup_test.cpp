// Runs that share one backup take turns, whichever user they run as: root
// and an unprivileged user in one directory, and two directories whose
// backups are one file. Started together on large logs, they leave every
// log's text exactly once and in one piece.
#include <gtest/gtest.h>

#include <fstream>

#include "dos_model.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::run_in;
using run_support::shell;

using namespace run_support::file_names;

// A second log, unlike concurrent_log() in every line.
std::string other_log() {
    return run_support::log_of_size(8'000'000, "other directory's line ", "\n");
}

// Starts the commands together and waits for all of them.
int run_together(const std::vector<std::string>& commands) {
    std::string script;
    for (std::size_t index = 0; index < commands.size(); ++index)
        script += "(" + commands[index] + ") </dev/null & run" + std::to_string(index) + "=$!; ";
    script += "status=0; ";
    for (std::size_t index = 0; index < commands.size(); ++index)
        script += "wait $run" + std::to_string(index) + " || status=1; ";
    return shell("timeout 300 bash -c " + quoted(script + "exit $status"));
}

TEST(runs_sharing_a_backup, root_and_a_user_in_one_directory_take_turns) {
    const std::string not_as_nobody = run_support::why_not_as_nobody();
    if (!not_as_nobody.empty()) GTEST_SKIP() << not_as_nobody;
    const std::string log = run_support::concurrent_log();
    run_support::scratch directory;
    directory.write(source_log, log);
    const std::string work = quoted(directory.work().string());
    ASSERT_TRUE(run_support::give_to_nobody(directory, {source_log}, "0733"));
    const std::string outputs = quoted(directory.work().parent_path().string());
    ASSERT_EQ(run_together({"cd " + work + " && " + run_support::kesta_command() + " > " + outputs +
                                "/console.root",
                            "cd " + work + " && " + directory.kesta_as_nobody() + " > " + outputs +
                                "/console.nobody"}),
              0);
    const std::string copy = model_copy(log);
    const auto backup = directory.read(backup_file);
    ASSERT_TRUE(backup.has_value());
    EXPECT_TRUE(*backup == copy) << "the backup holds "
                                 << static_cast<double>(backup->size()) /
                                        static_cast<double>(copy.size())
                                 << " copies of the log";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

// Two directories, each with its own log, whose backups are hard links of
// one file, and a run started in each at once.
class shared_backup {
public:
    shared_backup() : second_(directory_.work().parent_path() / "second") {
        std::filesystem::create_directory(second_);
        directory_.write(source_log, first_log_);
        directory_.write(backup_file, earlier);
        std::filesystem::create_hard_link(directory_.path(backup_file), second_ / backup_file);
        std::ofstream out(second_ / source_log, std::ios::binary);
        out << second_log_;
    }

    // Runs both; tracer goes before the first run's kesta.
    [[nodiscard]] int run_both(const std::string& tracer = "") const {
        const std::string outputs = quoted(directory_.work().parent_path().string());
        return run_together({"cd " + quoted(directory_.work().string()) + " && " + tracer + " " +
                                 run_support::kesta_command() + " > " + outputs + "/console.first",
                             run_in(second_) + " > " + outputs + "/console.second"});
    }

    static inline const std::string earlier = "earlier backup\r\n";
    const run_support::scratch directory_;
    const std::filesystem::path second_;
    const std::string first_log_ = run_support::concurrent_log();
    const std::string second_log_ = other_log();
};

TEST(runs_sharing_a_backup, two_directories_with_one_backup_file_take_turns) {
    const shared_backup shared;
    ASSERT_EQ(shared.run_both(), 0);
    const auto backup = shared.directory_.read(backup_file);
    ASSERT_TRUE(backup.has_value());
    const std::string first_copy = model_copy(shared.first_log_);
    const std::string second_copy = model_copy(shared.second_log_);
    EXPECT_TRUE(*backup == shared.earlier + first_copy + second_copy ||
                *backup == shared.earlier + second_copy + first_copy)
        << "the two copies are not whole, one after the other";
    EXPECT_EQ(shared.directory_.read(source_log), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(shared.second_ / source_log));
}

// A run whose flush fails takes back only its own copy, never the other
// directory's, whose log is gone.
TEST(runs_sharing_a_backup, a_failed_flush_takes_back_only_its_own_copy) {
    SKIP_UNDER_WINE("under Wine strace meets Wine's system calls, not kesta's");
    const shared_backup shared;
    // The first flush of the backup is that of the copy's note.
    ASSERT_EQ(shared.run_both(shared.directory_.traced(
                  "-P " + quoted(shared.directory_.path(backup_file).string()) +
                  " -e trace=fsync -e inject=fsync:error=EIO:when=2")),
              0);
    ASSERT_TRUE(run_support::was_injected(run_support::file_text(shared.directory_.trace_path())))
        << "no fault was injected";
    EXPECT_TRUE(shared.directory_.read(backup_file) ==
                shared.earlier + model_copy(shared.second_log_))
        << "the backup is not the earlier backup and the second directory's copy";
    EXPECT_TRUE(shared.directory_.read(source_log) == shared.first_log_);
    EXPECT_FALSE(std::filesystem::exists(shared.second_ / source_log));
}

}  // namespace
