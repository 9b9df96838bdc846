// The progress line's amounts: binary units, one decimal below 10 of the
// unit, rounded to the nearest, never a unit too small.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "case_name.hpp"
#include "progress_text.hpp"

namespace {

// Feeds byte counts through backup::amount_text, one table case at a time, then checks a whole
// progress line made from three such amounts. Each constant is 1024 times the one before, so the
// cases can be written as fractions of a unit.
constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = kib * 1024;
constexpr std::uint64_t gib = mib * 1024;
constexpr std::uint64_t tib = gib * 1024;

struct amount_case {
    const char* what;
    std::uint64_t bytes;
    const char* text;
    friend std::ostream& operator<<(std::ostream& out, const amount_case& each) {
        return out << each.what;
    }
};

class amount : public testing::TestWithParam<amount_case> {};

TEST_P(amount, is_shown_in_the_largest_unit_it_fills) {
    EXPECT_EQ(backup::amount_text(GetParam().bytes), GetParam().text);
}

// The fractions lie on either side of a rounding step: 1.21 GiB falls to 1.2, 3.383 GiB rises to
// 3.4, and 9.96 MiB rounds up to ten, so it loses its decimal. UINT64_MAX is one byte short of
// 16384 PiB and must neither overflow nor move to a larger unit.
INSTANTIATE_TEST_SUITE_P(
    amounts, amount,
    testing::Values(amount_case{"nothing", 0, "0 B"},
                    amount_case{"just under a KiB", 1023, "1023 B"},
                    amount_case{"a KiB", kib, "1.0 KiB"},
                    amount_case{"a tenth rounded down", gib + gib / 5 + gib / 100, "1.2 GiB"},
                    amount_case{"a tenth rounded up", 3 * gib + gib / 3 + gib / 20, "3.4 GiB"},
                    amount_case{"ten from rounding", 10 * mib - mib / 25, "10 MiB"},
                    amount_case{"whole from ten on", 410 * mib + mib / 3, "410 MiB"},
                    amount_case{"terabytes", 5 * tib, "5.0 TiB"},
                    amount_case{"the largest", UINT64_MAX, "16384 PiB"}),
    named_by_what());

TEST(progress_text, names_what_was_copied_of_the_log_and_how_fast) {
    EXPECT_EQ(backup::progress_text(gib + gib / 5, 3 * gib + 2 * gib / 5, 410 * mib),
              "kesta: 1.2 GiB of 3.4 GiB copied, 410 MiB/s");
}

}  // namespace
