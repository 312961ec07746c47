/*
 * Records one take from the microphone and lets the user compare it before and after the voice
 * clean-up. Captured bytes are cut into 20 ms frames and converted; handleFrame keeps a copy and
 * passes the same frame through the suppressor and gain control, whose output forms the second
 * copy. The direct connections do all this within readCapture. The timer ends the take in
 * finishRecording, which tears the chain down, writes both copies as WAV files and only then
 * enables playback. A new take starts with fresh stages and empty buffers.
 */
#include "audio/voice_test_dialog.h"

#include "app/app_folders.h"
#include "audio/audio_agc.h"
#include "audio/audio_device_retire.h"
#include "audio/audio_noise_suppressor.h"
#include "audio/audio_resampler.h"
#include "audio/voice_pcm_format.h"

#include <QAudioOutput>
#include <QAudioSource>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

namespace {

// Twelve seconds of 48 kHz mono 16-bit audio.
constexpr qsizetype MaxTakeBytes = 1152000;
// Half a second: less is no usable take.
constexpr qsizetype MinTakeBytes = 48000;

// A 44-byte RIFF header for 48 kHz mono 16-bit PCM, then the samples; the target is replaced
// only when everything was written.
bool writeWave(const QString& path, const QByteArray& pcm)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    const quint32 bytes = quint32(pcm.size());
    out.writeRawData("RIFF", 4);
    // The size field counts all that follows it: 4 bytes of WAVE, 24 of the format chunk, 8 of the
    // data chunk's header and the samples. A take of 48000 bytes therefore gives 48036.
    out << quint32(bytes + 36);
    out.writeRawData("WAVEfmt ", 8);
    // In order: chunk length, PCM, one channel, sample rate, bytes per second (48000 x 2), bytes
    // per sample frame and bits per sample. They are fixed here, so the caller must pass
    // voice-format PCM.
    out << quint32(16) << quint16(1) << quint16(1) << quint32(48000) << quint32(96000) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << bytes;
    out.writeRawData(pcm.constData(), int(pcm.size()));
    // The stream remembers a failed write, so one check covers the header and the samples.
    // Cancelling leaves any earlier file at the path as it was.
    if (out.status() != QDataStream::Ok) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace

VoiceTestDialog::VoiceTestDialog(QAudioDevice deviceArg, int noiseModeArg, bool agcEnabledArg, float micGainArg, QWidget* parent)
    : QDialog(parent)
    , device(deviceArg)
    , noiseMode(noiseModeArg)
    , agcEnabled(agcEnabledArg)
    , limiterEnabled(true)
    , micGain(micGainArg)
{
    setWindowTitle(tr("Проверка микрофона · до / после"));
    resize(580, 300);
    setModal(true);
    // Closing deletes the dialog, so it must be created with new, and its opener must not use a
    // plain pointer to it afterwards.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    auto* explanation = new QLabel(tr("Запись длится 12 секунд: сначала фон и клавиатура, затем несколько фраз во время печати. "
                                      "Микрофон начнёт записывать только после нажатия кнопки. Запись не передаётся в канал."),
                                   this);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    statusLabel = new QLabel(device.description(), this);
    statusLabel->setWordWrap(true);
    // The label shows a name supplied by the device, which plain text keeps from being read as
    // markup.
    statusLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(statusLabel);
    recordButton = new QPushButton(tr("Записать 12 секунд"), this);
    recordButton->setObjectName(QStringLiteral("voiceRecord"));
    recordButton->setEnabled(!device.isNull());
    layout->addWidget(recordButton);
    auto* playRow = new QHBoxLayout;
    beforeButton = new QPushButton(tr("▶ До обработки"), this);
    afterButton = new QPushButton(tr("▶ После обработки"), this);
    beforeButton->setEnabled(false);
    afterButton->setEnabled(false);
    playRow->addWidget(beforeButton);
    playRow->addWidget(afterButton);
    layout->addLayout(playRow);
    auto* stopButton = new QPushButton(tr("Остановить воспроизведение"), this);
    layout->addWidget(stopButton);

    player = new QMediaPlayer(this);
    playerOutput = new QAudioOutput(this);
    playerOutput->setVolume(0.65f);
    player->setAudioOutput(playerOutput);
    connect(beforeButton, &QPushButton::clicked, this, [this] {
        // The path is read at the click, not at connection time, so the buttons play the latest
        // take.
        player->setSource(QUrl::fromLocalFile(beforePath));
        player->play();
    });
    connect(afterButton, &QPushButton::clicked, this, [this] {
        player->setSource(QUrl::fromLocalFile(afterPath));
        player->play();
    });
    connect(stopButton, &QPushButton::clicked, player, &QMediaPlayer::stop);
    connect(recordButton, &QPushButton::clicked, this, &VoiceTestDialog::startRecording);

    timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &VoiceTestDialog::finishRecording);
}

VoiceTestDialog::~VoiceTestDialog()
{
    // A take in progress is dropped, not saved.
    if (player)
        player->stop();
    // Closing a device object may run the event loop: it must not find this dialog half
    // destroyed, so the capture (and one still waiting for its deferred deletion) goes first.
    retireAudioDevice(std::exchange(source, nullptr), this);
    deleteRetiredAudioDevices<QAudioSource>(this);
}

void VoiceTestDialog::setOutputDevice(const QAudioDevice& output)
{
    playerOutput->setDevice(output);
}

void VoiceTestDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A window manager that keeps new windows from taking the focus (openbox) stacks this one
    // under the settings dialog that opened it, where it looks as if nothing happened.
    raise();
    activateWindow();
}

