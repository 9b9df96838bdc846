// Telling whether two names or handles reach the same file, so that no file
// of the run's is written in two roles at once.
#pragma once

#include <initializer_list>
#include <string_view>

#include "platform/files.hpp"
#include "platform/identity.hpp"

namespace backup {

// Whether an open file is one of the given names under another name. A file
// whose identity cannot be told counts as one of them, so that nothing is
// emptied or written on a guess.
[[nodiscard]] bool is_one_of(platform::file& opened, std::initializer_list<std::string_view> names);

// Whether two open files are one; also where either cannot be told.
[[nodiscard]] bool same_file(platform::file& one, platform::file& other);

}  // namespace backup
