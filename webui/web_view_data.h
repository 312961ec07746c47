#pragma once

#include <QString>

// Where each kind of embedded browser keeps its profile (cookies, storage, cache). One folder per
// installation: two copies of the program in different folders never share a browser profile.
// Within one installation, each settings folder other than the default one has browser data of
// its own, so two clients started side by side with their own settings never share one either.
class WebViewData
{
public:
    WebViewData() = delete;

    // The user-data folder of one kind of browser ("shell" for the page, "youtube" for the
    // player) below the generic data location; empty when the system has no such location. A
    // folder kept under the program's earlier name goes on being used for the default settings
    // folder. Nothing is created here.
    static QString directory(const QString& name);

    // Lower-case hex SHA-256 of the executable's folder, cleaned and case-folded.
    static QString installationKey();

    // The settings folder this process's profile lives in when one was chosen on the command
    // line; empty for the default one. Set before the first browser is created.
    static void setSettingsFolder(const QString& folder);
    // Lower-case hex SHA-256 of the chosen settings folder as an absolute, cleaned path; empty
    // for the default one.
    static QString settingsKey();
};
