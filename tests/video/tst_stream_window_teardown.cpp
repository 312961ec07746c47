// Built with LeakSanitizer: viewer windows whose pipelines are busy decoding are destroyed, and
// nothing they allocated may be left unreachable afterwards.
#include "video/stream_window.h"
#include "video/video_handler.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/h264_clip.h"
#include "tests/video/stream_feed.h"

#include <QPointer>
#include <QSignalSpy>

class TestStreamWindowTeardown : public QObject
{
    Q_OBJECT

private slots:
    void busyWindowsLeaveNothingBehind()
    {
        testsupport::H264ClipOptions options;
        options.size = QSize(1280, 720);
        options.frames = 8;
        const auto clip = testsupport::encodeH264Clip(options);
        QCOMPARE(clip.size(), 8);

        for (int round = 0; round < 4; ++round) {
            auto* window = new Stream_Window(QStringLiteral("alice"));
            QPointer<Video_Handler> handler = window->receiveHandler();
            if (round % 2)
                window->showStream();
            window->onStartDisplay();
            QSignalSpy displayed(window, &Stream_Window::frameDisplayed);
            for (int i = 0; i < clip.size(); ++i)
                testsupport::feedWindow(*window, quint32(i), clip[i], i);
            if (round == 3)
                QVERIFY(displayed.wait(5000)); // pictures in the mailbox and on show too
            delete window;
            QVERIFY(handler.isNull());
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(testsupport::leaksAfterTeardown(), 0);
    }
};

QUORLANE_GUI_TEST_MAIN(TestStreamWindowTeardown)
#include "tst_stream_window_teardown.moc"
