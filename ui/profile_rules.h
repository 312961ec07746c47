#pragma once

#include <QString>

// Texts a member types about himself or others, checked the same way wherever they are typed.

// The nickname rule, for connecting and for the profile edit: `name` (already trimmed) has 1 to
// 32 UTF-16 code units, is well-formed UTF-16 and holds no white space (Unicode's, not only
// ASCII's) and no control, format, private-use or unassigned character.
bool validNickname(const QString& name);

// The first `units` UTF-16 code units of `text`, one fewer when the cut would split a surrogate
// pair: a cut never leaves half a character.
QString leftUtf16(const QString& text, qsizetype units);
