#pragma once

#include <QByteArray>

class QLabel;

// Stand-in for the avatar tools until their own part lands: shows avatar bytes (a PNG, or a GIF
// animated) as a size x size circle on the label. Bytes that are empty, longer than 131072 or
// whose picture is not 1..128 on each side leave the label as it is (its text, the initials,
// stays); the picture's header is read before anything is decoded.
void setAnimatedAvatar(QLabel* label, const QByteArray& bytes, int size);
