// The deletion hold of the platform layer, on the system the tests are built
// for: what it leaves of the file it was given, and what it refuses.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform.hpp"

namespace {

// A fresh directory, current while the test runs, since the platform layer
// works on names in the current directory.
class in_scratch_directory : public ::testing::Test {
protected:
    void SetUp() override {
        earlier_ = std::filesystem::current_path();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        directory_ = std::filesystem::temp_directory_path() /
                     (std::string("kesta_platform_") + test->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directory(directory_);
        std::filesystem::current_path(directory_);
    }
    void TearDown() override {
        std::filesystem::current_path(earlier_);
        std::error_code ignored;
        std::filesystem::permissions(directory_ / "held.txt", std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(directory_, ignored);
    }

    static void write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }

    // The file's first bytes, read through file.
    static std::string read_start(platform::file& file) {
        std::array<std::byte, 64> bytes{};
        auto count = file.read_at(0, bytes);
        if (!count.ok()) return "(read failed)";
        return {reinterpret_cast<const char*>(bytes.data()), count.value()};
    }

private:
    std::filesystem::path earlier_;
    std::filesystem::path directory_;
};

TEST_F(in_scratch_directory, a_held_file_reads_on_and_goes_on_remove) {
    write("held.txt", "the text\n");
    auto opened = platform::open_for_reading("held.txt");
    ASSERT_TRUE(opened.ok());
    auto hold = platform::hold_for_deletion("held.txt", opened.value());
    ASSERT_TRUE(hold.ok()) << hold.failure().code.message();
    EXPECT_EQ(read_start(opened.value()), "the text\n");
    ASSERT_TRUE(platform::succeeded(hold.value().remove()));
    EXPECT_FALSE(std::filesystem::exists("held.txt"));
}

// Where the deletion closed the file's handle, the caller's close later must
// not close a handle that has since been given to another file.
TEST_F(in_scratch_directory, closing_the_removed_file_leaves_other_files_open) {
    write("held.txt", "the text\n");
    write("other.txt", "another file\n");
    auto opened = platform::open_for_reading("held.txt");
    ASSERT_TRUE(opened.ok());
    {
        auto hold = platform::hold_for_deletion("held.txt", opened.value());
        ASSERT_TRUE(hold.ok()) << hold.failure().code.message();
        ASSERT_TRUE(platform::succeeded(hold.value().remove()));
    }
    auto other = platform::open_for_reading("other.txt");
    ASSERT_TRUE(other.ok());
    (void)opened.value().close();
    EXPECT_EQ(read_start(other.value()), "another file\n");
    EXPECT_TRUE(platform::succeeded(other.value().close()));
}

TEST_F(in_scratch_directory, a_read_only_file_is_held_but_not_removed) {
    write("held.txt", "the text\n");
    std::filesystem::permissions("held.txt",
                                 std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    auto opened = platform::open_for_reading("held.txt");
    ASSERT_TRUE(opened.ok());
    auto hold = platform::hold_for_deletion("held.txt", opened.value());
    ASSERT_TRUE(hold.ok()) << hold.failure().code.message();
    const platform::status removed = hold.value().remove();
    ASSERT_TRUE(platform::failed(removed));
    EXPECT_EQ(removed->code, std::errc::permission_denied) << removed->code.message();
    EXPECT_TRUE(std::filesystem::exists("held.txt"));
    EXPECT_EQ(read_start(opened.value()), "the text\n");
}

// A writer of the same file, in this process as it could be in any other,
// keeps it from being held; the file given can still be read.
TEST_F(in_scratch_directory, a_file_open_for_writing_elsewhere_is_not_held) {
    write("held.txt", "the text\n");
    auto opened = platform::open_for_reading("held.txt");
    ASSERT_TRUE(opened.ok());
    auto writer = platform::open_for_appending("held.txt");
    ASSERT_TRUE(writer.ok());
    auto hold = platform::hold_for_deletion("held.txt", opened.value());
    ASSERT_FALSE(hold.ok());
    EXPECT_EQ(hold.failure().code, std::errc::device_or_resource_busy)
        << hold.failure().code.message();
    EXPECT_EQ(read_start(opened.value()), "the text\n");
    EXPECT_TRUE(std::filesystem::exists("held.txt"));
}

}  // namespace
