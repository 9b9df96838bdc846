// What KESTA needs of the operating system, as whole tasks: every concern's
// header of the platform layer at once, for the callers that use several.
#pragma once

#include "platform/access.hpp"
#include "platform/deletion.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/locks.hpp"
#include "platform/notes.hpp"
#include "platform/process.hpp"
#include "platform/results.hpp"
