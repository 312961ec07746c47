#pragma once

class EncoderProbe;
class QComboBox;

// Takes the hardware encoders this machine cannot open out of a list whose item data are encoder
// names. While the probe still runs nothing goes yet; what it refuses goes as soon as it ends. A
// null probe, or one never started, leaves the list as it is.
void dropUnusableEncoders(QComboBox* combo, EncoderProbe* probe);
