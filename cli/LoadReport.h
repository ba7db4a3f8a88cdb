#pragma once
// What the command line says about a damaged input: a picture that loads with problems still
// loads (each problem becomes a warning on stderr), unless --strict turns them into a failure.
#include <string>
#include <vector>

#include "KQBitmap.h"

// Loads the picture through the library's dispatch and returns the problems its reader listed
// (empty for a clean load). Refusals of the file itself raise as usual.
std::vector<std::string> LoadPictureWithProblems(TKQCustomBitmap& picture, const std::string& fileName);

// One line "FILE: warning: PROBLEM" per problem, the library's line breaks turned into spaces.
std::string FormatLoadWarnings(const std::string& fileName, const std::vector<std::string>& problems);

// The failure --strict makes of a load with problems (the warnings themselves are printed first).
[[noreturn]] void RaiseStrictLoadFailure(const std::vector<std::string>& problems);
