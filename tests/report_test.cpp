// The run report's header box and the row of one backup.
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "report.hpp"

namespace {

// Checks the report's fixed header rows byte for byte, then the time and date fields, then a whole
// backup row. Header and row are tied together by their columns: the headings must start at 6, 23,
// 40 and 61, and so must the row's fields once its TABs are expanded. A change to either layout
// therefore needs the same change in the other.
constexpr const char* horizontal_rule_interior =
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4";

TEST(report_header, is_a_box_of_seven_rows_78_wide) {
    const auto& rows = backup::header_rows();
    const std::string rule = horizontal_rule_interior;
    ASSERT_EQ(rule.size(), 76u);
    EXPECT_EQ(rows[0], "\xDA" + rule + "\xBF");
    EXPECT_EQ(rows[2], "\xC3" + rule + "\xB4");
    EXPECT_EQ(rows[4], "\xC3" + rule + "\xB4");
    EXPECT_EQ(rows[6], "\xC0" + rule + "\xD9");
    EXPECT_EQ(rows[5],
              "\xB3    LOG NAME         TIME             DATE                 NEW LOG NAME     "
              "\xB3");
    // Only the first 37 bytes of the title row are compared; the loops below check its width, its
    // frame and that no control byte stands inside it.
    EXPECT_EQ(rows[1].substr(0, 37), "\xB3       QUILLMARSH LOG BACKUP PROGRAM");
    for (const std::string& row : rows) EXPECT_EQ(row.size(), 78u) << row;
    for (int free_row : {1, 3}) {
        EXPECT_EQ(rows[free_row].front(), '\xB3');
        EXPECT_EQ(rows[free_row].back(), '\xB3');
        EXPECT_EQ(rows[free_row].substr(1, 76).find_first_of("\xB3\r\n\t\x1A"), std::string::npos);
    }
}

TEST(report_header, headings_start_at_columns_6_23_40_61) {
    const std::string& headings = backup::header_rows()[5];
    // find counts from 0 and columns from 1. A missing heading gives npos, which wraps to 0 when 1
    // is added and so fails too.
    EXPECT_EQ(headings.find("LOG NAME") + 1, 6u);
    EXPECT_EQ(headings.find("TIME") + 1, 23u);
    EXPECT_EQ(headings.find("DATE") + 1, 40u);
    EXPECT_EQ(headings.find("NEW LOG NAME") + 1, 61u);
}

struct moment_case {
    platform::date_time moment;
    const char* time;
    const char* date;
};

std::ostream& operator<<(std::ostream& out, const moment_case& the_case) {
    return out << the_case.date << " " << the_case.time;
}

class report_row : public testing::TestWithParam<moment_case> {};

TEST_P(report_row, gives_time_and_date_as_two_digit_fields) {
    const moment_case& each = GetParam();
    EXPECT_EQ(backup::time_text(each.moment), each.time);
    EXPECT_EQ(backup::date_text(each.moment), each.date);
}

// The moments cover zero padding, midnight, the last second of a year, and the year 2000, which
// must come out as 00.
INSTANTIATE_TEST_SUITE_P(
    moments, report_row,
    testing::Values(moment_case{{1994, 3, 1, 9, 5, 3}, "09:05:03", "03/01/94"},
                    moment_case{{2000, 1, 1, 0, 0, 0}, "00:00:00", "01/01/00"},
                    moment_case{{1999, 12, 31, 23, 59, 59}, "23:59:59", "12/31/99"},
                    moment_case{{2005, 7, 4, 12, 30, 7}, "12:30:07", "07/04/05"},
                    moment_case{{2026, 12, 22, 13, 1, 40}, "13:01:40", "12/22/26"}),
    [](const testing::TestParamInfo<moment_case>& info) {
        return case_name(std::string(info.param.date) + " " + info.param.time);
    });

TEST(report_row, lines_up_under_the_headings) {
    const std::string row = backup::report_row({1994, 3, 1, 9, 5, 3});
    EXPECT_EQ(row, "     QM.LOG           09:05:03\t       03/01/94\t            QM1_LOG.001\n");
    EXPECT_EQ(row.size(), 71u);

    // With TAB stops every 8 columns the fields start where the headings do.
    std::string expanded;
    // A TAB pads to the next multiple of 8: the time ends at length 30, so 2 spaces follow, and 7
    // more put the date at index 39, column 40. The date ends at 47, so its TAB is worth one
    // space.
    for (char character : row) {
        if (character == '\t')
            expanded.append(8 - expanded.size() % 8, ' ');
        else
            expanded += character;
    }
    EXPECT_EQ(expanded.find("QM.LOG") + 1, 6u);
    EXPECT_EQ(expanded.find("09:05:03") + 1, 23u);
    EXPECT_EQ(expanded.find("03/01/94") + 1, 40u);
    EXPECT_EQ(expanded.find("QM1_LOG.001") + 1, 61u);
}

}  // namespace
