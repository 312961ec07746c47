#pragma once

// Input scripts for the page tests: one line per step, as a user acts.
//   click <q>, rclick <q>, dblclick <q>, hover <q>, press <q>   pointer on the element <q>
//   type <text>, commit <text>, key <Return|End|Home|Escape|Up|Down|Left|Right|Tab|Space>
//   post <json>                                                  a page message from the client
//   wait <script condition>
// <q> is a CSS selector, optionally followed by "text=Words" for the element showing exactly Words.
#include "tests/support/page_harness.h"

#include <QJsonDocument>
#include <QStringList>

namespace pagesteps {

inline Qt::Key keyNamed(const QString& name)
{
    static const QHash<QString, Qt::Key> keys{{"Return", Qt::Key_Return}, {"End", Qt::Key_End}, {"Home", Qt::Key_Home},
                                              {"Escape", Qt::Key_Escape}, {"Up", Qt::Key_Up}, {"Down", Qt::Key_Down},
                                              {"Left", Qt::Key_Left}, {"Right", Qt::Key_Right}, {"Tab", Qt::Key_Tab},
                                              {"Space", Qt::Key_Space}, {"Backspace", Qt::Key_Backspace},
                                              {"AltRight", Qt::Key_Alt}, {"F9", Qt::Key_F9}};
    return keys.value(name, Qt::Key_unknown);
}

// Runs the steps; the text of the first step that could not be done, or empty.
inline QString run(testsupport::PageHarness& page, const QStringList& steps)
{
    for (const QString& step : steps) {
        const qsizetype space = step.indexOf(QLatin1Char(' '));
        const QString verb = space < 0 ? step : step.left(space);
        const QString rest = space < 0 ? QString() : step.mid(space + 1);
        bool ok = true;
        if (verb == QLatin1String("click"))
            ok = page.click(rest);
        else if (verb == QLatin1String("rclick"))
            ok = page.click(rest, Qt::RightButton);
        else if (verb == QLatin1String("dblclick"))
            ok = page.doubleClick(rest);
        else if (verb == QLatin1String("hover"))
            ok = page.hover(rest);
        else if (verb == QLatin1String("press")) {
            const QRect box = page.rectOf(rest);
            ok = !box.isEmpty();
            if (ok) {
                page.pressAt(box.center());
                page.settle();
                QTest::mouseRelease(page.input(), Qt::LeftButton, {}, box.center());
            }
        } else if (verb == QLatin1String("type"))
            page.type(rest);
        else if (verb == QLatin1String("commit"))
            page.commitText(rest);
        else if (verb == QLatin1String("key")) {
            const Qt::Key k = keyNamed(rest);
            ok = k != Qt::Key_unknown;
            if (ok) {
                page.key(k, {}, k == Qt::Key_Return ? QStringLiteral("\r") : k == Qt::Key_Space ? QStringLiteral(" ") : QString());
                page.settle();
            }
        } else if (verb == QLatin1String("post")) {
            const QJsonDocument message = QJsonDocument::fromJson(rest.toUtf8());
            ok = message.isObject();
            if (ok) {
                page.post(message.object());
                page.settle();
            }
        } else if (verb == QLatin1String("wait"))
            ok = page.waitFor(rest);
        else
            ok = false;
        if (!ok)
            return step;
    }
    return QString();
}

} // namespace pagesteps
