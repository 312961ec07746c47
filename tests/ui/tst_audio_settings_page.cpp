// The classic audio settings window ("Настройки") opened from the main window's settings
// button, on an audio server of the test's own: its form, volumes and noise suppression taking
// effect as they change, the device lists following the server, "Применить устройства", the
// extra controls below it, and empty device lists.
#include "platform/audio_device_watcher.h"
#include "session/pellwick_controller.h"
#include "ui/audio_settings_page.h"
#include "ui/mainwindow.h"

#include "tests/support/classic_form.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/private_servers.h"
#include "tests/support/screenshots.h"
#include "tests/support/temp_folders.h"
#include "tests/ui/next_dialog.h"
#include "tests/ui/window_session.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QJsonDocument>
#include <QLabel>
#include <QMediaDevices>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>

#include <memory>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

// Drives the settings page with key presses and mouse clicks, then compares the page's widgets
// with the controller's signals, the main window's fields and the saved JSON. Each test builds its
// own Window, whose start() must come before open(), while one audio server is started in
// initTestCase and shared by the whole class. Changes to that server therefore outlive a test:
// devicesFollowTheServer puts the default devices back for applyDevices, and emptyDeviceLists has
// to run last because it unloads the devices. Server changes arrive asynchronously, so the tests
// wait for them before comparing.
QStringList ids(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << QString::fromUtf8(combo->itemData(i).toByteArray());
    return out;
}

// Gives the same form as the combo box overload, so a list on the page can be compared with Qt's
// own list, order included.
QStringList ids(const QList<QAudioDevice>& devices)
{
    QStringList out;
    for (const QAudioDevice& device : devices)
        out << QString::fromUtf8(device.id());
    return out;
}

// The page's form members, by their object names.
template <typename Widget>
Widget* named(QWidget* page, const char* name)
{
    // Null when the page has no descendant with both this name and this widget type.
    return page->findChild<Widget*>(QLatin1String(name));
}

// The lookup goes by object name, so renaming the widget in the form makes this helper return
// null; the same holds for the two helpers below.
QComboBox* inputList(QWidget* page)
{
    return named<QComboBox>(page, "cbMicro");
}

QComboBox* outputList(QWidget* page)
{
    return named<QComboBox>(page, "cbDinamic");
}

QPushButton* applyButton(QWidget* page)
{
    return named<QPushButton>(page, "btnSave");
}

QString chosen(const QComboBox* combo)
{
    // With nothing chosen the index is -1 and the result is an empty string, which equals no
    // device id used in these tests.
    return combo->currentIndex() < 0 ? QString() : QString::fromUtf8(combo->currentData().toByteArray());
}

// The arrow keys on a closed combo box, as a user picks an entry without opening the list.
void choose(QComboBox* combo, const QString& id)
{
    // An id that is not in the list gives -1. The loop then presses Up until its limit of 32 and
    // stops on the first entry, so the caller's comparison fails and the test does not hang.
    const int index = combo->findData(id.toUtf8());
    for (int i = 0; i < 32 && combo->currentIndex() != index; ++i)
        QTest::keyClick(combo, combo->currentIndex() < index ? Qt::Key_Down : Qt::Key_Up);
}

