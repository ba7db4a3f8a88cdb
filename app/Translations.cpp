/*
 * Loads Qt's French catalogue and installs it, returning the translator only when both steps
 * succeed.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

QTranslator* InstallQtFrenchTranslation() {
  auto* app = QCoreApplication::instance();
  if (!app) return nullptr;
  auto* translator = new QTranslator(app);
  // qtbase_fr covers the widgets' dialogs; it comes with qt6-translations-l10n.
  if (!translator->load(QStringLiteral("qtbase_fr"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    // Deleted now, or it would stay with the application until exit.
    delete translator;
    return nullptr;
  }
  return translator;
}
