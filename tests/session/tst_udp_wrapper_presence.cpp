/*
 * Checks how the client keeps its table of other members in step with the server, from the users
 * list in approvals and heartbeat answers and from single announcements. Most tests approve a
 * client by hand with a known list, clear the events this caused, send one more message and
 * compare the exact signals and the remaining members. The order of signals is part of what is
 * compared, since receivers see a member's details before the join. One test uses two real clients
 * on one server instead, and the last follows the local mute flag through all these updates.
 */
#include "session_fixture.h"
#include "tests/support/test_main.h"

using testsupport::FakeUdpServer;

namespace {

QJsonObject streaming(const QString& nickname, int port, const QString& id)
{
    return userEntry(nickname, true, port, id);
}

// Turns the member table into sorted lines, so that its own order does not matter. A streaming
// member reads "A 1 40000 s1"; one without a stream reads "A 0 0 " with a trailing space, because
// the stream id is empty.
QStringList describeClients(const UdpWrapperState& wrapper)
{
    QStringList out;
    for (auto it = wrapper.clients.cbegin(); it != wrapper.clients.cend(); ++it)
        out << QStringLiteral("%1 %2 %3 %4").arg(it.key()).arg(it->isStreaming).arg(it->streamPort).arg(it->streamId);
    out.sort();
    return out;
}

// Bare form without braces. The "profile ids" row sends it both ways and expects each back as it
// was sent.
const QString Uuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

} // namespace

