#pragma once

#include <QString>

// Where each kind of embedded browser keeps its profile (cookies, storage, cache). One folder per
// installation: two copies of the program in different folders never share a browser profile.
class WebViewData
{
public:
    WebViewData() = delete;

    // The user-data folder of one kind of browser ("shell" for the page, "youtube" for the
    // player) below the generic data location; empty when the system has no such location. A
    // folder kept under the program's earlier name goes on being used. Nothing is created here.
    static QString directory(const QString& name);

    // Lower-case hex SHA-256 of the executable's folder, cleaned and case-folded.
    static QString installationKey();
};
