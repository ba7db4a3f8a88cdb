/*
 * Declares --threads and reads its value, keeping the text unparsed in between.
 */
#include "ThreadsOption.h"

#include <CLI/CLI.hpp>

#include "Options.h"

void AddThreadsOption(CLI::App& command, std::string& text) {
  command
      .add_option("--threads", text,
                  "Processeurs que la commande peut occuper en tout, 1 = un seul fil (par défaut : tous ceux "
                  "que le processus peut utiliser)")
      ->type_name("N");
}

unsigned ParseThreadsOption(const std::string& text) {
  // The range excludes 0, so a 0 result can only mean the option was absent.
  return text.empty() ? 0u : unsigned(ParseIntegerOption("--threads", text, 1, 1024));
}