class TestUdpWrapperPresence : public SessionTest
{
    Q_OBJECT

private slots:
    // The members known from the approval, then the users list of a heartbeat answer: the
    // signals it causes and the members left afterwards.
    void usersListReconciliation_data()
    {
        QTest::addColumn<QJsonArray>("before");
        QTest::addColumn<QJsonArray>("after");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("clients");
        QTest::addColumn<bool>("anyOrder"); // removals follow the table's own order

        // An entry with nothing but a nickname is valid: both audio flags read as false and the
        // public name falls back to the nickname. UserLeft comes last, after the listed entries
        // are handled.
        QTest::newRow("member left, display name absent")
            << QJsonArray{userEntry("A"), userEntry("B")} << QJsonArray{QJsonObject{{"nickname", "A"}}}
            << QStringList{"RemoteAudioState A false false", "PublicName A A", "UserLeft B"} << QStringList{"A 0 0 "}
            << false;
        // The newcomer's audio state and name are signalled before UserJoined, so they are known
        // when the join is announced.
        QTest::newRow("member joins") << QJsonArray{userEntry("A")} << QJsonArray{userEntry("A"), userEntry("C")}
                                      << QStringList{"RemoteAudioState A false false", "PublicName A A",
                                                     "RemoteAudioState C false false", "PublicName C C", "UserJoined C"}
                                      << QStringList{"A 0 0 ", "C 0 0 "} << false;
        // UserIdentity precedes the other signals of its member. An id that is no UUID suppresses
        // only this signal; C still joins like the others.
        QTest::newRow("profile ids")
            << QJsonArray{}
            << QJsonArray{with(userEntry("A"), "profile_id", "{" + Uuid + "}"),
                          with(userEntry("C"), "profile_id", "not-a-uuid"), with(userEntry("D"), "profile_id", Uuid)}
            << QStringList{"UserIdentity A {" + Uuid + "}", "RemoteAudioState A false false", "PublicName A A",
                           "UserJoined A", "RemoteAudioState C false false", "PublicName C C", "UserJoined C",
                           "UserIdentity D " + Uuid, "RemoteAudioState D false false", "PublicName D D", "UserJoined D"}
            << QStringList{"A 0 0 ", "C 0 0 ", "D 0 0 "} << false;
        // A display_name of the wrong type, here the number 5, is treated like a missing one, so B
        // is shown under its nickname.
        QTest::newRow("audio state and names")
            << QJsonArray{userEntry("A"), userEntry("B")}
            << QJsonArray{with(with(with(userEntry("A"), "mic_muted", true), "deafened", true), "display_name", "Anna"),
                          with(userEntry("B"), "display_name", 5)}
            << QStringList{"RemoteAudioState A true true", "PublicName A Anna", "RemoteAudioState B false false",
                           "PublicName B B"}
            << QStringList{"A 0 0 ", "B 0 0 "} << false;
        // The target rate is signalled before UserStartedStream, then encoder and rate follow
        // twice. The comparison is exact, so removing a repeat or moving a signal fails this row.
        QTest::newRow("stream starts")
            << QJsonArray{userEntry("A")}
            << QJsonArray{with(with(streaming("A", 40000, "s1"), "fps", 60), "encoder", "libx264")}
            << QStringList{"RemoteAudioState A false false", "PublicName A A", "StreamTargetFps A 60",
                           "UserStartedStream A", "StreamEncoderInfo A 'libx264' false", "StreamTargetFps A 60",
                           "StreamEncoderInfo A 'libx264' false", "StreamTargetFps A 60"}
            << QStringList{"A 1 40000 s1"} << false;
        // Port and id are both unchanged, so the stream is neither stopped nor started; only the
        // encoder information is sent again.
        QTest::newRow("same stream only refreshes")
            << QJsonArray{streaming("A", 40000, "s1")} << QJsonArray{streaming("A", 40000, "s1")}
            << QStringList{"RemoteAudioState A false false", "PublicName A A", "StreamEncoderInfo A '' false"}
            << QStringList{"A 1 40000 s1"} << false;
        // A different id on the same port is another stream. The old one is stopped and the new
        // one started within a single answer, with the rate reset to 0 between them because the
        // entry carries no fps.
        QTest::newRow("new stream id restarts")
            << QJsonArray{streaming("A", 40000, "s1")} << QJsonArray{streaming("A", 40000, "s2")}
            << QStringList{"RemoteAudioState A false false", "PublicName A A", "UserStoppedStream A",
                           "StreamTargetFps A 0", "UserStartedStream A", "StreamEncoderInfo A '' false",
                           "StreamEncoderInfo A '' false"}
            << QStringList{"A 1 40000 s2"} << false;
        // The id stays s1 and the port moves from 40000 to 40001. That alone forces the same stop
        // and start, since watchers would otherwise stay with the old port.
        QTest::newRow("new port restarts")
            << QJsonArray{streaming("A", 40000, "s1")} << QJsonArray{streaming("A", 40001, "s1")}
            << QStringList{"RemoteAudioState A false false", "PublicName A A", "UserStoppedStream A",
                           "StreamTargetFps A 0", "UserStartedStream A", "StreamEncoderInfo A '' false",
                           "StreamEncoderInfo A '' false"}
            << QStringList{"A 1 40001 s1"} << false;
        // The member stays in the table, but its port and stream id are reset, as "A 0 0 " shows.
        QTest::newRow("stream ended") << QJsonArray{streaming("A", 40000, "s1")} << QJsonArray{userEntry("A")}
                                      << QStringList{"RemoteAudioState A false false", "PublicName A A",
                                                     "UserStoppedStream A"}
                                      << QStringList{"A 0 0 "} << false;
        // The own entry yields audio state and name signals but no UserJoined and no row in the
        // table.
        QTest::newRow("oneself is listed but never a member")
            << QJsonArray{userEntry("A")} << QJsonArray{userEntry("me"), userEntry("A")}
            << QStringList{"RemoteAudioState me false false", "PublicName me me", "RemoteAudioState A false false",
                           "PublicName A A"}
            << QStringList{"A 0 0 "} << false;
        // Three unusable entries are covered: an empty nickname, an object without one and a bare
        // number. None of them spoils the valid entry that follows.
        QTest::newRow("entry without nickname is skipped")
            << QJsonArray{userEntry("A")} << QJsonArray{userEntry(""), QJsonObject{{"display_name", "x"}}, 5, userEntry("A")}
            << QStringList{"RemoteAudioState A false false", "PublicName A A"} << QStringList{"A 0 0 "} << false;
        // An empty list is a real statement that nobody is left, unlike a missing or malformed
        // list, which leaves the members alone when it comes in a heartbeat answer.
        QTest::newRow("empty list removes everyone") << QJsonArray{userEntry("A"), userEntry("B")} << QJsonArray{}
                                                     << QStringList{"UserLeft A", "UserLeft B"} << QStringList{}
                                                     << true;
    }

