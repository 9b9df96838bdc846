// Comparing the identities of open files and of names.
#include "identity_checks.hpp"

namespace backup {

bool is_one_of(platform::file& opened, std::initializer_list<std::string_view> names) {
    auto identity = opened.describe();
    if (!identity.ok()) return true;
    for (std::string_view name : names) {
        auto other = platform::identity_of(name);
        // A name whose identity cannot be had, such as one with no file behind it, matches nothing
        // and the search goes on; only a failure on the open file itself answers true.
        if (other.ok() && other.value() == identity.value().identity) return true;
    }
    return false;
}

bool same_file(platform::file& one, platform::file& other) {
    auto first = one.describe();
    auto second = other.describe();
    // Both failure tests come before the comparison, so value() is read only from results that
    // hold one.
    return !first.ok() || !second.ok() || first.value().identity == second.value().identity;
}

}  // namespace backup
