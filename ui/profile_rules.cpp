#include "ui/profile_rules.h"

#include <QRegularExpression>

bool validNickname(const QString& name)
{
    // Without the Unicode option "\s" is ASCII only (U+00A0, U+3000 would pass), and a string
    // with an unpaired surrogate makes any match report "no match": both are settled first.
    static const QRegularExpression forbidden(QStringLiteral("[\\s\\p{C}]"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    if (name.isEmpty() || name.size() > 32 || !name.isValidUtf16())
        return false;
    return !forbidden.match(name).hasMatch();
}

QString leftUtf16(const QString& text, qsizetype units)
{
    if (units <= 0)
        return QString();
    if (text.size() <= units)
        return text;
    if (text.at(units - 1).isHighSurrogate() && text.at(units).isLowSurrogate())
        --units;
    return text.left(units);
}
