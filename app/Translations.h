#pragma once
// Qt's own texts (file and colour dialogs, message box buttons) in French, like the window.
class QTranslator;

// Installs Qt's French translation on the application; the translator belongs to the application.
// nullptr when the translation is not installed on this machine (Qt's texts then stay English).
QTranslator* InstallQtFrenchTranslation();
