// Browser callbacks that outlive their owner, the failure codes as the windows show them, and the
// system's host when the engine cannot run.
#include "platform/web_host.h"
#include "tests/support/test_main.h"

#include <QObject>
#include <QTest>

namespace {

class Owner : public QObject
{
public:
    int calls = 0;
};

// Stands in for a browser delivered to a completion: counts the ones still open.
struct Delivered
{
    explicit Delivered(int* open) : open(open) { ++*open; }
    ~Delivered() { --*open; }
    int* open;
};

// Deleted the way a widget usually goes, through the event loop.
void destroy(QObject* object)
{
    object->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class TestWebHandler : public QObject
{
    Q_OBJECT

private slots:
    void callsThroughWhileTheOwnerLives()
    {
        Owner owner;
        auto alive = std::make_shared<bool>(true);
        const platform::Handler handler(&owner, alive, [](Owner& o, int a, const QString& b) {
            ++o.calls;
            return b + QString::number(a);
        });
        QCOMPARE(handler(7, QStringLiteral("x")), QStringLiteral("x7"));
        QCOMPARE(owner.calls, 1);
        // Stored where the browser keeps its callbacks.
        const std::function<QString(int, const QString&)> stored = handler;
        QCOMPARE(stored(1, QStringLiteral("y")), QStringLiteral("y1"));
        QCOMPARE(owner.calls, 2);
    }

    void doesNothingOnceTheOwnerIsGoing_data()
    {
        QTest::addColumn<bool>("ownerDeleted");
        QTest::addColumn<bool>("flagCleared");
        QTest::addColumn<bool>("flagReleased");
        QTest::newRow("owner deleted") << true << false << false;
        QTest::newRow("destruction begun") << false << true << false;
        QTest::newRow("flag released") << false << false << true;
    }
    void doesNothingOnceTheOwnerIsGoing()
    {
        QFETCH(bool, ownerDeleted);
        QFETCH(bool, flagCleared);
        QFETCH(bool, flagReleased);
        auto* owner = new Owner;
        auto alive = std::make_shared<bool>(true);
        int open = 0;
        const std::function<bool(quint32, std::unique_ptr<Delivered>)> completion =
            platform::Handler(owner, alive, [](Owner& o, quint32, std::unique_ptr<Delivered> kept) {
                ++o.calls;
                return kept != nullptr;
            });
        if (flagCleared)
            *alive = false;
        if (flagReleased)
            alive.reset();
        if (ownerDeleted)
            destroy(owner);
        QVERIFY(!completion(0, std::make_unique<Delivered>(&open))); // the default result
        QCOMPARE(open, 0); // what came late is closed with the call
        if (!ownerDeleted) {
            QCOMPARE(owner->calls, 0);
            delete owner;
        }
    }

    void withoutAFlagFollowsTheOwnerAlone()
    {
        auto* owner = new Owner;
        const platform::Handler handler(owner, [](Owner& o) { ++o.calls; });
        handler();
        QCOMPARE(owner->calls, 1);
        QVERIFY(handler.live());
        destroy(owner);
        handler();
        QVERIFY(!handler.live());
    }

    // The captures belong to the handler: they go with its last copy, whether or not it ran.
    void capturesLiveAsLongAsTheLastCopy()
    {
        Owner owner;
        auto capture = std::make_shared<int>(5);
        std::weak_ptr<int> watch = capture;
        {
            std::function<int()> stored =
                platform::Handler(&owner, [capture = std::move(capture)](Owner&) { return *capture; });
            std::function<int()> copy = stored;
            QCOMPARE(copy(), 5);
            stored = nullptr;
            QVERIFY(!watch.expired());
        }
        QVERIFY(watch.expired());
    }

    // Without the engine's helper program the system's host starts nothing (the engine would end
    // the process) and says so with the code the windows show for a missing browser.
    void systemHostWithoutTheEngineHelperStartsNothing()
    {
        qputenv("QTWEBENGINEPROCESS_PATH", QByteArrayLiteral("/nonexistent/QtWebEngineProcess"));
        bool called = false;
        const quint32 result = platform::webHost().createBrowser(
            nullptr, QStringLiteral("/nonexistent/profile"), [&](quint32, std::unique_ptr<platform::WebBrowser>) { called = true; });
        qunsetenv("QTWEBENGINEPROCESS_PATH");
        QCOMPARE(result, platform::WebResultNoInterface);
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }

    void failureCodesShowEightLowerCaseDigits_data()
    {
        QTest::addColumn<quint32>("code");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no interface") << platform::WebResultNoInterface << "80004002";
        QTest::newRow("failed") << platform::WebResultFailed << "80004005";
        QTest::newRow("letters") << 0x8007000Eu << "8007000e";
        QTest::newRow("small") << 5u << "00000005";
        QTest::newRow("zero") << 0u << "00000000";
        QTest::newRow("largest") << 0xFFFFFFFFu << "ffffffff";
    }
    void failureCodesShowEightLowerCaseDigits()
    {
        QFETCH(quint32, code);
        QFETCH(QString, shown);
        QCOMPARE(platform::webResultCode(code), shown);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestWebHandler)
#include "tst_web_handler.moc"