    void usersListReconciliation()
    {
        QFETCH(QJsonArray, before);
        QFETCH(QJsonArray, after);
        QFETCH(QStringList, events);
        QFETCH(QStringList, clients);
        QFETCH(bool, anyOrder);
        QVERIFY(f->approveByHand(QStringLiteral("me"), before));
        // The approval has already signalled the members in "before"; only what the heartbeat
        // answer causes is to be compared.
        f->events.clear();
        QVERIFY(f->ackByHand(after));
        QStringList seen = f->events;
        // Both sides are sorted only for rows whose order is open; sorting every row would hide a
        // wrong order of signals.
        if (anyOrder) {
            seen.sort();
            events.sort();
        }
        QCOMPARE(seen, events);
        QCOMPARE(describeClients(f->state()), clients);
        // Most rows do not list "me", and the session still stands: absence from the list ends it
        // only if the own nickname was in the member table before.
        QVERIFY(f->state().connected);
    }

    void ackWithoutListKeepsMembersAndApprovalWithoutListDropsThem()
    {
        QVERIFY(f->approveByHand(QStringLiteral("me"), QJsonArray{userEntry("A")}));
        f->events.clear();
        // The server must not answer by itself, or the request id would be cleared before the hand
        // made answer could use it.
        f->server.answerHeartbeats = false;
        QVERIFY(f->tickUntilHeartbeat());
        QVERIFY(f->server.waitForCount("check_alive", 1));
        // The id matches but users_list is a string. The answer still counts as an
        // acknowledgement, while the list is treated as absent and nobody is removed.
        f->sendToClient(QJsonObject{{"type", "check_alive_ack"},
                                    {"request_id", f->state().heartbeatRequestId},
                                    {"users_list", "not a list"}});
        QVERIFY(f->settle());
        QVERIFY(f->state().heartbeatRequestId.isEmpty());
        QVERIFY(f->events.isEmpty());
        QCOMPARE(describeClients(f->state()), QStringList{"A 0 0 "});

        // Announcements are taken in any state; an approval without a list then removes them.
        f->wrapper->DisconnectFromServer();
        f->server.connectReply = FakeUdpServer::ConnectReply::Ignore;
        f->wrapper->ConnectToServer(QStringLiteral("me"));
        // The second connect on this server; the first came from the approval by hand above.
        QVERIFY(f->server.waitForCount("connect", 2));
        f->events.clear();
        f->sendToClient(QJsonObject{{"type", "user_connected"}, {"nickname", "B"}});
        f->sendToClient(QJsonObject{{"type", "connect_approve"}});
        QVERIFY(QTest::qWaitFor([&] { return f->state().connected; }));
        QVERIFY(f->settle());
        // The approval names no port and no session, hence 0 and the empty end of ChatSession. B
        // is removed only after Connected. A is not reported here, because the disconnect had
        // already emptied the table.
        QCOMPARE(f->events, (QStringList{"UserJoined B", "ChatSession 127.0.0.1 0 ", "Connected", "UserLeft B"}));
        QVERIFY(f->state().clients.isEmpty());
    }

    void ownRemovalFromTheListEndsTheSession()
    {
        QVERIFY(f->approveByHand(QStringLiteral("me"), QJsonArray{userEntry("A")}));
        // Announcing the own nickname puts it into the member table, which is the condition for
        // its later absence to count as a removal.
        f->sendToClient(QJsonObject{{"type", "user_connected"}, {"nickname", "me"}});
        QVERIFY(f->settle());
        QVERIFY(f->state().clients.contains("me"));
        f->events.clear();
        QVERIFY(f->ackByHand(QJsonArray{userEntry("A")}));
        QVERIFY(!f->state().connected);
        QVERIFY(f->events.contains("Disconnected"));
        // The session ends by the normal way out, with the goodbye sent three times.
        QVERIFY(f->server.waitForCount("disconnect", 3));
    }