void VoiceTestDialog::startRecording()
{
    // Without a device the button is off; a source on no device can crash the audio backend
    // when it is deleted, so none is made.
    if (source || device.isNull())
        return;
    // Playback of the last take stops first, or the microphone could pick it up from the speakers.
    player->stop();
    beforePcm.clear();
    afterPcm.clear();
    // A partial frame left from the last take would otherwise shift into the start of this one,
    // perhaps in another format.
    pendingInput.clear();
    beforeButton->setEnabled(false);
    afterButton->setEnabled(false);
    recordButton->setEnabled(false);

    const QAudioFormat voice = voicePcmFormat();
    const QAudioFormat capture = device.isFormatSupported(voice) ? voice : device.preferredFormat();

    // The stages are made anew for each take, so no filter or gain state from the previous one
    // colours the start of the recording.
    resampler = new Audio_Resampler(capture, voice, this);
    suppressor = new Audio_NoiseSuppressor(this);
    suppressor->SetMode(noiseMode);
    agc = new Audio_Agc(this);
    agc->SetEnabled(agcEnabled);
    agc->SetLimiterEnabled(limiterEnabled);
    agc->Set_Output_Gain(micGain);
    // The probability must be connected to the gain control as well as the frames, as it arrives
    // by a signal of its own.
    connect(suppressor, &Audio_NoiseSuppressor::SpeechProbability, agc, &Audio_Agc::SetSpeechProbability, Qt::DirectConnection);
    connect(suppressor, &Audio_NoiseSuppressor::Processed, agc, &Audio_Agc::Process, Qt::DirectConnection);
    connect(agc, &Audio_Agc::Processed, this, [this](const QByteArray& frame) { afterPcm.append(frame); }, Qt::DirectConnection);
    // The resampler feeds handleFrame and not the suppressor, so that the unprocessed copy is
    // taken first.
    connect(resampler, &Audio_Resampler::Resampled_Ready, this, &VoiceTestDialog::handleFrame, Qt::DirectConnection);

    source = new QAudioSource(device, capture, this);
    source->setBufferSize(capture.bytesForDuration(40000));
    QIODevice* input = source->start();
    if (!input) {
        // Called before the message is set: with an empty take finishRecording cleans up, turns
        // the record button back on and writes its own text about missing audio, which the next
        // line replaces with the real cause.
        finishRecording();
        statusLabel->setText(tr("Не удалось открыть микрофон"));
        return;
    }
    connect(input, &QIODevice::readyRead, this, &VoiceTestDialog::readCapture);

    statusLabel->setText(tr("Идёт запись… фон → клавиатура → речь с печатью"));
    timer->start(12000);
}

void VoiceTestDialog::readCapture()
{
    // finishRecording clears both pointers, so a late readyRead from a closing device ends here.
    if (!source || !resampler)
        return;
    // The device isn't kept in a member but taken from sender(), so this works only as a slot on
    // its readyRead; a plain call returns without reading.
    auto* input = qobject_cast<QIODevice*>(sender());
    if (!input)
        return;
    pendingInput.append(input->readAll());
    // The frame is measured in the capture format: 20 ms of 44.1 kHz 16-bit stereo are 882 x 4 =
    // 3528 bytes. The rest of a chunk waits for the next read.
    const qsizetype frameBytes = source->format().bytesForDuration(20000);
    if (frameBytes <= 0)
        return;
    while (resampler && pendingInput.size() >= frameBytes) {
        resampler->Resample(pendingInput.left(frameBytes));
        pendingInput.remove(0, frameBytes);
    }
}

void VoiceTestDialog::handleFrame(const QByteArray& frame)
{
    // A frame that would cross twelve seconds reaches neither copy.
    if (frame.isEmpty() || frame.size() + beforePcm.size() > MaxTakeBytes)
        return;
    // Appended before processing, so beforePcm holds the frame by the time the gain control's
    // output reaches afterPcm.
    beforePcm.append(frame);
    if (suppressor)
        suppressor->Process(frame);
}

void VoiceTestDialog::finishRecording()
{
    // Reached from the timer and from a failed start; without a source there is no take to end, so
    // a repeated call does nothing.
    if (!source)
        return;
    timer->stop();
    // The member is cleared before the device is retired, so anything delivered while it closes
    // finds no active capture.
    retireAudioDevice(std::exchange(source, nullptr), this);
    delete resampler;
    resampler = nullptr;
    delete suppressor;
    suppressor = nullptr;
    delete agc;
    agc = nullptr;
    recordButton->setEnabled(true);

    // 48000 bytes are 25 frames of 1920. On this return and the next the play buttons stay off, as
    // startRecording left them.
    if (beforePcm.size() < MinTakeBytes || afterPcm.isEmpty()) {
        statusLabel->setText(tr("Недостаточно аудиоданных. Проверьте выбранный микрофон."));
        return;
    }
    // UTC time down to the millisecond gives each take a folder of its own, so earlier recordings
    // are kept.
    const QString folder = AppFolders::folder(AppFolders::Kind::Diagnostics) + QStringLiteral("/voice-") +
                           QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    beforePath = folder + QStringLiteral("/before.wav");
    afterPath = folder + QStringLiteral("/after.wav");
    // The steps run in order and stop at the first failure, so before.wav may exist without
    // after.wav. Playback is enabled only when both were written.
    if (!QDir().mkpath(folder) || !writeWave(beforePath, beforePcm) || !writeWave(afterPath, afterPcm)) {
        statusLabel->setText(tr("Не удалось сохранить запись"));
        return;
    }
    beforeButton->setEnabled(true);
    afterButton->setEnabled(true);
    statusLabel->setText(tr("Готово. Сравните паузы, щелчки клавиш и окончания слов.\nЗаписи: %1").arg(QDir::toNativeSeparators(folder)));
}