// A file that cannot be opened or parsed gives an empty object. Its values are undefined, which is
// not equal to a stored false.
QJsonObject readJson(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// A classic window (no shell) that saves into a folder of the test's own.
struct Window
{
    // Members are destroyed in reverse order, so the window goes before the folder it saves into.
    TemporaryFolder folder;
    std::unique_ptr<MainWindow> window;
    // Kept for the signal spies; null until start() has run.
    Pellwick_Controller* controller = nullptr;

    // Settings are redirected before a test touches the window, so that what it saves lands in the
    // temporary folder. The result is that of the redirection, and tests stop when it is false.
    bool start()
    {
        controller = Access::create(false, {});
        window = std::make_unique<MainWindow>(nullptr, controller, true, QString());
        return saveSettingsTo(*window, settingsFile());
    }

    QString settingsFile() const { return folder.filePath(QStringLiteral("settings.json")); }

    // The settings button, as the user presses it; the page it opens.
    AudioSettingsPage* open()
    {
        // Either of two object names is accepted, the first one preferred. With neither present
        // open() returns null, which the callers check.
        auto* button = testsupport::classicWidget<QPushButton>(*window, QStringLiteral("configurationButton"));
        if (!button)
            button = testsupport::classicWidget<QPushButton>(*window, QStringLiteral("AudioSettingsButton"));
        if (!button)
            return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        // The page is searched for among the window's descendants, so a page that is already open
        // is found as well as a new one.
        return window->findChild<AudioSettingsPage*>();
    }
};

} // namespace

// Qt Test runs initTestCase first, then the slots in the order they are declared, and
// cleanupTestCase last. Moving a slot therefore changes which server state it meets. A failure or
// skip in initTestCase keeps the tests from running.
class TestAudioSettingsPage : public QObject
{
    Q_OBJECT

    PrivatePulse pulse;

