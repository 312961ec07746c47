#pragma once

#include <QString>

// The classic window's style sheet: the main window and the classic settings dialog wear the same.
QString mainWindowStyleSheet();

class QPushButton;

// Makes a rail button a 48 x 48 square under either style sheet the window wears: a sheet's
// "min-height" and padding set a button's minimum size when it is polished, which would undo a
// plain fixed size (the button would come out 38 pixels high).
void makeRailButton(QPushButton* button);
