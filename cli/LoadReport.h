#pragma once
// What the command line says about a damaged input: a picture that loads with problems still
// loads (each problem becomes a warning on stderr), unless --strict turns them into a failure.
#include <exception>
#include <string>
#include <vector>

#include "KQBitmap.h"

// Loads the picture through the library's dispatch and returns the problems its reader listed
// (empty for a clean load). Refusals of the file itself raise as usual.
std::vector<std::string> LoadPictureWithProblems(TKQCustomBitmap& picture, const std::string& fileName);

// A problem on one line: each of the library's line breaks (CR LF, CR or LF) one space, none at the end.
std::string LoadProblemLine(const std::string& problem);

// A failure's text for the terminal: the library's line breaks (CR LF) become plain line feeds, and
// a damaged file says so (LoadFailureText).
std::string FailureText(const std::exception& e);

// One line "FILE: warning: PROBLEM" per problem, each as LoadProblemLine makes it.
std::string FormatLoadWarnings(const std::string& fileName, const std::vector<std::string>& problems);

// The failure --strict makes of a load with problems (the warnings themselves are printed first).
[[noreturn]] void RaiseStrictLoadFailure(const std::vector<std::string>& problems);
