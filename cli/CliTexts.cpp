#include "CliTexts.h"

// GCC 12 warns, wrongly, of an uninitialised std::function inside <regex> when the sanitizers'
// instrumentation is on; the warning is kept everywhere else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <utility>
#include <vector>

namespace {

// The value kinds the options name in the help, and the parser's own labels.
const std::pair<const char*, const char*> kLabels[] = {
    {"Usage", "Utilisation"},   {"OPTIONS", "OPTIONS"}, {"SUBCOMMAND", "COMMANDE"}, {"SUBCOMMANDS", "COMMANDES"},
    {"Positionals", "Arguments"}, {"REQUIRED", "(obligatoire)"}, {"Env", "Variable"}, {"Needs", "Demande"},
    {"Excludes", "Exclut"},     {"FILE", "FICHIER"}, {"DIR", "DOSSIER"}, {"WxH", "LxH"}, {"TEXT", "TEXTE"},
    {"INT", "ENTIER"},          {"UINT", "ENTIER"}, {"FLOAT", "NOMBRE"}, {"BOOLEAN", "BOOLÉEN"},
};

std::string Label(const std::string& key) {
  for (const auto& [english, french] : kLabels)
    if (key == english) return french;
  return key;
}

// Each English text of the parser's usage errors (CLI11 2.x) and its French form; $1, $2... are
// the names and values the parser put in.
struct TTranslation {
  std::regex English;
  std::string French;
};

const std::vector<TTranslation>& Translations() {
  static const std::vector<TTranslation> table = [] {
    const std::pair<const char*, const char*> texts[] = {
        {"(.*) is required", "$1 est obligatoire"},
        {"The following argument was not expected: (.*)", "argument inattendu : $1"},
        {"The following arguments were not expected: (.*)", "arguments inattendus : $1"},
        {"Expected exactly ([0-9]+) arguments to (.*), got ([0-9]+)", "$2 : $1 valeurs attendues, $3 données"},
        {"Expected at least ([0-9]+) arguments to (.*), got ([0-9]+)", "$2 : au moins $1 valeurs attendues, $3 données"},
        {"(.*): At least ([0-9]+) required but received ([0-9]+)", "$1 : au moins $2 valeurs attendues, $3 données"},
        {"(.*): At Most ([0-9]+) required but received ([0-9]+)", "$1 : au plus $2 valeurs attendues, $3 données"},
        {"(.*) was given a disallowed flag override", "$1 : cette option ne prend pas de valeur"},
        {"(.*): too many inputs for a flag", "$1 : cette option ne prend pas de valeur"},
        {"(.*): Should be true/false or a number", "$1 : la valeur doit être true, false ou un nombre"},
        {"The value (.*) is not an allowed value for (.*)", "$2 : la valeur '$1' n'est pas permise"},
        {"Could not convert: (.*) = (.*)", "$1 : la valeur '$2' ne convient pas"},
        {"(.*) requires (.*)", "$1 demande $2"},
        {"(.*) excludes (.*)", "$1 exclut $2"},
        {"(.*): Too many positional arguments with unlimited expected args",
         "$1 : trop d'arguments sans option pour un nombre illimité de valeurs"},
    };
    std::vector<TTranslation> t;
    for (const auto& [english, french] : texts) t.push_back({std::regex(english), french});
    return t;
  }();
  return table;
}

// What the command line held that no option or argument of `app` (or of a command it ran) took.
std::vector<std::string> Unexpected(const CLI::App& app) {
  if (!app.get_allow_extras() && !app.get_prefix_command() && app.remaining_size() > 0) return app.remaining();
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return s->count() > 0; }))
    if (std::vector<std::string> left = Unexpected(*sub); !left.empty()) return left;
  return {};
}

} // namespace

void UseFrenchTexts(CLI::App& app, const std::string& versionText) {
  auto formatter = std::make_shared<CLI::Formatter>();
  for (const auto& [english, french] : kLabels) formatter->label(english, french);
  app.formatter(formatter);
  app.set_help_flag("-h,--help", "Afficher cette aide et quitter");
  app.set_version_flag("--version", versionText, "Afficher la version et quitter");
}

std::string ParseErrorText(const CLI::App& app, const CLI::Error& error) {
  // The parser checks what is required before what is left over: an unknown option ("light
  // --bogus") is the error to report, not the argument it stands in front of. Its own text lists
  // them backwards; they are named in the order given.
  if (dynamic_cast<const CLI::RequiredError*>(&error) || dynamic_cast<const CLI::ExtrasError*>(&error))
    if (const std::vector<std::string> left = Unexpected(app); !left.empty()) {
      std::string names;
      for (const std::string& arg : left) names += (names.empty() ? "" : " ") + arg;
      return (left.size() > 1 ? "arguments inattendus : " : "argument inattendu : ") + names;
    }
  const std::string english = error.what();
  if (english == "A subcommand is required") {
    std::string names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
      names += (names.empty() ? "" : ", ") + sub->get_name();
    return "une commande est obligatoire (" + names + ")";
  }
  std::smatch m;
  // A missing value names its kind as the help does.
  static const std::regex missingValue("(.*): [0-9]+ required (.*) missing");
  if (std::regex_match(english, m, missingValue)) return m.str(1) + " : il manque sa valeur (" + Label(m.str(2)) + ")";
  for (const TTranslation& t : Translations())
    if (std::regex_match(english, m, t.English)) return m.format(t.French);
  return "ligne de commande invalide (" + english + ")";
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
