#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>

// The one set of readers for JSON fields that come from outside: datagrams, chat lines, the
// settings file, page actions. None of them fails or asserts; each turns every kind of value into
// a result by the one rule written beside it. "Missing" is a key that is not there (an undefined
// QJsonValue). Where two callers need different rules the readers differ by name, never by flag.
//
// Which reader where:
//   protocol fields that must be exact (datagrams)     jsonWholeInteger
//   chat server sizes, offsets, times                   jsonSaturatedInteger
//   settings-file ints (out of range clamps)            jsonNumberClampedToInt
//   page and voice-option ints (toInt, then clamp)      jsonWholeInt, jsonWholeIntClamped
//   ids that travel as decimal text                     jsonDecimalTextInteger, jsonDecimalTextUnsigned
//   ids and times as a number or as decimal text        jsonIntegerOrDecimalText

// A string as it is. A number, bool, null, array, object or missing key gives `fallback`
// (a number is never turned into text).
QString jsonText(const QJsonValue& value, const QString& fallback = {});

// true or false as it is. A number (1 included), a string ("true" included), null or a missing
// key gives `fallback`.
bool jsonBool(const QJsonValue& value, bool fallback = false);

// A whole number that a qint64 holds exactly: 42, -7, 1e3, -9223372036854775808. A fraction
// (2.5), a number outside the 64-bit range (2^63 and beyond), NaN, a string ("42"), bool, null
// or a missing key gives `fallback`. Integers stored exactly keep every digit beyond 2^53.
qint64 jsonWholeInteger(const QJsonValue& value, qint64 fallback = 0);

// The same within int (QJsonValue::toInt): a fraction or a number outside the int range gives
// `fallback`, not the nearer bound.
int jsonWholeInt(const QJsonValue& value, int fallback);

// jsonWholeInt, then limited to low..high; `fallback` is limited too. 1e10 gives
// qBound(low, fallback, high), not high.
int jsonWholeIntClamped(const QJsonValue& value, int fallback, int low, int high);

// Any number, fraction dropped toward zero, saturated at the 64-bit range so that "more than any
// limit" stays more: 2.9 gives 2, -2.9 gives -2, 1e300 gives the qint64 maximum. A string, bool,
// null, NaN or a missing key gives `fallback`.
qint64 jsonSaturatedInteger(const QJsonValue& value, qint64 fallback = 0);

// Any number limited to low..high, then its fraction dropped toward zero: 1e10 gives `high`,
// 45.7 gives 45 (when in range). A string, bool, null, NaN, an infinity or a missing key gives
// `fallback` limited to low..high.
int jsonNumberClampedToInt(const QJsonValue& value, int fallback, int low, int high);

// Decimal text of a signed 64-bit number ("42", "-7", " 42 " and "+42" too, as
// QString::toLongLong reads them). A JSON number, text that is no number ("abc", "1e3", "4.5"),
// text beyond the 64-bit range ("9223372036854775808"), bool, null or a missing key gives 0.
qint64 jsonDecimalTextInteger(const QJsonValue& value);

// Decimal text of an unsigned 64-bit number (a window handle). A sign of minus, a JSON number,
// text that is no number or is beyond the range, bool, null or a missing key gives 0.
quint64 jsonDecimalTextUnsigned(const QJsonValue& value);

// A number as jsonSaturatedInteger reads it, or decimal text as jsonDecimalTextInteger reads
// it; bool, null, NaN, an array, an object or a missing key gives 0.
qint64 jsonIntegerOrDecimalText(const QJsonValue& value);

// The same readers for the field `key` of an object.
inline QString jsonText(const QJsonObject& object, QLatin1String key, const QString& fallback = {})
{
    return jsonText(object.value(key), fallback);
}
inline bool jsonBool(const QJsonObject& object, QLatin1String key, bool fallback = false)
{
    return jsonBool(object.value(key), fallback);
}
inline qint64 jsonWholeInteger(const QJsonObject& object, QLatin1String key, qint64 fallback = 0)
{
    return jsonWholeInteger(object.value(key), fallback);
}
inline int jsonWholeInt(const QJsonObject& object, QLatin1String key, int fallback)
{
    return jsonWholeInt(object.value(key), fallback);
}
inline int jsonWholeIntClamped(const QJsonObject& object, QLatin1String key, int fallback, int low, int high)
{
    return jsonWholeIntClamped(object.value(key), fallback, low, high);
}
inline qint64 jsonSaturatedInteger(const QJsonObject& object, QLatin1String key, qint64 fallback = 0)
{
    return jsonSaturatedInteger(object.value(key), fallback);
}
inline int jsonNumberClampedToInt(const QJsonObject& object, QLatin1String key, int fallback, int low, int high)
{
    return jsonNumberClampedToInt(object.value(key), fallback, low, high);
}
inline qint64 jsonDecimalTextInteger(const QJsonObject& object, QLatin1String key)
{
    return jsonDecimalTextInteger(object.value(key));
}
inline quint64 jsonDecimalTextUnsigned(const QJsonObject& object, QLatin1String key)
{
    return jsonDecimalTextUnsigned(object.value(key));
}
inline qint64 jsonIntegerOrDecimalText(const QJsonObject& object, QLatin1String key)
{
    return jsonIntegerOrDecimalText(object.value(key));
}
