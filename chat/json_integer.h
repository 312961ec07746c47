#pragma once

#include <QJsonValue>

#include <limits>

// A JSON number as a whole number (fractions truncated), saturated at the 64-bit range so that
// "more than any limit" stays more; anything else, NaN included, gives the fallback.
inline qint64 jsonInteger(const QJsonValue& value, qint64 fallback = 0)
{
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    if (!(d == d))
        return fallback;
    if (d >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    if (d <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}
