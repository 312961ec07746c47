#pragma once

#include "app/json_read.h"

#include <QJsonObject>
#include <QLatin1String>
#include <QString>

// How every page action reads its fields. A page action never answers an error: a missing field
// or one of another type reads as the default, and the handler then does nothing or goes on
// with that default. One reader per kind of field, shared by every family of actions.
namespace PageAction {

// A string as it is; anything else is "".
inline QString text(const QJsonObject& action, QLatin1String key)
{
    return jsonText(action, key);
}

// Message ids and "before": decimal text only; a JSON number, other text or nothing gives 0.
inline qint64 idText(const QJsonObject& action, QLatin1String key)
{
    return jsonDecimalTextInteger(action, key);
}

// Message ids of "copy", "file" and "reveal": a JSON number or decimal text; anything else 0.
inline qint64 idNumberOrText(const QJsonObject& action, QLatin1String key)
{
    return jsonIntegerOrDecimalText(action, key);
}

// A window handle as unsigned decimal text; anything else 0.
inline quint64 windowHandle(const QJsonObject& action, QLatin1String key)
{
    return jsonDecimalTextUnsigned(action, key);
}

// A whole number within int, else `fallback`; then clamped to low..high.
inline int integer(const QJsonObject& action, QLatin1String key, int fallback, int low, int high)
{
    return jsonWholeIntClamped(action, key, fallback, low, high);
}

// true or false as sent; anything else `fallback`.
inline bool flag(const QJsonObject& action, QLatin1String key, bool fallback = false)
{
    return jsonBool(action, key, fallback);
}

// An object as sent; anything else an empty one.
inline QJsonObject object(const QJsonObject& action, QLatin1String key)
{
    return action.value(key).toObject();
}

} // namespace PageAction
