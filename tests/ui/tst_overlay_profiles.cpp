// Overlay profiles from the page are stored clean: bounded in number, keys in lower case, every
// field of the right type and within its range, nothing else.
#include "tests/support/test_main.h"
#include "ui/overlay_profiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

// Checks two cleaners by exact comparison: one for a single profile, through a data table, and one
// for the whole map of profiles keyed by game path. Qt Test runs profile() once for each row that
// profile_data() adds, and whole objects are compared, so a leftover field fails as surely as a
// wrong value. games() builds its maps in code, because it is about counts and keys.
class TestOverlayProfiles : public QObject
{
    Q_OBJECT

private slots:
    void profile_data();
    void profile();
    void games();
};

namespace {

// Malformed text gives an empty object, not an error, so a typo in a "given" literal would quietly
// test the empty profile.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// No x or y here: the anchor has no default and is stored only when both halves are usable.
const char* Defaults = R"({"enabled":false,"position":2,"scale":100,"backgroundTransparency":10,"participantsTransparency":0,
                           "onlySpeaking":false,"hotkey":""})";

} // namespace

void TestOverlayProfiles::profile_data()
{
    QTest::addColumn<QJsonObject>("given");
    QTest::addColumn<QJsonObject>("stored");
    QTest::newRow("empty") << QJsonObject() << parse(Defaults);
    // Scale 200 comes down to 130 and position -1 up to 0, but x without y is dropped, not
    // clamped.
    QTest::newRow("out of range, y missing") << parse(R"({"scale":200,"position":-1,"x":2})")
                                             << parse(R"({"enabled":false,"position":0,"scale":130,"backgroundTransparency":10,
                                                          "participantsTransparency":0,"onlySpeaking":false,"hotkey":""})");
    // Values are not converted: the text "3" gives position 2, the default. The text in x also
    // costs the valid y its place.
    QTest::newRow("wrong types take defaults")
        << parse(R"({"enabled":"true","position":"3","scale":99.5,"backgroundTransparency":null,"participantsTransparency":[1],
                     "onlySpeaking":1,"hotkey":5,"x":"0.5","y":0.5})")
        << parse(Defaults);
    QTest::newRow("all in range kept, unknown dropped")
        << parse(R"({"enabled":true,"position":8,"scale":70,"backgroundTransparency":100,"participantsTransparency":55,
                     "onlySpeaking":true,"hotkey":"Ctrl + Shift + F9","x":0.25,"y":1,"script":"<b>x</b>"})")
        << parse(R"({"enabled":true,"position":8,"scale":70,"backgroundTransparency":100,"participantsTransparency":55,
                     "onlySpeaking":true,"hotkey":"Ctrl + Shift + F9","x":0.25,"y":1})");
    // With both halves present the anchor is clamped to 0..1: x -3 becomes 0, y 7 becomes 1.
    QTest::newRow("position clamps, anchor clamps")
        << parse(R"({"position":9,"scale":10,"backgroundTransparency":-5,"participantsTransparency":101,"x":-3,"y":7})")
        << parse(R"({"enabled":false,"position":8,"scale":70,"backgroundTransparency":0,"participantsTransparency":100,
                     "onlySpeaking":false,"hotkey":"","x":0,"y":1})");
    QJsonObject longKey;
    longKey.insert("hotkey", QString(40, QLatin1Char('k')));
    QJsonObject cut = parse(Defaults);
    cut.insert("hotkey", QString(30, QLatin1Char('k')));
    QTest::newRow("hotkey of 40 cut to 30") << longKey << cut;
}

void TestOverlayProfiles::profile()
{
    QFETCH(QJsonObject, given);
    QFETCH(QJsonObject, stored);
    QCOMPARE(cleanOverlayProfile(given), stored);
}

void TestOverlayProfiles::games()
{
    QJsonObject hundred;
    // The keys are distinct and already in lower case, so none merge and the count stays at the
    // limit of 100.
    for (int i = 0; i < 100; ++i)
        hundred.insert(QStringLiteral("c:\\games\\g%1.exe").arg(i), QJsonObject{{"enabled", true}});
    const std::optional<QJsonObject> kept = cleanOverlayProfiles(hundred);
    QVERIFY(kept);
    QCOMPARE(kept->size(), 100);

    // The 101st entry is harmless in itself, so only the number can refuse the map, and it is
    // refused whole, not cut to 100.
    QJsonObject tooMany = hundred;
    tooMany.insert("c:\\games\\one-more.exe", QJsonObject());
    QVERIFY(!cleanOverlayProfiles(tooMany));

    // An empty map is a valid result, unlike the empty optional that means refusal.
    QVERIFY(cleanOverlayProfiles({}));
    QVERIFY(cleanOverlayProfiles({})->isEmpty());

    // Two spellings of one path share a key once lowered, values that are not objects go, and a
    // key may have 1024 characters but not 1025.
    QJsonObject mixed{{"C:\\Games\\Game.EXE", QJsonObject{{"scale", 120}}},
                      {"c:\\games\\game.exe", QJsonObject{{"scale", 80}}},
                      {"not an object", 5},
                      {"array", QJsonArray{1}},
                      {QString(1025, QLatin1Char('k')), QJsonObject()},
                      {QString(1024, QLatin1Char('j')), QJsonObject()}};
    const QJsonObject clean = *cleanOverlayProfiles(mixed);
    QCOMPARE(clean.keys(), (QStringList{"c:\\games\\game.exe", QString(1024, QLatin1Char('j'))}));
    // Key order: the upper-case key sorts first, so the lower-case one (later) wins.
    QCOMPARE(clean.value("c:\\games\\game.exe").toObject().value("scale").toInt(), 80);
}

QUORLANE_GUILESS_TEST_MAIN(TestOverlayProfiles)
#include "tst_overlay_profiles.moc"
