// The DOS text encoding of the program's own lines: each line end is
// written as CR LF.
#include <gtest/gtest.h>

#include <string>

#include "dos_text.hpp"

namespace {

TEST(dos_text_encode, writes_each_line_end_as_cr_lf) {
    EXPECT_EQ(dos_text::encode(""), "");
    EXPECT_EQ(dos_text::encode("\t\tQM.LOG has now been deleted....\n"),
              "\t\tQM.LOG has now been deleted....\r\n");
    EXPECT_EQ(dos_text::encode("\n\n"), "\r\n\r\n");
    EXPECT_EQ(dos_text::encode("\x1B[2J"), "\x1B[2J");
    EXPECT_EQ(dos_text::encode("\t\nx"), "\t\r\nx");
}

}  // namespace
