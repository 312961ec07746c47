// The microphone check as a person meets it on a desktop whose window manager guards the focus
// (openbox): in the shell's voice settings, a click on "Проверить микрофон · до / после" must
// bring the check in front of the settings dialog, not behind it where it looks as if nothing
// happened, and its recordings must play on the speaker chosen in that dialog.
#include "tests/ui/shell_rig.h"

#include "audio/voice_test_dialog.h"
#include "tests/support/private_display_main.h"
#include "tests/support/xtest_keys.h"

#include <QAudioOutput>
#include <QDialog>
#include <QDir>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace testsupport;

namespace {

bool haveDisplay()
{
    return privateDisplay() != nullptr;
}

// The X server's stacking order of the root's children, bottom first: a managed window counts
// where its window manager frame stands.
QList<quint32> rootStacking(xcb_connection_t* c)
{
    QList<quint32> order;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            order.append(children[i]);
        std::free(tree);
    }
    return order;
}

// The root's child that holds `window` (the window itself when it is unmanaged).
quint32 topLevelOf(xcb_connection_t* c, quint32 window)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (int depth = 0; depth < 16; ++depth) {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree)
            return 0;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == root || parent == XCB_WINDOW_NONE)
            return window;
        window = parent;
    }
    return 0;
}

// Where each window stands in the X server's stacking order, bottom 0; -1 when not found.
QList<int> stackingPositions(const QList<quint32>& windows)
{
    QList<int> positions;
    xcb_connection_t* c = xcb_connect(privateDisplay()->name().toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return QList<int>(windows.size(), -1);
    }
    const QList<quint32> order = rootStacking(c);
    for (quint32 window : windows)
        positions.append(int(order.indexOf(topLevelOf(c, window))));
    xcb_disconnect(c);
    return positions;
}

// The window manager has shown the window: it is viewable and framed.
bool managed(QWidget* widget)
{
    return widget->isVisible() && widget->windowHandle() && widget->windowHandle()->isExposed() &&
           stackingPositions({quint32(widget->winId())}).value(0) >= 0;
}

// Keeps a picture for people to look at, beside the test's build folder.
void saveScreenshot(const QImage& image, const QString& name)
{
    const QString folder = QDir::currentPath() + QStringLiteral("/screenshots");
    if (QDir().mkpath(folder))
        image.save(folder + QLatin1Char('/') + name);
}

} // namespace

class TestVoiceCheckWindow : public QObject
{
    Q_OBJECT

    PrivatePulse pulse;
    QString speaker;

private slots:
    void initTestCase()
    {
        if (!haveDisplay())
            QSKIP("no private display");
        // Before anything asks Qt Multimedia for a device: its PulseAudio backend connects once.
        QVERIFY(pulse.start());
        speaker = pulse.addSink(QStringLiteral("checkspeaker"));
        QVERIFY(!speaker.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(QMediaDevices::audioOutputs().size() >= 2, 10000);
    }

    void checkOpensInFrontAndPlaysOnTheChosenSpeaker()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QAudioDevice chosen;
        for (const QAudioDevice& each : QMediaDevices::audioOutputs())
            if (each.id() == speaker.toUtf8())
                chosen = each;
        QVERIFY(!chosen.isNull());
        QVERIFY(!chosen.isDefault());
        rig.window->outputDeviceId = chosen.id();
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get(), 10000));

        rig.shell->openVoiceSettings();
        const QList<QDialog*> open = rig.window->findChildren<QDialog*>(QStringLiteral("orvVoiceSettings"));
        QCOMPARE(open.size(), 1);
        QDialog* settings = open.first();
        QTRY_VERIFY_WITH_TIMEOUT(managed(settings), 10000);
        auto* test = settings->findChild<QPushButton*>(QStringLiteral("orvVoiceTest"));
        QVERIFY(test && test->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(test->isVisible() && !test->visibleRegion().isEmpty(), 10000);

        // A person's click, through the X server: the window manager sees real input.
        const QPoint centre = test->mapToGlobal(test->rect().center());
        xtestClick(privateDisplay()->name(), centre.x(), centre.y());
        VoiceTestDialog* check = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((check = settings->findChild<VoiceTestDialog*>()) != nullptr, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(managed(check), 10000);

        // The window manager may restack once more after mapping: the order must hold, not flicker.
        QList<int> positions;
        QTRY_VERIFY_WITH_TIMEOUT((positions = stackingPositions({quint32(settings->winId()), quint32(check->winId())}),
                                  positions.value(1) > positions.value(0) && positions.value(0) >= 0),
                                 10000);
        QTest::qWait(300);
        positions = stackingPositions({quint32(rig.window->winId()), quint32(settings->winId()), quint32(check->winId())});
        QVERIFY2(positions.at(2) > positions.at(1) && positions.at(1) > positions.at(0),
                 qPrintable(QStringLiteral("main %1, settings %2, check %3").arg(positions.at(0)).arg(positions.at(1)).arg(positions.at(2))));

        // The screen shows it: where the check stands, the screen holds the check's own picture.
        const QRect area = check->geometry();
        const QImage shot =
            check->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage own = check->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(shot.size(), own.size());
        int same = 0;
        int compared = 0;
        for (int y = 0; y < own.height(); y += 5) {
            for (int x = 0; x < own.width(); x += 5) {
                ++compared;
                same += shot.pixel(x, y) == own.pixel(x, y) ? 1 : 0;
            }
        }
        QVERIFY2(same * 10 >= compared * 9, qPrintable(QStringLiteral("%1 of %2 points match").arg(same).arg(compared)));
        saveScreenshot(check->screen()->grabWindow(0).toImage(), QStringLiteral("voice-check-on-top.png"));

        auto* player = check->findChild<QMediaPlayer*>();
        QVERIFY(player && player->audioOutput());
        QCOMPARE(player->audioOutput()->device().id(), chosen.id());
        check->close();
        settings->close();
    }
};

QUORLANE_PRIVATE_DISPLAY_TEST_MAIN(TestVoiceCheckWindow, false)
#include "tst_voice_check_window.moc"
