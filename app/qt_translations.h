#pragma once

#include <QLocale>

class QTranslator;

// Loads Qt's own catalogs (file dialogs, standard buttons, context menus) for `locale`, from the
// toolkit's translations folder, and installs them on the application. The window's own texts
// are Russian: a locale whose language Qt has no catalog for (the "C" locale among them) gets
// the Russian one. The translator is a child of the application; null when nothing loaded.
QTranslator* installQtTranslations(const QLocale& locale = QLocale::system());