    static bool listed(const QList<QAudioDevice>& devices, const QString& id) { return ids(devices).contains(id); }

private slots:
    void initTestCase()
    {
        // A machine without an audio server skips the whole class. Setting
        // QUORLANE_REQUIRE_DEVICES, to whatever value, turns that skip into a failure.
        if (!pulse.start()) {
            if (qEnvironmentVariableIsSet("QUORLANE_REQUIRE_DEVICES"))
                QFAIL("no audio server for the test");
            QSKIP("no audio server");
        }
        // An empty result means the device could not be loaded. The tests below pass such results
        // to unload-module when they remove a device again.
        QVERIFY(!pulse.loadMic(QStringLiteral("mic1"), QStringLiteral("vsink")).isEmpty());
        QVERIFY(!pulse.loadMic(QStringLiteral("mic2"), QStringLiteral("vsink")).isEmpty());
        QVERIFY(!pulse.loadSink(QStringLiteral("spk2")).isEmpty());
        pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("mic1")});
        pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("vsink")});
        // pactl changes the server, but Qt learns of it later through its own connection. Without
        // this wait the first test could compare the page with a half-filled list. mic2 and spk2
        // stand for the devices just loaded, and mic1 has to be seen as the default.
        QTRY_VERIFY_WITH_TIMEOUT(listed(QMediaDevices::audioInputs(), QStringLiteral("mic2"))
                                     && listed(QMediaDevices::audioOutputs(), QStringLiteral("spk2"))
                                     && QMediaDevices::defaultAudioInput().id() == "mic1",
                                 10000);
    }

    void cleanupTestCase() { pulse.kill(); }

    // The page as the form and the window build it: captions, places in the grids, the lists
    // as the system has them, the four controls below the save button.
    void formOfThePage()
    {
        Window w;
        QVERIFY(w.start());
        // The system default is mic1, so finding mic2 chosen further down shows that the stored
        // description decided and not the default.
        w.window->micro = QStringLiteral("mic2Mic");
        AudioSettingsPage* page = w.open();
        QVERIFY(page);
        QVERIFY(QTest::qWaitForWindowExposed(page));
        auto* outer = named<QGridLayout>(page, "gridLayout_2");
        auto* group = named<QGroupBox>(page, "gbAudio");
        auto* inner = named<QGridLayout>(page, "gridLayout");
        QVERIFY(outer && group && inner);
        QCOMPARE(page->windowTitle(), QStringLiteral("Настройки"));
        // The page is a descendant of the main window, and this flag is what makes it a window of
        // its own instead of a widget drawn inside its parent.
        QVERIFY(page->windowFlags() & Qt::Window);
        QVERIFY(page->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(page->objectName(), QStringLiteral("AudioSettingsPage"));
        QCOMPARE(page->minimumWidth(), 580);
        QCOMPARE(page->layout(), static_cast<QLayout*>(outer));
        QCOMPARE(group->layout(), static_cast<QLayout*>(inner));
        QCOMPARE(group->title(), QStringLiteral("Устройства и громкость"));
        QCOMPARE(named<QLabel>(page, "lblMicro")->text(), QStringLiteral("Микрофон"));
        QCOMPARE(named<QLabel>(page, "lblDinamic")->text(), QStringLiteral("Вывод звука"));
        QCOMPARE(applyButton(page)->text(), QStringLiteral("Применить устройства"));
        QCOMPARE(inner->columnStretch(0), 1);
        QCOMPARE(inner->columnStretch(1), 4);

        // Returns row, column, row span and column span. An item that is not in the grid leaves
        // the starting values -1, -1, 0, 0, so the comparison fails.
        auto cell = [](QGridLayout* grid, QObject* item) {
            int row = -1, column = -1, rows = 0, columns = 0;
            for (int i = 0; i < grid->count(); ++i)
                if (grid->itemAt(i)->widget() == item || grid->itemAt(i)->layout() == item)
                    grid->getItemPosition(i, &row, &column, &rows, &columns);
            return QList<int>{row, column, rows, columns};
        };
        // The outer grid holds the group in row 0, the spacer in row 1, the save button in row 2
        // and the extra controls from row 3 on. The parentheses around the expected list keep its
        // commas from splitting the macro's arguments.
        QCOMPARE(cell(outer, group), (QList<int>{0, 0, 1, 1}));
        QCOMPARE(cell(outer, applyButton(page)), (QList<int>{2, 0, 1, 1}));
        QSpacerItem* spacer = outer->itemAtPosition(1, 0)->spacerItem();
        QVERIFY(spacer);
        QCOMPARE(spacer->sizeHint(), QSize(20, 277));
        QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
        QCOMPARE(cell(inner, inputList(page)), (QList<int>{0, 1, 1, 1}));
        QCOMPARE(cell(inner, outputList(page)), (QList<int>{1, 1, 1, 1}));
        // Row 4, column 0, one row high and two columns wide: the box lies under both the captions
        // and the controls.
        QCOMPARE(cell(inner, page->noiseCheck), (QList<int>{4, 0, 1, 2}));
        QCOMPARE(page->noiseCheck->text(), QStringLiteral("Шумоподавление микрофона"));
        QCOMPARE(page->noiseCheck->toolTip(), QStringLiteral("Снижает постоянный фоновый шум. Можно выключить для музыки."));
        QVERIFY(page->noiseCheck->isChecked());
        QCOMPARE(qobject_cast<QLabel*>(inner->itemAtPosition(2, 0)->widget())->text(),
                 QStringLiteral("Громкость микрофона"));
        QCOMPARE(qobject_cast<QLabel*>(inner->itemAtPosition(3, 0)->widget())->text(),
                 QStringLiteral("Громкость звука"));
        QCOMPARE(page->micValueLabel->text(), QStringLiteral("100%"));

        // The extra controls, one row each below the save button.
        const QStringList extras{QStringLiteral("Мой профиль…"), QStringLiteral("Звук подключения участника"),
                                 QStringLiteral("Звук запуска Quorlane"), QStringLiteral("Настройки трансляции…")};
        for (int i = 0; i < extras.size(); ++i) {
            // QAbstractButton is the common base of push buttons and check boxes, and these rows
            // hold both. The first caption is expected in row 3 and the fourth in row 3 + 3 = 6.
            auto* button = qobject_cast<QAbstractButton*>(outer->itemAtPosition(3 + i, 0)->widget());
            QVERIFY(button);
            QCOMPARE(button->text(), extras[i]);
        }
        // extraControls finds the button by this name, so the check ties the name to the last row.
        QCOMPARE(outer->itemAtPosition(6, 0)->widget()->objectName(), QStringLiteral("streamSettingsButton"));

        // The lists are the system's, in its order; the stored description chose the microphone.
        QCOMPARE(ids(inputList(page)), ids(QMediaDevices::audioInputs()));
        QCOMPARE(ids(outputList(page)), ids(QMediaDevices::audioOutputs()));
        QCOMPARE(chosen(inputList(page)), QStringLiteral("mic2"));
        QCOMPARE(inputList(page)->currentText(), QStringLiteral("mic2Mic"));
        // No output device was stored, so the server's default sink is expected.
        QCOMPARE(chosen(outputList(page)), QStringLiteral("vsink"));
        QVERIFY(notBlank(page->grab().toImage()));

        // A second press shows the same page.
        QCOMPARE(w.open(), page);
        // findChild returns a single match even if there are several, so equal pointers alone
        // would not rule out a second page; the count does.
        QCOMPARE(w.window->findChildren<AudioSettingsPage*>().size(), 1);
        page->close();
    }

    // Sliders and the noise switch reach the controller while they move, before any save.
    void volumesAndNoiseTakeEffectAtOnce()
    {
        Window w;
        QVERIFY(w.start());
        w.window->micVolume = 250; // above the range: the slider starts at its end
        // The spies are attached before the page opens and may also record what opening emits. The
        // checks below therefore look at the last signal and not at the number of signals.
        QSignalSpy micGain(w.controller, &Pellwick_Controller::SetMicGain);
        QSignalSpy masterGain(w.controller, &Pellwick_Controller::SetMasterGain);
        QSignalSpy noise(w.controller, &Pellwick_Controller::SetNoiseSuppression);
        QSignalSpy noiseMode(w.controller, &Pellwick_Controller::SetNoiseMode);
        QSignalSpy noiseStrength(w.controller, &Pellwick_Controller::SetNoiseStrength);
        AudioSettingsPage* page = w.open();
        QVERIFY(page);
        QCOMPARE(page->micSlider->value(), 200);
        QCOMPARE(page->micValueLabel->text(), QStringLiteral("200%"));
        // Read before the slider moves, to be compared with the file after the changes.
        const QJsonValue saved = readJson(w.settingsFile()).value(QStringLiteral("micVolume"));

        // Five page steps take the slider from 200 to 150, which is 10 for each press. The
        // controller gets the percentage as a factor: 150 / 100 = 1.5.
        for (int i = 0; i < 5; ++i)
            QTest::keyClick(page->micSlider, Qt::Key_PageDown);
        QCOMPARE(page->micValueLabel->text(), QStringLiteral("150%"));
        QCOMPARE(micGain.last().first().toFloat(), 1.5f);
        QCOMPARE(w.window->micVolume, 150);
        // Home jumps to the slider's minimum, so this covers the lower end of the range: 0% and a
        // gain of 0.
        QTest::keyClick(page->outputSlider, Qt::Key_Home);
        QCOMPARE(page->outputValueLabel->text(), QStringLiteral("0%"));
        QCOMPARE(masterGain.last().first().toFloat(), 0.0f);
        QCOMPARE(w.window->outputVolume, 0);
        QCOMPARE(readJson(w.settingsFile()).value(QStringLiteral("micVolume")), saved); // applied, not saved

        // Counts the page's own signal, apart from the controller's, so that the end of the test
        // can tell user input from a call to the setter.
        QSignalSpy switched(page, &AudioSettingsPage::noiseSuppressionChanged);
        QTest::keyClick(page->noiseCheck, Qt::Key_Space);
        QCOMPARE(switched.size(), 1);
        QVERIFY(!w.window->noiseSuppression);
        // The switch maps to a mode as well as a flag: off gives mode 0, and on gives mode 2
        // below. The strength is sent along with them and has to match the window's value.
        QCOMPARE(w.window->noiseMode, 0);
        QCOMPARE(noise.last().first().toBool(), false);
        QCOMPARE(noiseMode.last().first().toInt(), 0);
        QCOMPARE(noiseStrength.last().first().toInt(), w.window->noiseStrength);
        QTest::keyClick(page->noiseCheck, Qt::Key_Space);
        QVERIFY(w.window->noiseSuppression);
        QCOMPARE(w.window->noiseMode, 2);
        QCOMPARE(noiseMode.last().first().toInt(), 2);

        // Set from outside, the box reports nothing.
        page->setNoiseSuppression(false);
        QVERIFY(!page->noiseCheck->isChecked());
        // The two signals come from the two key presses, so the setter added none. That is also
        // why the window's flag is still true while the box is unchecked.
        QCOMPARE(switched.size(), 2);
        QVERIFY(w.window->noiseSuppression);
        page->close();
    }

    // With the window's device watcher running, the open page's lists follow the server: new
    // devices appear, a vanished device goes, the choice stays while its device exists and falls
    // back to the system default when it goes.
    void devicesFollowTheServer()
    {
        Window w;
        QVERIFY(w.start());
        w.window->watchAudioDevices();
        // If the watcher is not connected, the test fails here at once instead of running into the
        // long timeouts below.
        QVERIFY(w.window->deviceWatcher->listening());
        AudioSettingsPage* page = w.open();
        QVERIFY(page);
        QComboBox* inputs = inputList(page);
        QComboBox* outputs = outputList(page);

        // The results are kept because unload-module needs them to remove exactly these two
        // devices later.
        const QString sinkModule = pulse.loadSink(QStringLiteral("hotsink"));
        const QString micModule = pulse.loadMic(QStringLiteral("hotmic"), QStringLiteral("vsink"));
        QVERIFY(!sinkModule.isEmpty() && !micModule.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(ids(inputs).contains(QStringLiteral("hotmic")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(ids(outputs).contains(QStringLiteral("hotsink")), 10000);
        QCOMPARE(ids(inputs), ids(QMediaDevices::audioInputs()));
        choose(inputs, QStringLiteral("hotmic"));
        choose(outputs, QStringLiteral("hotsink"));
        QCOMPARE(chosen(inputs), QStringLiteral("hotmic"));
        QCOMPARE(chosen(outputs), QStringLiteral("hotsink"));

        // Another device goes: the choice stays.
        const QString spare = pulse.loadMic(QStringLiteral("sparemic"), QStringLiteral("vsink"));
        // The device has to be seen in the list before it is unloaded. Otherwise the wait for its
        // absence could succeed before it had ever appeared, and the test would show nothing.
        QTRY_VERIFY_WITH_TIMEOUT(ids(inputs).contains(QStringLiteral("sparemic")), 10000);
        pulse.pactl({QStringLiteral("unload-module"), spare});
        QTRY_VERIFY_WITH_TIMEOUT(!ids(inputs).contains(QStringLiteral("sparemic")), 10000);
        QCOMPARE(chosen(inputs), QStringLiteral("hotmic"));

        // The chosen ones go after the server's defaults moved on from those Qt saw at start-up:
        // the server's defaults of that moment are chosen, as the window chooses them.
        pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("mic2")});
        pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("spk2")});
        // Both new defaults must have reached the watcher before the chosen devices vanish. If the
        // modules were unloaded sooner, the fallback could still pick mic1 or vsink.
        QTRY_COMPARE_WITH_TIMEOUT(w.window->deviceWatcher->serverDevices().defaultInput, QByteArray("mic2"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(w.window->deviceWatcher->serverDevices().defaultOutput, QByteArray("spk2"), 10000);
        pulse.pactl({QStringLiteral("unload-module"), micModule});
        pulse.pactl({QStringLiteral("unload-module"), sinkModule});
        QTRY_VERIFY_WITH_TIMEOUT(!ids(inputs).contains(QStringLiteral("hotmic")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!ids(outputs).contains(QStringLiteral("hotsink")), 10000);
        // mic1 and vsink were the defaults when the test began, so mic2 and spk2 show that the
        // current defaults were used.
        QCOMPARE(chosen(inputs), QStringLiteral("mic2"));
        QCOMPARE(chosen(outputs), QStringLiteral("spk2"));
        page->close();
        // Puts the defaults back for the tests that follow: rows of applyDevices expect mic1 and
        // vsink.
        pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("mic1")});
        pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("vsink")});
        QTRY_COMPARE_WITH_TIMEOUT(w.window->deviceWatcher->serverDevices().defaultInput, QByteArray("mic1"), 10000);
    }

    void applyDevices_data()
    {
        // The first two columns are stored in the window before the page opens. The next two are
        // picked by keyboard, where an empty string leaves the page's own choice alone. The last
        // two are the device ids the controller should be asked for.
        QTest::addColumn<QByteArray>("storedInput");
        QTest::addColumn<QString>("storedMicro");
        QTest::addColumn<QString>("pickInput");
        QTest::addColumn<QString>("pickOutput");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::newRow("picked by the user") << QByteArray() << QString() << QStringLiteral("mic2")
                                            << QStringLiteral("spk2") << QStringLiteral("mic2") << QStringLiteral("spk2");
        // Neither the id nor the description matches a device on the server, so the page is left
        // with mic1 and vsink.
        QTest::newRow("stored device missing: the defaults") << QByteArray("gone") << QStringLiteral("Gone Mic") << QString()
                                                             << QString() << QStringLiteral("mic1")
                                                             << QStringLiteral("vsink");
        // The two stored values disagree on purpose: the id names mic2 and the description belongs
        // to mic1. The id is expected to win.
        QTest::newRow("the stored id over the description") << QByteArray("mic2") << QStringLiteral("mic1Mic") << QString()
                                                            << QString() << QStringLiteral("mic2")
                                                            << QStringLiteral("vsink");
    }

    // "Применить устройства" asks the controller for the two chosen devices, once each, and
    // closes the page, which goes.
    void applyDevices()
    {
        QFETCH(QByteArray, storedInput);
        QFETCH(QString, storedMicro);
        QFETCH(QString, pickInput);
        QFETCH(QString, pickOutput);
        Window w;
        QVERIFY(w.start());
        // Stored values have to be in place before open(), since the page makes its first choice
        // from them.
        w.window->inputDeviceId = storedInput;
        w.window->micro = storedMicro;
        // The page deletes itself on closing, and QPointer turns null when that happens; a plain
        // pointer would be left dangling.
        QPointer<AudioSettingsPage> page = w.open();
        QVERIFY(page);
        if (!pickInput.isEmpty())
            choose(inputList(page), pickInput);
        if (!pickOutput.isEmpty())
            choose(outputList(page), pickOutput);
        // The spies start after the picks, so the counts of 1 below belong to the click on the
        // button alone.
        QSignalSpy mic(w.controller, &Pellwick_Controller::ChangeMicRequest);
        QSignalSpy headph(w.controller, &Pellwick_Controller::ChangeHeadphRequest);
        QTest::mouseClick(applyButton(page), Qt::LeftButton);
        QCOMPARE(mic.size(), 1);
        QCOMPARE(headph.size(), 1);
        // QTEST compares with the named column of the current data row.
        QTEST(QString::fromUtf8(mic.first().first().value<QAudioDevice>().id()), "input");
        QTEST(QString::fromUtf8(headph.first().first().value<QAudioDevice>().id()), "output");
        // Deletion on close is deferred to the event loop, so the test keeps processing events
        // until the page is gone.
        QTRY_VERIFY(page.isNull());
    }

    // The three controls of the window: the two sound switches save at once (the startup sound
    // stops when it is switched off), the stream button opens the stream dialog.
    void extraControls()
    {
        Window w;
        QVERIFY(w.start());
        AudioSettingsPage* page = w.open();
        QVERIFY(page);
        auto* join = page->findChild<QCheckBox*>(QStringLiteral("joinNotifications"));
        auto* startup = page->findChild<QCheckBox*>(QStringLiteral("startupSound"));
        // Both switches start checked in a new window, so one press of Space on each turns it off.
        QVERIFY(join && join->isChecked() && startup && startup->isChecked());
        QTest::keyClick(join, Qt::Key_Space);
        QVERIFY(!w.window->joinNotifications);
        // A missing key would read as undefined and not as false, so this also shows that the
        // value was written without a separate save.
        QCOMPARE(readJson(w.settingsFile()).value(QStringLiteral("joinNotifications")), QJsonValue(false));
        QTest::keyClick(startup, Qt::Key_Space);
        QVERIFY(!w.window->startupSound);
        QCOMPARE(readJson(w.settingsFile()).value(QStringLiteral("startupSound")), QJsonValue(false));

        QString title;
        // Has to exist before the click that opens the dialog. The result is checked right after
        // the click with no wait, so the dialog must have been handled by the time mouseClick
        // returns.
        NextDialog dialog([&](QDialog& d) { title = d.windowTitle(); });
        QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("streamSettingsButton")), Qt::LeftButton);
        QVERIFY(dialog.ran);
        QCOMPARE(title, QStringLiteral("Трансляция экрана"));
        page->close();
    }

    // No device at all, before and while the page is open: empty lists with nothing chosen, and
    // "Применить устройства" asks for nothing. Last: it takes the server's devices away.
    void emptyDeviceLists()
    {
        Window w;
        QVERIFY(w.start());
        // The first page relies on the watcher to learn that its devices are gone while it is
        // open.
        w.window->watchAudioDevices();
        QPointer<AudioSettingsPage> open = w.open();
        QVERIFY(open);
        // Given a module name instead of an id, pactl unloads each instance of that module, so one
        // call removes several devices.
        pulse.pactl({QStringLiteral("unload-module"), QStringLiteral("module-remap-source")});
        pulse.pactl({QStringLiteral("unload-module"), QStringLiteral("module-null-sink")});
        // Qt's lists are awaited first and the page's after them. Counts cannot be negative, so a
        // sum of 0 means that both combo boxes are empty.
        QTRY_VERIFY_WITH_TIMEOUT(QMediaDevices::audioInputs().isEmpty() && QMediaDevices::audioOutputs().isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(inputList(open)->count() + outputList(open)->count(), 0, 10000);
        QCOMPARE(inputList(open)->currentIndex(), -1);
        QCOMPARE(outputList(open)->currentIndex(), -1);
        open->close();
        // The old page must really be gone, or the next open() could find it again instead of a
        // page built without devices.
        QTRY_VERIFY(open.isNull());

        QSignalSpy mic(w.controller, &Pellwick_Controller::ChangeMicRequest);
        QSignalSpy headph(w.controller, &Pellwick_Controller::ChangeHeadphRequest);
        QPointer<AudioSettingsPage> page = w.open();
        QVERIFY(page);
        QCOMPARE(inputList(page)->count(), 0);
        QCOMPARE(outputList(page)->currentIndex(), -1);
        // The volume works without a device: one page step takes it from 100 to 110.
        QTest::keyClick(page->micSlider, Qt::Key_PageUp);
        QCOMPARE(w.window->micVolume, 110);
        QTest::mouseClick(applyButton(page), Qt::LeftButton);
        // With nothing chosen there is no device to ask for, so neither request is sent, yet the
        // page still closes.
        QCOMPARE(mic.size(), 0);
        QCOMPARE(headph.size(), 0);
        QTRY_VERIFY(page.isNull());
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output is included at the end, after the
// class it refers to.
QUORLANE_GUI_TEST_MAIN(TestAudioSettingsPage)
#include "tst_audio_settings_page.moc"
