// The run report's fixed texts and the row of one backup.
#include "report.hpp"

#include "file_names.hpp"

namespace backup {
namespace {

// Code page 437 box-drawing characters.
constexpr char top_left = '\xDA';
constexpr char top_right = '\xBF';
constexpr char bottom_left = '\xC0';
constexpr char bottom_right = '\xD9';
constexpr char horizontal = '\xC4';
constexpr char vertical = '\xB3';
constexpr char left_tee = '\xC3';
constexpr char right_tee = '\xB4';

// The frame takes one column on each side, so 78 - 2 leaves 76 characters between the borders.
constexpr std::size_t interior_width = header_row_width - 2;

constexpr std::string_view title_row =
    "       QUILLMARSH LOG BACKUP PROGRAM                                        ";
constexpr std::string_view note_row =
    "       Each run appends QM.LOG to QM1_LOG.001 and records it below          ";
constexpr std::string_view heading_row =
    "    LOG NAME         TIME             DATE                 NEW LOG NAME     ";
// The texts are framed without padding or cutting, so a text of another length would push the
// right border out of line; these checks stop the build instead.
static_assert(title_row.size() == interior_width);
static_assert(note_row.size() == interior_width);
static_assert(heading_row.size() == interior_width);

std::string rule(char left, char right) {
    return left + std::string(interior_width, horizontal) + right;
}

std::string framed(std::string_view interior) {
    return vertical + std::string(interior) + vertical;
}

// Keeps the last two decimal digits and pads with a zero: 7 gives "07", 123 gives "23". The value
// must not be negative, or the characters would not be digits.
std::string two_digits(int value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

std::string joined(int first, int second, int third, char separator) {
    return two_digits(first) + separator + two_digits(second) + separator + two_digits(third);
}

}  // namespace

const std::array<std::string, header_row_count>& header_rows() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::array<std::string, header_row_count> rows = {
        rule(top_left, top_right),       framed(title_row),
        rule(left_tee, right_tee),       framed(note_row),
        rule(left_tee, right_tee),       framed(heading_row),
        rule(bottom_left, bottom_right),
    };
    return rows;
}

std::string date_text(const platform::date_time& moment) {
    // The remainder drops the century: 2005 becomes 5, which is then padded to "05".
    return joined(moment.month, moment.day, moment.year % 100, '/');
}

std::string time_text(const platform::date_time& moment) {
    return joined(moment.hour, moment.minute, moment.second, ':');
}

std::string report_row(const platform::date_time& moment) {
    using namespace std::string_view_literals;
    // Both texts need names because the loop below holds only views of them, which must stay valid
    // until the last piece is appended.
    const std::string time = time_text(moment);
    const std::string date = date_text(moment);
    std::string row;
    // The gaps are fixed rather than computed from the names' lengths, so a longer name shifts
    // what follows it.
    for (std::string_view piece :
         {"     "sv, source_log_name, "           "sv, std::string_view(time), "\t"sv, "       "sv,
          std::string_view(date), "\t"sv, "            "sv, backup_file_name, "\n"sv})
        row += piece;
    return row;
}

}  // namespace backup
