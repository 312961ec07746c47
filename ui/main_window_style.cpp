/*
 * Holds the classic look as one Qt style sheet and gives rail buttons a size that survives it. The
 * sheet goes from the general to the particular: colours and font for every QWidget first, then
 * rules by widget type, object name, state and property. makeRailButton adds a small sheet on the
 * button itself, which wins over the window's for the properties it names and leaves the others,
 * such as the colours, to the window.
 */
#include "ui/main_window_style.h"

#include <QPushButton>

// A selector such as QLabel#chatTitle matches the object name exactly, so renaming a widget drops
// its rule without any error. A rule with a name outranks one with only a type; between equals the
// later one wins, which is why :pressed stands after :hover, since a pressed button is usually
// hovered too. Qt does not look at a dynamic property again by itself: after "connected" changes,
// the label has to be polished again before its colour follows.
QString mainWindowStyleSheet()
{
    // One rule per line; "connectionStatus" turns green through its "connected" property.
    static const QString sheet = QStringLiteral(
        "QWidget { background: #313338; color: #dbdee1; font-family: 'Segoe UI'; font-size: 14px; }\n"
        "QMainWindow { background: #1e1f22; }\n"
        "QWidget#serverRail, QLabel#railFooter { background: #1e1f22; }\n"
        "QWidget#channelSidebar, QWidget#membersPanel, QScrollArea, QScrollArea QWidget { background: #2b2d31; }\n"
        "QLabel { background: transparent; }\n"
        "QLabel#brandBadge { background: #5865f2; color: white; border-radius: 16px; font-size: 19px; font-weight: 700; "
        "min-height: 48px; qproperty-alignment: AlignCenter; }\n"
        "QLabel#railFooter { color: #80848e; font-size: 10px; qproperty-alignment: AlignCenter; }\n"
        "QLabel#serverTitle { font-size: 21px; font-weight: 700; color: white; padding-top: 12px; }\n"
        "QLabel#serverSubtitle, QLabel#channelHint, QLabel#membersHint, QLabel#chatStatus { color: #949ba4; font-size: 12px; }\n"
        "QLabel#textChannelsTitle, QLabel#voiceChannelsTitle, QLabel#membersTitle { color: #949ba4; font-size: 11px; "
        "font-weight: 700; padding-top: 8px; }\n"
        "QLabel#activeChannel { background: #404249; color: #f2f3f5; padding: 10px; border-radius: 5px; font-weight: 600; }\n"
        "QLabel#voiceChannel { padding: 8px; color: #b5bac1; }\n"
        "QWidget#connectionPanel, QWidget#voiceControls, QWidget#muteButtons { background: #232428; border-radius: 6px; }\n"
        "QLabel#connectionStatus { color: #b5bac1; font-weight: 600; }\n"
        "QLabel#connectionStatus[connected=\"true\"] { color: #3ddc97; }\n"
        "QLabel#audioStateLabel { color: #b5bac1; font-size: 12px; }\n"
        "QLabel#chatTitle { color: #f2f3f5; font-size: 19px; font-weight: 600; padding: 6px 0 12px 0; }\n"
        "QLabel#chatEmpty { color: #b5bac1; font-size: 16px; padding: 32px; }\n"
        "QPushButton { min-height: 18px; background: #404249; border: 1px solid transparent; border-radius: 5px; "
        "padding: 9px 12px; color: #dbdee1; }\n"
        "QPushButton:hover { background: #4e5058; color: white; }\n"
        "QPushButton:pressed { background: #35373c; }\n"
        "QPushButton:focus, QLineEdit:focus, QComboBox:focus { border: 1px solid #8a94ff; }\n"
        "QPushButton:disabled { color: #737780; background: #303238; }\n"
        "QPushButton#ConnectButton, QPushButton#chatSend { background: #5865f2; color: white; font-weight: 600; }\n"
        "QPushButton#ConnectButton:hover, QPushButton#chatSend:hover { background: #4752c4; }\n"
        "QPushButton#ConnectButton:disabled, QPushButton#chatSend:disabled { background: #383d69; color: #8e929f; }\n"
        "QPushButton#MuteMicButton, QPushButton#MuteAllButton { padding: 8px 4px; font-size: 12px; }\n"
        "QPushButton#MuteMicButton:checked, QPushButton#MuteAllButton:checked { background: #643337; color: #ffb4b8; }\n"
        "QPushButton#startStreamButton:checked { background: #23583e; color: #8af1b3; }\n"
        "QLineEdit, QComboBox { background: #1e1f22; border: 1px solid transparent; border-radius: 5px; padding: 10px; "
        "selection-background-color: #5865f2; }\n"
        "QLineEdit#chatInput { background: #383a40; min-height: 24px; }\n"
        "QTextBrowser { background: #313338; border: none; padding: 8px; selection-background-color: #4752c4; }\n"
        "QScrollArea { border: none; }\n"
        "QScrollBar:vertical { background: #2b2d31; width: 8px; margin: 0; }\n"
        "QScrollBar::handle:vertical { background: #1e1f22; min-height: 28px; border-radius: 4px; }\n"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }\n"
        "QSlider::groove:horizontal { height: 4px; background: #4e5058; border-radius: 2px; }\n"
        "QSlider::sub-page:horizontal { background: #5865f2; border-radius: 2px; }\n"
        "QSlider::handle:horizontal { background: #f2f3f5; border-radius: 6px; width: 12px; margin: -4px 0; }\n"
        "QMenu { background: #111214; border: 1px solid #3f4147; padding: 6px; }\n"
        "QMenu::item { padding: 9px 16px; }\n"
        "QMenu::item:selected { background: #5865f2; }\n"
        "QToolTip { background: #111214; color: #f2f3f5; border: none; padding: 8px; }\n"
        "QStatusBar { background: #1e1f22; color: #949ba4; font-size: 12px; }\n"
        "QGroupBox { border: 1px solid #4e5058; border-radius: 8px; margin-top: 20px; padding: 20px; }\n"
        "QGroupBox::title { subcontrol-origin: margin; padding: 0 8px; }\n");
    // The text is built on the first call only. Callers get an implicitly shared copy, so asking
    // again copies no characters.
    return sheet;
}

// The button must not be null. Its own style sheet is replaced as a whole, so anything set on it
// earlier is lost, and a sheet set on it later has to repeat these minimums to keep the square.
void makeRailButton(QPushButton* button)
{
    // This also sets the maximum to 48, which the sheet below leaves alone because it names
    // minimums only.
    button->setFixedSize(48, 48);
    // 46 plus the 1-pixel border of either sheet is 48, whatever padding the sheet gives.
    button->setStyleSheet(QStringLiteral("QPushButton { padding: 0; min-width: 46px; min-height: 46px; }"));
}
