// The shell's two settings dialogs: the stream dialog (stores and saves only when accepted) and
// the voice dialog (each change applied and saved at once).
#include "ui/quorlane_shell.h"

#include "audio/voice_test_dialog.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell_toolkit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

bool QuorlaneShell::configureStream()
{
    // The dialog is declared before the controls that live on the stack. They become its children
    // through the layouts, but are destroyed first and leave it in time, so the dialog never tries
    // to delete them. Keep this order when adding a control.
    MainWindow* window = mainWindow;
    QDialog dialog(window);
    dialog.setWindowTitle(QStringLiteral("Показать экран"));
    QVBoxLayout* layout = column(&dialog, 24);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    QComboBox screen;
    screen.setObjectName(QStringLiteral("orvStreamScreen"));
    // The screen's name is both text and data: the choice is restored and stored by name, not by
    // its position in the list.
    for (const QScreen* each : QGuiApplication::screens())
        screen.addItem(each->name(), each->name());
    selectByData(&screen, window->streamScreen);
    form->addRow(QStringLiteral("Экран"), &screen);

    QComboBox quality;
    quality.setObjectName(QStringLiteral("orvStreamQuality"));
    quality.addItems({QStringLiteral("480p"), QStringLiteral("720p"), QStringLiteral("1080p"), QStringLiteral("1440p"),
                      QStringLiteral("Исходное")});
    // The stored quality is the index in this list, from 0 for 480p to 4 for the source size, so
    // the order of the items must not change. A value outside the list, such as 5, selects
    // nothing.
    quality.setCurrentIndex(window->streamQuality >= 0 && window->streamQuality < quality.count() ? window->streamQuality
                                                                                                    : -1);
    form->addRow(QStringLiteral("Разрешение"), &quality);

    QComboBox encoder;
    encoder.setObjectName(QStringLiteral("orvStreamEncoder"));
    addEncoderChoices(&encoder);
    selectByData(&encoder, window->streamEncoder);
    form->addRow(QStringLiteral("Кодировщик"), &encoder);

    QSpinBox fps;
    fps.setObjectName(QStringLiteral("orvStreamFps"));
    fps.setRange(0, 144);
    fps.setSuffix(QStringLiteral(" FPS"));
    // Qt shows this text in place of the number at the minimum, here 0. On acceptance 0 is turned
    // into 60.
    fps.setSpecialValueText(QStringLiteral("Авто · 60 FPS"));
    form->addRow(QStringLiteral("Частота кадров"), &fps);

    QSlider fpsSlider(Qt::Horizontal);
    fpsSlider.setObjectName(QStringLiteral("orvStreamFpsSlider"));
    fpsSlider.setRange(0, 144);
    auto* fpsPresets = new QHBoxLayout;
    // The presets move the slider only; the spin box follows through the connection below.
    for (int preset : {30, 60, 120}) {
        QPushButton* choice = button(QStringLiteral("%1 FPS").arg(preset), QStringLiteral("fpsPreset"));
        fpsPresets->addWidget(choice);
        connect(choice, &QPushButton::clicked, &fpsSlider, [&fpsSlider, preset] { fpsSlider.setValue(preset); });
    }
    layout->addLayout(fpsPresets);
    layout->addWidget(&fpsSlider);
    // The slider and the spin box drive each other. The loop ends by itself because setValue with
    // an unchanged value emits nothing: preset 60 sets the slider, the slider sets the box, and
    // the box's call back to the slider changes nothing. Both have the range 0 to 144, so neither
    // clamps the other's value.
    connect(&fpsSlider, &QSlider::valueChanged, &fps, &QSpinBox::setValue);
    connect(&fps, &QSpinBox::valueChanged, &fpsSlider, &QSlider::setValue);

    QDoubleSpinBox bitrate;
    bitrate.setObjectName(QStringLiteral("orvStreamBitrate"));
    bitrate.setRange(0.0, 20.0);
    bitrate.setDecimals(1);
    bitrate.setSingleStep(0.1);
    bitrate.setSuffix(QStringLiteral(" Мбит/с"));
    bitrate.setSpecialValueText(QStringLiteral("Автоматически"));
    QSlider bitrateSlider(Qt::Horizontal);
    bitrateSlider.setObjectName(QStringLiteral("orvStreamBitrateSlider"));
    // The slider counts tenths, since QSlider holds integers: 0 to 200 stands for 0.0 to 20.0 in
    // the spin box.
    bitrateSlider.setRange(0, 200);
    auto* bitratePresets = new QHBoxLayout;
    for (int preset : {2, 4, 10}) {
        QPushButton* choice = button(QStringLiteral("%1 Мбит/с").arg(preset), QStringLiteral("bitratePreset"));
        bitratePresets->addWidget(choice);
        connect(choice, &QPushButton::clicked, &bitrate, [&bitrate, preset] { bitrate.setValue(preset); });
    }
    layout->addLayout(bitratePresets);
    layout->addWidget(&bitrate);
    layout->addWidget(&bitrateSlider);
    // Tenths to the box's unit and back, for example 25 to 2.5 and 2.5 to 25. The way back rounds
    // because a product just under a whole number would otherwise be cut to the tenth below, and
    // the slider would then pull the box down with it.
    connect(&bitrateSlider, &QSlider::valueChanged, &bitrate, [&bitrate](int tenths) { bitrate.setValue(tenths / 10.0); });
    connect(&bitrate, &QDoubleSpinBox::valueChanged, &bitrateSlider,
            [&bitrateSlider](double mbps) { bitrateSlider.setValue(int(std::lround(mbps * 10.0))); });

    QCheckBox sound(QStringLiteral("Передавать звук экрана"));
    sound.setObjectName(QStringLiteral("orvStreamAudio"));
    sound.setChecked(window->streamAudio);
    layout->addWidget(&sound);
    QLabel* hint =
        label(QStringLiteral("0 означает автоматический выбор. Изменения FPS и битрейта применяются к текущей трансляции."));
    hint->setObjectName(QStringLiteral("muted"));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(&buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(&buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(&buttons);

    for (QComboBox* combo : {&screen, &quality, &encoder})
        borderlessPopup(combo);
    // During a running stream the screen and encoder cannot be changed here, while resolution,
    // frame rate, bitrate and sound can. A disabled combo box still returns its current data, so
    // the code after acceptance reads all controls alike.
    if (window->controller->localStreaming) {
        screen.setEnabled(false);
        encoder.setEnabled(false);
    }
    // Set after the connections are made, so that the spin boxes take their values from the
    // sliders. The bitrate is stored in steps a hundred times finer than the slider's: 4000 gives
    // 40, shown as 4.0. The integer division drops any remainder, so 2550 opens as 2.5 and is
    // stored as 2500 on acceptance.
    fpsSlider.setValue(window->streamFps);
    bitrateSlider.setValue(window->streamBitrate / 100);

    // exec() runs its own event loop until the dialog is closed. Cancel, Esc and the close button
    // all leave here before any field of the window has been changed.
    if (dialog.exec() != QDialog::Accepted)
        return false;

    // Automatic frame rate is stored as a plain 60, so the dialog shows 60 the next time. The
    // bitrate differs: its 0 is stored as 0 and still reads as automatic.
    window->streamFps = fpsSlider.value() == 0 ? 60 : fpsSlider.value();
    window->streamQuality = quality.currentIndex();
    window->streamBitrate = bitrateSlider.value() * 100;
    window->streamAudio = sound.isChecked();
    window->streamScreen = screen.currentData().toString();
    window->streamEncoder = encoder.currentData().toString();
    // The controller gets the values from the fields just set. SaveSettings takes no arguments, so
    // the fields have to be complete before it is called.
    Pellwick_Controller* controller = window->controller;
    controller->setStreamOptions(window->streamFps, window->streamQuality);
    controller->setStreamBitrate(window->streamBitrate);
    controller->setStreamAudioEnabled(window->streamAudio);
    controller->setStreamSource(window->streamScreen, window->streamEncoder);
    window->SaveSettings();
    return true;
}

void QuorlaneShell::openVoiceSettings()
{
    // show() returns at once, so the dialog and its controls are made on the heap and go away when
    // it is closed. The handlers use the dialog as their context, which ends their connections
    // along with it. There is no cancel: closing the dialog in any way undoes nothing.
    MainWindow* window = mainWindow;
    auto* dialog = new QDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("orvVoiceSettings"));
    dialog->setWindowTitle(QStringLiteral("Quorlane · Голос"));
    dialog->resize(670, 620);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    QLabel* heading = label(QStringLiteral("Голос"));
    heading->setStyleSheet(QStringLiteral("font-size:24px;font-weight:600;"));
    layout->addWidget(heading);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    // Fills a combo box with the current inputs or outputs, keeping each device's id as item data.
    // If the stored device is absent, the first entry stays selected, because Qt selects the first
    // item added; the stored id is left alone until the user picks something.
    auto deviceList = [dialog, window](const QString& objectName, bool input) {
        auto* combo = new QComboBox;
        combo->setObjectName(objectName);
        borderlessPopup(combo);
        const QList<QAudioDevice> devices = input ? QMediaDevices::audioInputs() : QMediaDevices::audioOutputs();
        const QByteArray stored = input ? window->inputDeviceId : window->outputDeviceId;
        for (const QAudioDevice& device : devices) {
            combo->addItem(device.description(), device.id());
            if (device.id() == stored)
                combo->setCurrentIndex(combo->count() - 1);
        }
        // activated fires only for a choice by the user, even of the entry already shown. That
        // lets the first entry be picked when it is displayed merely because the stored device is
        // absent.
        connect(combo, &QComboBox::activated, dialog, [combo, window, input](int index) {
            const QByteArray id = combo->itemData(index).toByteArray();
            // The devices are listed again because they may have changed since the dialog opened.
            // If the picked id is gone, nothing is changed or saved.
            const QList<QAudioDevice> fresh = input ? QMediaDevices::audioInputs() : QMediaDevices::audioOutputs();
            for (const QAudioDevice& device : fresh) {
                if (device.id() != id)
                    continue;
                // The window is told first, then the controller is asked to switch, and the
                // settings are saved after both.
                if (input) {
                    window->onInputDeviceChanged(device);
                    emit window->controller->ChangeMicRequest(device);
                } else {
                    window->onOutputDeviceChanged(device);
                    emit window->controller->ChangeHeadphRequest(device);
                }
                window->SaveSettings();
            }
        });
        return combo;
    };
    form->addRow(QStringLiteral("Микрофон"), deviceList(QStringLiteral("orvInputDevice"), true));
    form->addRow(QStringLiteral("Динамик"), deviceList(QStringLiteral("orvOutputDevice"), false));

    // Builds a slider with its percentage beside it. The window keeps volumes as percent while
    // apply takes a factor, so 150 on the slider is passed on as 1.5.
    auto volumeRow = [dialog, window](const QString& objectName, int percent, void (MainWindow::*apply)(float)) {
        auto* row = new QHBoxLayout;
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setObjectName(objectName);
        slider->setRange(0, 200);
        // Set before the connection below, so opening the dialog neither applies nor saves a
        // volume. A stored value above 200 is clamped, and the label reads the slider so that it
        // shows the clamped number.
        slider->setValue(percent);
        row->addWidget(slider, 1);
        QLabel* shown = label(QStringLiteral("%1%").arg(slider->value()));
        row->addWidget(shown);
        // A slider reports each step while it is being dragged, so the volume can be heard
        // changing during the drag, and each step is saved as well.
        connect(slider, &QSlider::valueChanged, dialog, [window, shown, apply](int value) {
            shown->setText(QStringLiteral("%1%").arg(value));
            (window->*apply)(value / 100.0f);
            window->SaveSettings();
        });
        return row;
    };
    form->addRow(QStringLiteral("Громкость микрофона"),
                 volumeRow(QStringLiteral("orvMicGain"), window->micVolume, &MainWindow::onMicVolumeChanged));
    form->addRow(QStringLiteral("Громкость динамика"),
                 volumeRow(QStringLiteral("orvOutputGain"), window->outputVolume, &MainWindow::onOutputVolumeChanged));

    auto* noise = new QComboBox;
    noise->setObjectName(QStringLiteral("orvNoiseMode"));
    noise->addItems({QStringLiteral("Выключено"), QStringLiteral("Фоновый шум · Speex"),
                     QStringLiteral("Голос и клавиатура · RNNoise")});
    // The index is the mode itself: 0 off, 1 Speex, 2 RNNoise. It is set before the connection, so
    // showing the stored mode does not send it again.
    noise->setCurrentIndex(window->noiseMode);
    borderlessPopup(noise);
    form->addRow(QStringLiteral("Шумоподавление"), noise);
    connect(noise, &QComboBox::currentIndexChanged, dialog, [window](int index) {
        window->noiseMode = index;
        // This flag follows the mode, true for 1 and 2 and false for 0, so the two must be changed
        // together.
        window->noiseSuppression = index != 0;
        emit window->controller->SetNoiseMode(index);
        window->SaveSettings();
    });

    // Adds the note at the current end of the layout, so the place of each call decides where its
    // text appears.
    auto mutedText = [layout](const QString& text) {
        QLabel* note = label(text);
        note->setObjectName(QStringLiteral("muted"));
        note->setWordWrap(true);
        layout->addWidget(note);
        return note;
    };
    mutedText(QStringLiteral("RNNoise обрабатывает микрофон локально, до передачи голоса. Подходит для клавиатуры и "
                             "постоянного фона. Музыка и посторонние голоса могут подавляться не полностью."));

    auto* agc = new QCheckBox(QStringLiteral("Автоматически выравнивать громкость речи"));
    agc->setObjectName(QStringLiteral("orvAgc"));
    // Checked before toggled is connected, so the stored state is shown without a request to the
    // controller or a save.
    agc->setChecked(window->agcEnabled);
    layout->addWidget(agc);
    connect(agc, &QCheckBox::toggled, dialog, [window](bool on) {
        window->agcEnabled = on;
        emit window->controller->SetAgcEnabled(on);
        window->SaveSettings();
    });

    QPushButton* test = button(QStringLiteral("Проверить микрофон · до / после"), QStringLiteral("orvVoiceTest"));
    // Worked out once, when the dialog opens; the button does not follow later changes of the
    // connection.
    test->setEnabled(!window->connected && !window->connecting && !window->testMode);
    layout->addWidget(test);
    connect(test, &QPushButton::clicked, dialog, [dialog, window] {
        // Asked again at the click, because this dialog does not block the window and a connection
        // may have begun since it opened.
        if (window->connected || window->connecting)
            return;
        // The default input is the fallback; it is replaced when the stored device is among those
        // present now.
        QAudioDevice device = window->defaultAudioDevice(QAudioDevice::Input);
        for (const QAudioDevice& each : QMediaDevices::audioInputs())
            if (each.id() == window->inputDeviceId)
                device = each;
        // Noise mode, levelling and gain are read at the click, so changes just made in this
        // dialog count. The gain is converted from percent to a factor, 80 to 0.8. As a child of
        // this dialog, the check is deleted with it at the latest.
        auto* check = new VoiceTestDialog(device, window->noiseMode, window->agcEnabled, window->micVolume / 100.0f, dialog);
        check->setOutputDevice(window->chosenOutputDevice());
        check->show();
    });
    mutedText(QStringLiteral("Для сравнения отключитесь от канала. Запишите фон, печать и несколько фраз. Обе версии "
                             "останутся на этом компьютере."));

    auto* joinSound = new QCheckBox(QStringLiteral("Звуки входа и начала трансляции"));
    joinSound->setObjectName(QStringLiteral("orvJoinSound"));
    joinSound->setChecked(window->joinNotifications);
    layout->addWidget(joinSound);
    // Only the window's field changes here; unlike the switches above, nothing is sent to the
    // controller.
    connect(joinSound, &QCheckBox::toggled, dialog, [window](bool on) {
        window->joinNotifications = on;
        window->SaveSettings();
    });

    ChatView* chat = window->chatView;
    // Without a chat view the path label stays empty.
    QLabel* folder = label(chat ? chat->downloadsDir : QString());
    folder->setObjectName(QStringLiteral("orvDownloadPath"));
    folder->setWordWrap(true);
    layout->addWidget(folder);
    QPushButton* chooseButton = button(QStringLiteral("Папка скачанных файлов…"), QStringLiteral("orvDownloadDirectory"));
    layout->addWidget(chooseButton);
    connect(chooseButton, &QPushButton::clicked, dialog, [this, dialog, window, folder] {
        // Read again at the click rather than captured when the dialog was built, so the folder
        // goes to the view the window has now, and nothing happens if it has none.
        ChatView* view = window->chatView;
        if (!view)
            return;
        const QString chosen = chooseFolder(dialog, QStringLiteral("Папка загрузок"), view->downloadsDir);
        // An empty result leaves the old folder, its label and the saved settings as they were.
        if (chosen.isEmpty())
            return;
        view->downloadsDir = chosen;
        folder->setText(chosen);
        window->SaveSettings();
    });

    layout->addStretch();
    QPushButton* done = button(QStringLiteral("Готово"), QStringLiteral("primary"));
    layout->addWidget(done, 0, Qt::AlignRight);
    // Accepting only closes the dialog, since each handler has already saved its own change.
    connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->show();
}
