/*
 * Draws a test picture that depends only on its size and frame number, and reads that number back
 * from the picture's top band. The writer and the reader share the block constants, so a change to
 * the band's layout reaches both, while pictures stored earlier would no longer read back.
 */
#include "tests/support/video_pattern.h"

#include <QPainter>

namespace testsupport {

namespace {

constexpr int Block = 16;
constexpr int Bits = 24;
constexpr int BandHeight = 2 * Block;
constexpr int StripeWidth = 16;
constexpr int StepPerFrame = 8;

const QRgb Stripes[] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255),
                        qRgb(255, 255, 0), qRgb(0, 255, 255), qRgb(255, 0, 255)};
constexpr int StripeCount = int(sizeof Stripes / sizeof Stripes[0]);
const QRgb Panels[] = {qRgb(128, 128, 128), qRgb(30, 40, 120), qRgb(230, 140, 30),
                       qRgb(20, 110, 60),   qRgb(200, 200, 210), qRgb(90, 20, 70)};
constexpr int PanelCount = int(sizeof Panels / sizeof Panels[0]);

int evenFloor(int v)
{
    // Clearing the lowest bit gives both pixels of a pair the same value: 106 and 107 both yield
    // 106.
    return v & ~1;
}

} // namespace

QImage renderPattern(QSize size, quint32 n)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(qRgb(128, 128, 128));
    const int width = size.width();
    const int height = size.height();
    const int rest = qMax(0, height - BandHeight);
    // Panels and gradients each get a third of the rest, cut to whole blocks, and the stripes take
    // what remains. At height 720 that is rows 32 to 255, 256 to 479 and 480 to 719.
    const int panelsEnd = BandHeight + (rest / 3 / Block) * Block;
    const int gradientsEnd = panelsEnd + (rest / 3 / Block) * Block;
    // The product is 64-bit so that a large n cannot wrap before the modulo. The cycle is 96 rows,
    // so the stripes repeat every 12 frames.
    const int shift = int((quint64(n) * StepPerFrame) % (StripeWidth * StripeCount));

    for (int y = BandHeight; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        if (y < panelsEnd) {
            for (int x = 0; x < width; ++x)
                line[x] = Panels[(evenFloor(x) * PanelCount / qMax(1, width)) % PanelCount];
        } else if (y < gradientsEnd) {
            const int span = qMax(1, gradientsEnd - panelsEnd - 1);
            const int half = evenFloor(width / 2);
            for (int x = 0; x < half; ++x) {
                const int grey = x * 255 / qMax(1, half - 1);
                line[x] = qRgb(grey, grey, grey);
            }
            for (int x = half; x < width; ++x) {
                const int across = (x - half) * 200 / qMax(1, width - half - 1);
                const int down = (y - panelsEnd) * 200 / span;
                line[x] = qRgb(40 + down, 40 + across, 150);
            }
        } else {
            const QRgb colour = Stripes[((y - gradientsEnd + shift) / StripeWidth) % StripeCount];
            for (int x = 0; x < width; ++x)
                line[x] = colour;
        }
    }

    QPainter painter(&image);
    for (int bit = 0; bit < Bits; ++bit) {
        const bool set = (n >> bit) & 1u;
        const int x = Block + bit * Block;
        painter.fillRect(x, 0, Block, Block, set ? Qt::white : Qt::black);
        painter.fillRect(x, Block, Block, Block, set ? Qt::black : Qt::white);
    }
    return image;
}

std::optional<quint32> readPatternNumber(const QImage& picture)
{
    // One block of margin plus 24 bit blocks needs 400 x 32 pixels.
    if (picture.width() < Block * (Bits + 1) || picture.height() < BandHeight)
        return std::nullopt;
    quint32 n = 0;
    for (int bit = 0; bit < Bits; ++bit) {
        // Sampling the middle of a block keeps 8 pixels away from its edges, where compression
        // smears most.
        const int x = Block + bit * Block + Block / 2;
        const bool set = qGray(picture.pixel(x, Block / 2)) > 128;
        const bool check = qGray(picture.pixel(x, Block + Block / 2)) > 128;
        // A plain grey picture ends here, since neither sample exceeds 128.
        if (set == check)
            return std::nullopt;
        if (set)
            n |= 1u << bit;
    }
    return n;
}

} // namespace testsupport
