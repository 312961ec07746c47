#pragma once

#include <QString>

// The classic window's style sheet: the main window and the classic settings dialog wear the same.
QString mainWindowStyleSheet();
