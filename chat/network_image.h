#pragma once

#include <QByteArray>
#include <QByteArrayView>

class QIODevice;
class QImageReader;

// Images from the network (the viewer's, previews, avatars) are decoded only as PNG, JPEG, GIF,
// WebP or BMP, told by their first bytes, never by a name: the format ("png", "jpeg", "gif",
// "webp", "bmp"), or empty for anything else (SVG, TIFF, text under an image name, ...).
QByteArray networkImageFormat(QByteArrayView head);
// The same for what `device` holds, read without consuming it.
QByteArray networkImageFormat(QIODevice* device);

// Points `reader` at `device` with the detected format as the only handler it may use; false,
// leaving the reader without a device, when the content is none of the allowed formats.
bool openNetworkImage(QImageReader& reader, QIODevice* device);
