#include "app/json_read.h"

#include <cmath>
#include <limits>

namespace {

// 2^63 as a double: the first value a qint64 cannot hold; -2^63 is the last one it can.
constexpr double TwoTo63 = 9223372036854775808.0;

} // namespace

QString jsonText(const QJsonValue& value, const QString& fallback)
{
    return value.isString() ? value.toString() : fallback;
}

bool jsonBool(const QJsonValue& value, bool fallback)
{
    return value.isBool() ? value.toBool() : fallback;
}

// Qt 6.4's toInteger and toInt turn NaN into the type's minimum instead of the fallback.
qint64 jsonWholeInteger(const QJsonValue& value, qint64 fallback)
{
    return std::isnan(value.toDouble()) ? fallback : value.toInteger(fallback);
}

int jsonWholeInt(const QJsonValue& value, int fallback)
{
    return std::isnan(value.toDouble()) ? fallback : value.toInt(fallback);
}

int jsonWholeIntClamped(const QJsonValue& value, int fallback, int low, int high)
{
    return qBound(low, jsonWholeInt(value, fallback), high);
}

qint64 jsonSaturatedInteger(const QJsonValue& value, qint64 fallback)
{
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    if (std::isnan(d))
        return fallback;
    if (d >= TwoTo63)
        return std::numeric_limits<qint64>::max();
    if (d < -TwoTo63)
        return std::numeric_limits<qint64>::min();
    // In range: an integer the document stored exactly keeps its digits beyond 2^53; a fraction
    // is not whole, so toInteger hands back the truncated value given as its fallback.
    return value.toInteger(qint64(d));
}

int jsonNumberClampedToInt(const QJsonValue& value, int fallback, int low, int high)
{
    if (!value.isDouble())
        return qBound(low, fallback, high);
    const double d = value.toDouble();
    if (!std::isfinite(d))
        return qBound(low, fallback, high);
    return int(qBound(double(low), d, double(high)));
}

qint64 jsonDecimalTextInteger(const QJsonValue& value)
{
    return value.isString() ? value.toString().toLongLong(nullptr, 10) : 0;
}

quint64 jsonDecimalTextUnsigned(const QJsonValue& value)
{
    return value.isString() ? value.toString().toULongLong(nullptr, 10) : 0;
}

qint64 jsonIntegerOrDecimalText(const QJsonValue& value)
{
    return value.isString() ? jsonDecimalTextInteger(value) : jsonSaturatedInteger(value, 0);
}
