#pragma once
// What the command line says in its own words, in French: the help's labels, and the usage errors
// its parser raises (whose own texts are English).
#include <CLI/CLI.hpp>

#include <string>

// The line that follows every usage error.
inline constexpr const char* kMoreHelp = "Lancez la commande avec --help pour plus d'informations.";

// French labels for the help of `app` and of every subcommand added after this call (they inherit
// the formatter and the help flag), and the help and version flags' own texts.
void UseFrenchTexts(CLI::App& app, const std::string& versionText);

// The French text of a usage error of the parser (option names and values kept as given).
std::string ParseErrorText(const CLI::App& app, const CLI::Error& error);
