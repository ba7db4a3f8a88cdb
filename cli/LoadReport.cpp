/*
 * Collects the problems a picture's reader reports during a load and turns them, or an exception,
 * into text for the terminal. Nothing here prints: callers output the warnings, then raise the
 * strict refusal from the same list.
 */
#include "LoadReport.h"

#include "KQImageFileIO.h"
#include "platform/Exception.h"

std::vector<std::string> LoadPictureWithProblems(TKQCustomBitmap& picture, const std::string& fileName) {
  std::vector<std::string> problems;
  // Each report carries the whole list so far: the last one is the whole story.
  picture.SetOnLoadError([&problems](TObject*, int32_t, const std::vector<std::string>& errors) { problems = errors; });
  try {
    picture.LoadFromFile(fileName);
  } catch (...) {
    // The handler refers to the local list, which the caller's picture outlives, so it is detached
    // on this path too.
    picture.SetOnLoadError(nullptr);
    throw;
  }
  picture.SetOnLoadError(nullptr);
  return problems;
}

std::string LoadProblemLine(const std::string& problem) {
  std::string line;
  // For example "a\r\nb\n\n" becomes "a b  ", then "a b" once trimmed; consecutive breaks inside
  // the text keep one space each.
  for (size_t i = 0; i < problem.size(); ++i) {
    const char c = problem[i];
    if (c == '\r' && i + 1 < problem.size() && problem[i + 1] == '\n') continue; // CR LF: one space
    line += (c == '\r' || c == '\n') ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// A lone CR also becomes a line feed, and trailing breaks stay, unlike in LoadProblemLine.
std::string FailureText(const std::exception& e) {
  const std::string text = LoadFailureText(e);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i] == '\r' ? '\n' : text[i];
  return out;
}

std::string FormatLoadWarnings(const std::string& fileName, const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& problem : problems) text += fileName + ": warning: " + LoadProblemLine(problem) + "\n";
  return text;
}

void RaiseStrictLoadFailure(const std::vector<std::string>& problems) {
  throw Exception(std::to_string(problems.size()) +
                  (problems.size() == 1 ? " problème de chargement, refusé" : " problèmes de chargement, refusés") +
                  " par --strict");
}
