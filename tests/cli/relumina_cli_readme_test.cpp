// The README's examples run as written (those of the window without a display, where run.sh answers
// that it has none), and ./run.sh sends a picture to the window and everything else
// to the command line. Both use the programs of this build tree (RELUMINA_BUILD_TREE), from a folder
// laid out like the project's: run.sh and links to every sample file, so that what an example writes
// stays in that folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ExternalTools.h"
#include "TestTempDir.h"

#if defined(RELUMINA_CLI) && defined(RELUMINA_SOURCE_DIR) && defined(RELUMINA_BINARY_DIR)

namespace {

namespace fs = std::filesystem;

struct TExample {
  int Line;
  std::string Command;
};

// Every line of the README's code blocks that starts with ./run.sh.
std::vector<TExample> ReadmeExamples() {
  std::ifstream readme(RELUMINA_SOURCE_DIR "/README.md");
  std::vector<TExample> examples;
  std::string line;
  bool inBlock = false;
  for (int number = 1; std::getline(readme, line); ++number) {
    if (line.rfind("```", 0) == 0) inBlock = !inBlock;
    else if (inBlock && (line == "./run.sh" || line.rfind("./run.sh ", 0) == 0)) examples.push_back({number, line});
  }
  return examples;
}

// The project's run.sh and samples/, file by file (links), in `dir`.
void LayOutProject(const TTestTempDir& dir) {
  fs::copy_file(RELUMINA_SOURCE_DIR "/run.sh", dir.File("run.sh"));
  const fs::path samples = fs::path(RELUMINA_SOURCE_DIR) / "samples";
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(samples)) {
    const fs::path here = dir.Path() / "samples" / fs::relative(e.path(), samples);
    if (e.is_directory()) fs::create_directories(here);
    else {
      fs::create_directories(here.parent_path());
      fs::create_symlink(e.path(), here);
    }
  }
}

// The names of the project's own sample files.
std::vector<std::string> SampleFiles() {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(RELUMINA_SOURCE_DIR "/samples"))
    names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `command` in the laid-out folder, without a display, through bash with pipefail.
TCommandRun RunInProject(const TTestTempDir& project, const TTestTempDir& capture, const std::string& command) {
  return RunCapturing(capture, "cd " + ShellQuote(project.Path().string()) +
                                   " && env -u DISPLAY -u WAYLAND_DISPLAY RELUMINA_BUILD_TREE=" +
                                   ShellQuote(RELUMINA_BINARY_DIR) + " bash -o pipefail -c " + ShellQuote(command));
}

// The first word of each command of a pipeline after the first (the tools an example pipes into).
std::vector<std::string> PipedTools(const std::string& command) {
  std::vector<std::string> tools;
  std::istringstream words(command);
  std::string word;
  bool next = false;
  while (words >> word) {
    if (word == "#") break;
    if (next) tools.push_back(word);
    next = word == "|";
  }
  return tools;
}

TEST(ReluminaCliReadme, EveryExampleRunsAsWritten) {
  const std::vector<TExample> examples = ReadmeExamples();
  ASSERT_GE(examples.size(), 10u) << "the README's examples were not found";
  const std::vector<std::string> samplesBefore = SampleFiles();
  TTestTempDir project, capture;
  LayOutProject(project);
  std::string skipped;
  // In the README's order: an example may read what an earlier one wrote.
  for (const TExample& e : examples) {
    SCOPED_TRACE("README.md:" + std::to_string(e.Line) + ": " + e.Command);
    std::istringstream words(e.Command);
    std::string runSh, first;
    words >> runSh >> first;
    if (first.empty() || first == "#" || fs::is_regular_file(project.Path() / first)) {
      // The window: without a display, run.sh says so instead of building a window no one sees.
      const TCommandRun r = RunInProject(project, capture, e.Command);
      EXPECT_EQ(r.ExitCode, 1) << r.Err;
      EXPECT_NE(r.Err.find("pas d'écran où ouvrir la fenêtre"), std::string::npos) << r.Err;
      continue;
    }
    std::string missing;
    for (const std::string& tool : PipedTools(e.Command))
      if (!ToolWorks("command -v " + ShellQuote(tool))) missing += " " + tool;
    if (!missing.empty()) {
      skipped += "\n  README.md:" + std::to_string(e.Line) + " (not installed:" + missing + ")";
      continue;
    }
    const TCommandRun r = RunInProject(project, capture, e.Command);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
  }
  // What the examples wrote stayed in the laid-out folder.
  EXPECT_EQ(SampleFiles(), samplesBefore);
  if (!skipped.empty()) GTEST_SKIP() << "examples not run:" << skipped;
}

TEST(ReluminaCliReadme, RunShOpensAPictureInTheWindowAndPassesTheRestOn) {
  TTestTempDir project, capture;
  LayOutProject(project);
  // A picture: the window, which needs a display (none here).
  const TCommandRun window = RunInProject(project, capture, "./run.sh samples/heightmap.bmp");
  EXPECT_EQ(window.ExitCode, 1);
  EXPECT_NE(window.Err.find("pas d'écran où ouvrir la fenêtre"), std::string::npos) << window.Err;
  // A command, even when a file has its name; a name that is no file; nothing after the command.
  TTestTempDir::WriteFile(project.File("info"), "");
  const TCommandRun info = RunInProject(project, capture, "./run.sh info samples/picture.gif");
  EXPECT_EQ(info.ExitCode, 0) << info.Err;
  EXPECT_NE(info.Out.find("Taille :         48 x 48"), std::string::npos) << info.Out;
  const TCommandRun missing = RunInProject(project, capture, "./run.sh nothing-here.png");
  EXPECT_EQ(missing.ExitCode, 2) << missing.Err;
  EXPECT_EQ(RunInProject(project, capture, "./run.sh --version").ExitCode, 0);
}

} // namespace

#endif
