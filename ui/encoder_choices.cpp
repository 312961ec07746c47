/*
 * Drops combo entries whose encoder name the probe does not offer, at once when the probe has
 * finished, otherwise on its finished signal.
 */
#include "ui/encoder_choices.h"

#include "video/encoder_probe.h"

#include <QComboBox>
#include <QPointer>

namespace {

void dropRefused(QComboBox* combo, const EncoderProbe* probe)
{
    // Goes backwards, so a removal shifts only rows already checked.
    for (int index = combo->count() - 1; index >= 0; --index) {
        if (!probe->offers(combo->itemData(index).toString()))
            combo->removeItem(index);
    }
}

} // namespace

void dropUnusableEncoders(QComboBox* combo, EncoderProbe* probe)
{
    if (!combo || !probe)
        return;
    if (probe->isFinished()) {
        dropRefused(combo, probe);
        return;
    }
    QPointer<EncoderProbe> guarded(probe);
    QObject::connect(probe, &EncoderProbe::finished, combo, [combo, guarded] {
        if (guarded)
            dropRefused(combo, guarded);
    });
}
