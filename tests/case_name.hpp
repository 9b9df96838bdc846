// Names for the cases of a table of test cases, which gtest puts at the end
// of each case's test name: --gtest_filter picks a case by it, and the
// test's name, with it, heads a failure's output.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

// A case's label as a test name: its letters and digits in lower case, each
// run of other characters one '_'.
inline std::string case_name(std::string_view label) {
    std::string name;
    for (const char character : label) {
        const bool letter = (character >= 'a' && character <= 'z') ||
                            (character >= 'A' && character <= 'Z') ||
                            (character >= '0' && character <= '9');
        if (letter)
            name += static_cast<char>(character >= 'A' && character <= 'Z' ? character - 'A' + 'a'
                                                                           : character);
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "empty" : name;
}

// Names each case of INSTANTIATE_TEST_SUITE_P by its label, the case's
// member what.
struct named_by_what {
    template <typename info_type>
    std::string operator()(const info_type& info) const {
        return case_name(info.param.what);
    }
};

namespace table_cases {

// Prints a case of a table by its label, the member what, so that a
// failure's output names the case. gtest finds it by the case type's own
// namespace, so a suite brings it in there: using table_cases::operator<<;
template <typename table_case>
requires requires(const table_case& each) { each.what; }
std::ostream& operator<<(std::ostream& out, const table_case& each) { return out << each.what; }

}  // namespace table_cases