    void userDisconnected_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<bool>("stillConnected");
        // A message about an earlier session of the same nickname must not end the current one.
        // Without a session field, as in the third row, it is taken to mean the current one.
        QTest::newRow("own nickname, other session")
            << QJsonObject{{"type", "user_disconnected"}, {"nickname", "me"}, {"session", "old"}} << QStringList{} << true;
        QTest::newRow("own nickname, own session")
            << QJsonObject{{"type", "user_disconnected"}, {"nickname", "me"}, {"session", "hand-session"}}
            << QStringList{"Disconnected"} << false;
        QTest::newRow("own nickname, no session") << QJsonObject{{"type", "user_disconnected"}, {"nickname", "me"}}
                                                  << QStringList{"Disconnected"} << false;
        QTest::newRow("known member") << QJsonObject{{"type", "user_disconnected"}, {"nickname", "A"}}
                                      << QStringList{"UserLeft A"} << true;
        // UserLeft is signalled even for a nickname that was not in the table, so receivers must
        // cope with an unknown name.
        QTest::newRow("unknown member") << QJsonObject{{"type", "user_disconnected"}, {"nickname", "Z"}}
                                        << QStringList{"UserLeft Z"} << true;
    }

    void userDisconnected()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QStringList, events);
        QFETCH(bool, stillConnected);
        QVERIFY(f->approveByHand(QStringLiteral("me"), QJsonArray{userEntry("A")}));
        f->events.clear();
        f->sendToClient(message);
        QVERIFY(f->settle());
        QCOMPARE(f->events, events);
        QCOMPARE(f->state().connected, stillConnected);
        QVERIFY(!f->state().clients.contains(message.value("nickname").toString()));
    }

    void realMembersComeAndGoThroughTheServer()
    {
        // A second complete client with a server of its own, which stays unused: the client is
        // pointed at the first server. This has to happen before it connects, as the endpoint is
        // fixed from then on.
        SessionFixture other;
        QVERIFY(other.start());
        other.wrapper->SetServer(f->server.address(), f->server.port());
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->events.clear();
        QVERIFY(other.connectAs(QStringLiteral("bob")));
        QVERIFY(QTest::qWaitFor([&] { return f->events.contains("UserJoined bob"); }));
        QVERIFY(other.state().clients.contains("alice"));
        other.wrapper->DisconnectFromServer();
        QVERIFY(QTest::qWaitFor([&] { return f->events.contains("UserLeft bob"); }));
        QVERIFY(f->state().clients.isEmpty());
    }

    void localMuteIsAStateThatAnnouncementsKeep()
    {
        QVERIFY(f->approveByHand(QStringLiteral("me"), QJsonArray{userEntry("A")}));
        // value() returns a default entry for an absent member, so this alone cannot tell "gone"
        // from "not muted". The contains() checks further down settle that.
        auto muted = [&] { return f->state().clients.value("A").muted; };

        f->wrapper->MuteUser(QStringLiteral("A"));
        QVERIFY(muted());
        f->wrapper->MuteUser(QStringLiteral("A"));
        QVERIFY(!muted()); // the request without a wanted state toggles

        f->wrapper->SetUserMuted(QStringLiteral("A"), true);
        f->wrapper->SetUserMuted(QStringLiteral("A"), true);
        QVERIFY(muted()); // a stated value is set, never flipped

        // A repeated announcement of a known member must not silently unmute it.
        f->sendToClient(QJsonObject{{"type", "user_connected"}, {"nickname", "A"}, {"is_streaming", true}});
        QVERIFY(f->settle());
        QVERIFY(muted());
        QVERIFY(f->state().clients.value("A").isStreaming);
        // The users list knows nothing of the local mute, so refreshing an entry from it has to
        // leave the flag as it is.
        QVERIFY(f->ackByHand(QJsonArray{userEntry("A")}));
        QVERIFY(muted());

        // Neither call may create an entry for an unknown nickname, or a member who never joined
        // would show up in the table.
        f->wrapper->SetUserMuted(QStringLiteral("Z"), true);
        f->wrapper->MuteUser(QStringLiteral("Z"));
        QVERIFY(!f->state().clients.contains("Z"));

        // A member who left and came back is a new entry.
        QVERIFY(muted());
        // Leaving removes the whole entry and the mute flag with it, so the return starts unmuted.
        f->sendToClient(QJsonObject{{"type", "user_disconnected"}, {"nickname", "A"}});
        QVERIFY(f->settle());
        QVERIFY(!f->state().clients.contains("A"));
        f->sendToClient(QJsonObject{{"type", "user_connected"}, {"nickname", "A"}});
        QVERIFY(f->settle());
        QVERIFY(f->state().clients.contains("A"));
        QVERIFY(!muted());
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestUdpWrapperPresence)
#include "tst_udp_wrapper_presence.moc"
