#include <remote_objects/qex_meta_translator.h>
#include <remote_objects/qex_method_translator.h>
#include <remote_objects/qex_remint_reader.h>
#include <remote_objects/qex_remint_server.h>
#include <remote_objects/qex_remint_server_callback.h>

#include "remote_objects_test_support.h"

#include <descriptor_exhaustion.h>
#include <message_capture.h>

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>

#include <QPointer>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The owner: registers one method of its own with every connection and records what it is told.
class Owner : public QObject, public QexRemintServerCallback
{
    Q_OBJECT
public:
    void config_connection(QexMetaTranslator* translator) override
    {
        configured.append(translator);
        translator->methodTranslator().connectMethod("service_controller", this, "0echo(QString)");
    }
    void client_disconnected(QexMetaTranslator* translator) override
    {
        disconnected.append(translator);
    }

    Q_INVOKABLE QString echo(const QString& text)
    {
        calls << text;
        return text;
    }

    QList<QexMetaTranslator*> configured;
    QList<QexMetaTranslator*> disconnected;
    QStringList calls;
};

namespace {

using namespace remint_test;
using orb::test::DescriptorExhaustion;
using orb::test::MessageCapture;

// Hexadecimal letters in it, so that its upper-case form differs.
const QUuid KEY_UUID("{5fd1c2ab-93e4-4c0b-b7aa-0e3d9f61c8de}");
const QByteArray KEY = "{5fd1c2ab-93e4-4c0b-b7aa-0e3d9f61c8de}";
constexpr int WAIT_MS = 5000;
// Descriptors left to take once the limit is lowered for an exhaustion: few, so it is quick.
constexpr int EXHAUSTION_HEADROOM = 16;

QByteArray frame(const QByteArray& packet)
{
    return field(packet);
}

// A call of echo(QString) that wants its answer under `id`, framed.
QByteArray echoCall(qint32 id, const QString& text)
{
    return frame(packet(QexMetaTranslator::ActivateMethod,
                        callPayload(id, "service_controller", "echo(QString)", "QString",
                                    list({"QString"}), list({stringValue(text)}))));
}

// The answer the server sends to that call, unframed.
QByteArray echoAnswer(qint32 id, const QString& text)
{
    return packet(
        QexMetaTranslator::ActivateMethodAnswer,
        answerPayload(id, "service_controller", "echo(QString)", "QString", stringValue(text)));
}

// The monitor's end of one connection; it cuts what it receives into packets.
class Peer
{
public:
    // `first` goes out as soon as the connection stands, before the server may have taken it.
    Peer(quint16 port, const QByteArray& first, const QHostAddress& from)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead,
                         [this] { m_reader.addData(m_socket.readAll()); });
        QObject::connect(&m_reader, &QexRemintReader::dataFormed,
                         [this](const QByteArray& packet) { packets << packet; });
        m_socket.bind(from);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(m_socket.waitForConnected(WAIT_MS));
        if (!first.isEmpty()) {
            send(first);
        }
    }

    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    bool waitForPackets(int count)
    {
        return QTest::qWaitFor([&] { return packets.size() >= count; }, WAIT_MS);
    }
    bool waitForDisconnection()
    {
        return QTest::qWaitFor(
            [&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, WAIT_MS);
    }
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    QList<QByteArray> packets;

private:
    QTcpSocket m_socket;
    QexRemintReader m_reader;
};

// A server on loopback and its owner.
struct Rig
{
    Rig() : server(&owner, KEY_UUID) { EXPECT_TRUE(server.listen(QHostAddress::LocalHost)); }
    ~Rig() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // A peer whose connection the owner has been told of.
    std::unique_ptr<Peer> connectPeer(const QByteArray& first = QByteArray(),
                                      const QHostAddress& from = QHostAddress::LocalHost)
    {
        const int before = owner.configured.size();
        auto peer = std::make_unique<Peer>(server.serverPort(), first, from);
        EXPECT_TRUE(QTest::qWaitFor([&] { return owner.configured.size() > before; }, WAIT_MS));
        return peer;
    }

    // The server's end of the connection whose translator the owner got as the `i`-th.
    QTcpSocket* serverSocket(int i) const
    {
        return qobject_cast<QTcpSocket*>(owner.configured.at(i)->parent());
    }
    // What the server holds for the unfinished packet of that connection.
    qint64 heldBytes(int i) const
    {
        return serverSocket(i)->findChild<QexRemintReader*>()->heldBytes();
    }

    Owner owner;
    QexRemintServer server;
};

TEST(QexRemintServerTest, ServesAPeerOnlyAfterTheWholeKey)
{
    struct Case
    {
        const char* name;
        QList<QByteArray> pieces;
        bool accepted;
    };
    QByteArray oneWrong = KEY;
    oneWrong[20] = oneWrong[20] == 'b' ? 'c' : 'b';
    const Case cases[] = {
        // Frames that follow the key in the same segment are served at once.
        {"in one piece", {KEY + echoCall(1, "a") + echoCall(2, "b")}, true},
        {"in two pieces", {KEY.left(10), KEY.mid(10) + echoCall(1, "a") + echoCall(2, "b")}, true},
        {"one character wrong", {oneWrong + echoCall(1, "a")}, false},
        {"in upper case", {KEY.toUpper() + echoCall(1, "a")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Owner& owner = rig.owner;
        MessageCapture log;
        const auto peer = rig.connectPeer();
        int sent = 0;
        for (const QByteArray& piece : c.pieces) {
            peer->send(piece);
            sent += piece.size();
            // Each part of the key reaches the server before the next goes out.
            if (sent < KEY.size()) {
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return rig.serverSocket(0)->bytesAvailable() == sent; }, WAIT_MS));
            }
        }
        if (c.accepted) {
            ASSERT_TRUE(peer->waitForPackets(2));
            EXPECT_EQ(peer->packets, QList<QByteArray>({echoAnswer(1, "a"), echoAnswer(2, "b")}));
            EXPECT_EQ(owner.calls, QStringList({"a", "b"}));
            EXPECT_TRUE(owner.disconnected.isEmpty());
            EXPECT_TRUE(log.messages.empty());
        } else {
            ASSERT_TRUE(peer->waitForDisconnection());
            EXPECT_TRUE(peer->packets.isEmpty());
            EXPECT_TRUE(owner.calls.isEmpty());
            EXPECT_EQ(owner.disconnected, owner.configured);
            EXPECT_TRUE(log.contains(QtWarningMsg, "wrong server key"));
        }
    }
}

TEST(QexRemintServerTest, GivesEachConnectionItsOwnTranslatorAndAnswersOnlyItsOwnPeer)
{
    Rig rig;
    Owner& owner = rig.owner;
    QexRemintServer& server = rig.server;
    QSignalSpy accepted(&server, &QexRemintServer::connect_client);
    const auto first = rig.connectPeer(QByteArray(), QHostAddress("127.0.0.1"));
    const auto second = rig.connectPeer(QByteArray(), QHostAddress("127.0.0.2"));
    ASSERT_EQ(owner.configured.size(), 2);
    EXPECT_NE(owner.configured.at(0), owner.configured.at(1));
    ASSERT_EQ(accepted.count(), 2);
    EXPECT_EQ(accepted.at(0).at(0).toString(), "127.0.0.1");
    EXPECT_EQ(accepted.at(1).at(0).toString(), "127.0.0.2");

    second->send(KEY + echoCall(2, "second"));
    ASSERT_TRUE(second->waitForPackets(1));
    EXPECT_EQ(server.peerAddress(), "127.0.0.2");
    first->send(KEY + echoCall(1, "first"));
    ASSERT_TRUE(first->waitForPackets(1));
    EXPECT_EQ(server.peerAddress(), "127.0.0.1");
    EXPECT_EQ(server.localAddress(), "127.0.0.1");

    // A call that the server's side makes goes to its own peer alone, whether or not that peer
    // has sent the key yet.
    const auto third = rig.connectPeer();
    EXPECT_TRUE(owner.configured.at(2)->callMethod("monitor", "0ping()", nullptr, nullptr));
    ASSERT_TRUE(third->waitForPackets(1));
    EXPECT_EQ(QexMetaTranslator::ActivateMethod, qFromBigEndian<qint32>(third->packets.at(0)));

    EXPECT_EQ(first->packets, QList<QByteArray>({echoAnswer(1, "first")}));
    EXPECT_EQ(second->packets, QList<QByteArray>({echoAnswer(2, "second")}));
    EXPECT_EQ(third->packets.size(), 1);
}

TEST(QexRemintServerTest, ClosesAConnectionWhoseKeyDoesNotArriveInTime)
{
    Rig rig;
    rig.server.setKeyTimeout(200);
    // The key is there before the connection is taken, far ahead of its deadline.
    const auto keyed = rig.connectPeer(KEY + echoCall(3, "keyed"));
    ASSERT_TRUE(keyed->waitForPackets(1));
    MessageCapture log;
    const auto silent = rig.connectPeer(KEY.left(37));
    // The deadlines run out in the order of the connections, so once the silent peer is gone the
    // keyed one has had its deadline too.
    ASSERT_TRUE(silent->waitForDisconnection());
    EXPECT_EQ(rig.owner.disconnected, QList<QexMetaTranslator*>({rig.owner.configured.at(1)}));
    EXPECT_TRUE(log.contains(QtWarningMsg, "the server key did not arrive in time"));
    EXPECT_EQ(rig.owner.calls, QStringList({"keyed"}));
    keyed->send(echoCall(4, "still here"));
    ASSERT_TRUE(keyed->waitForPackets(2));
    EXPECT_EQ(keyed->packets.at(1), echoAnswer(4, "still here"));
}

TEST(QexRemintServerTest, PeersThatLeaveBeforeTheKeyDeadlineLeaveNoTimerBehind)
{
    // A flood of connections that come and go must not pile up deadlines in the event loop: each
    // one it keeps slows every later timer and holds memory until the deadline passes.
    Rig rig;
    // A single-shot timer bound to an object waits as a child of the thread's event dispatcher.
    const auto pendingTimers = [] {
        return QAbstractEventDispatcher::instance()->children().size();
    };
    const int before = pendingTimers();
    for (int i = 1; i <= 50; ++i) {
        rig.connectPeer().reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.owner.disconnected.size() == i; }, WAIT_MS));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return pendingTimers() <= before; }, WAIT_MS))
        << pendingTimers() - before << " timers left";
}

TEST(QexRemintServerTest, ClosesTheOldestConnectionWithoutKeyToMakeRoom)
{
    Rig rig;
    Owner& owner = rig.owner;
    // Neither a connection that has left nor one that has sent the key counts.
    rig.connectPeer(KEY.left(5)).reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return owner.disconnected.size() == 1; }, WAIT_MS));
    const auto keyed = rig.connectPeer(KEY + echoCall(3, "keyed"));
    ASSERT_TRUE(keyed->waitForPackets(1));
    MessageCapture log;
    std::vector<std::unique_ptr<Peer>> waiting;
    for (int i = 0; i < QexRemintServer::MAX_CONNECTIONS_WITHOUT_KEY; ++i) {
        waiting.push_back(rig.connectPeer());
    }
    EXPECT_EQ(owner.disconnected.size(), 1);
    EXPECT_TRUE(log.messages.empty());

    const auto newest = rig.connectPeer();
    ASSERT_TRUE(waiting.front()->waitForDisconnection());
    EXPECT_EQ(owner.disconnected.mid(1), QList<QexMetaTranslator*>({owner.configured.at(2)}));
    EXPECT_TRUE(log.contains(QtWarningMsg, "too many connections wait for the server key"));
    for (size_t i = 1; i < waiting.size(); ++i) {
        EXPECT_TRUE(waiting[i]->isConnected()) << i;
    }

    newest->send(KEY + echoCall(5, "newest"));
    keyed->send(echoCall(6, "keyed"));
    ASSERT_TRUE(newest->waitForPackets(1));
    ASSERT_TRUE(keyed->waitForPackets(2));
    EXPECT_EQ(newest->packets.at(0), echoAnswer(5, "newest"));
    EXPECT_EQ(keyed->packets.at(1), echoAnswer(6, "keyed"));
}

TEST(QexRemintServerTest, AnswersEveryMonitorThatSendsKeyAndCallAtOnce)
{
    Rig rig;
    MessageCapture log;
    // All connect and send before the server takes the first, so more wait for their key than
    // the cap allows when the last are accepted, although every one has sent it.
    constexpr int count = 24;
    static_assert(count > QexRemintServer::MAX_CONNECTIONS_WITHOUT_KEY);
    static_assert(count <= QexRemintServer::MAX_KEYED_CONNECTIONS);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < count; ++i) {
        peers.push_back(std::make_unique<Peer>(rig.server.serverPort(),
                                               KEY + echoCall(i + 1, QString::number(i)),
                                               QHostAddress::LocalHost));
    }
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(peers[i]->waitForPackets(1)) << i;
        EXPECT_EQ(peers[i]->packets, QList<QByteArray>({echoAnswer(i + 1, QString::number(i))}));
    }
    EXPECT_TRUE(rig.owner.disconnected.isEmpty());
    EXPECT_TRUE(log.messages.empty());
}

TEST(QexRemintServerTest, ConnectionsWaitingInTheBacklogLeaveOtherEventsTheirTurn)
{
    // A flood keeps the backlog full: taking every waiting connection in one go would hold the
    // event loop, and with it every other event and every deferred delete, for as long as the
    // flood lasts.
    Rig rig;
    MessageCapture log;
    constexpr int count = 40;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < count; ++i) {
        peers.push_back(
            std::make_unique<Peer>(rig.server.serverPort(), QByteArray(), QHostAddress::LocalHost));
    }
    // Posted from within the first accept: it runs once the server gives the loop back.
    std::optional<int> taken_before_other_events;
    bool posted = false;
    QObject::connect(&rig.server, &QexRemintServer::connect_client, [&] {
        if (posted) {
            return;
        }
        posted = true;
        QMetaObject::invokeMethod(
            &rig.server, [&] { taken_before_other_events = rig.owner.configured.size(); },
            Qt::QueuedConnection);
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig.owner.configured.size() == count; }, WAIT_MS));
    ASSERT_TRUE(QTest::qWaitFor([&] { return taken_before_other_events.has_value(); }, WAIT_MS));
    EXPECT_LE(*taken_before_other_events, orb::AcceptRule::MAX_PER_TURN);
}

TEST(QexRemintServerTest, ClosesAConnectionOverTheCapOfKeyedOnesAndKeepsTheKeyedOnes)
{
    Rig rig;
    Owner& owner = rig.owner;
    std::vector<std::unique_ptr<Peer>> keyed;
    for (int i = 0; i < QexRemintServer::MAX_KEYED_CONNECTIONS; ++i) {
        keyed.push_back(rig.connectPeer(KEY + echoCall(i + 1, "keyed")));
        ASSERT_TRUE(keyed.back()->waitForPackets(1)) << i;
    }
    MessageCapture log;
    // Waiting for the key is still allowed; sending it is what the cap refuses.
    const auto over = rig.connectPeer();
    over->send(KEY + echoCall(100, "over"));
    ASSERT_TRUE(over->waitForDisconnection());
    EXPECT_TRUE(over->packets.isEmpty());
    EXPECT_EQ(log.count(QtWarningMsg, "too many connections have sent the server key"), 1);
    EXPECT_EQ(owner.disconnected, QList<QexMetaTranslator*>({owner.configured.last()}));

    for (size_t i = 0; i < keyed.size(); ++i) {
        keyed[i]->send(echoCall(200, "again"));
        ASSERT_TRUE(keyed[i]->waitForPackets(2)) << i;
    }
    // One that leaves makes room.
    keyed.front().reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return owner.disconnected.size() == 2; }, WAIT_MS));
    const auto next = rig.connectPeer(KEY + echoCall(300, "next"));
    ASSERT_TRUE(next->waitForPackets(1));
    EXPECT_EQ(next->packets.at(0), echoAnswer(300, "next"));
}

TEST(QexRemintServerTest, AcceptsAgainOnItsOwnOnceDescriptorsAreBack)
{
    qRegisterMetaType<QAbstractSocket::SocketError>();
    Rig rig;
    MessageCapture log;
    QSignalSpy errors(&rig.server, &QTcpServer::acceptError);
    // The connection stands in the listen queue before the server may take it.
    Peer peer(rig.server.serverPort(), KEY + echoCall(1, "after"), QHostAddress::LocalHost);
    {
        DescriptorExhaustion exhaustion(EXHAUSTION_HEADROOM);
        ASSERT_TRUE(exhaustion.takeAll());
        // It keeps trying while the descriptors stay taken, and says so once.
        ASSERT_TRUE(QTest::qWaitFor([&] { return errors.count() >= 3; }, WAIT_MS));
        EXPECT_TRUE(rig.owner.configured.isEmpty());
    }
    const int failures = errors.count();
    ASSERT_TRUE(peer.waitForPackets(1));
    EXPECT_EQ(peer.packets.at(0), echoAnswer(1, "after"));
    EXPECT_EQ(errors.at(0).at(0).value<QAbstractSocket::SocketError>(),
              QAbstractSocket::SocketResourceError);
    // Once over, the episode leaves nothing behind: later connections are taken as before.
    const auto later = rig.connectPeer(KEY + echoCall(2, "later"));
    ASSERT_TRUE(later->waitForPackets(1));
    EXPECT_EQ(errors.count(), failures);
    EXPECT_EQ(log.count(QtWarningMsg, "cannot accept connections for now"), 1);
}

TEST(QexRemintServerTest, PauseAfterAFailedAcceptHoldsWhileDescriptorsComeBackOneByOne)
{
    // How long the server rests after a failed accept, and how long the peers take to leave.
    constexpr int pause_ms = 100;
    constexpr int peer_count = 300;
    constexpr int leave_ms = 5;
    qRegisterMetaType<QAbstractSocket::SocketError>();
    Rig rig;
    QSignalSpy errors(&rig.server, &QTcpServer::acceptError);
    // Connections waiting in the listen queue, made while there were descriptors for them.
    std::vector<int> peers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(rig.server.serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < peer_count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        peers.push_back(fd);
    }
    DescriptorExhaustion exhaustion(EXHAUSTION_HEADROOM);
    ASSERT_TRUE(exhaustion.takeAll());
    // The peers leave one by one: each descriptor that comes back is taken by the next connection
    // and the accept after it fails again. A pause undone by taking that connection would try
    // again for every one of them.
    for (const int fd : peers) {
        ::close(fd);
        QTest::qWait(leave_ms);
    }
    const int failed = errors.count();
    const int served = rig.owner.configured.size();
    exhaustion.release();
    // Descriptors were out: connections were turned away, not served.
    EXPECT_LT(served, peer_count);
    EXPECT_LE(failed, peer_count * leave_ms / pause_ms + 2);
}

TEST(QexRemintServerTest, ClosesAConnectionWhoseUnfinishedPacketWouldPassTheMemoryLimit)
{
    constexpr qint64 limit = 1024 * 1024;
    Rig rig;
    Owner& owner = rig.owner;
    rig.server.setMaxHeldBytes(limit);
    // 600 KiB that fit beside anything else held; 400 KiB of them go first.
    const QByteArray call = echoCall(1, QString(300 * 1024, QChar('a')));
    const int firstPart = 400 * 1024;
    const auto first = rig.connectPeer(KEY + call.left(firstPart));
    // The reader holds the packet's bytes, not their length prefix: exactly these once the first
    // part came in one read, more when it came in pieces and the packet's memory grew in steps.
    const qint64 firstPacketBytes = firstPart - qint64(sizeof(quint32));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.heldBytes(0) >= firstPacketBytes; }, WAIT_MS));

    MessageCapture log;
    // 700 KiB more would pass the limit, counted with the first connection's.
    const auto second = rig.connectPeer(KEY + u32(2 * 1024 * 1024) + QByteArray(700 * 1024, 'b'));
    ASSERT_TRUE(second->waitForDisconnection());
    EXPECT_EQ(log.count(QtWarningMsg, "more memory than allowed"), 1);
    EXPECT_EQ(owner.disconnected, QList<QexMetaTranslator*>({owner.configured.at(1)}));

    first->send(call.mid(firstPart));
    ASSERT_TRUE(first->waitForPackets(1));
    EXPECT_EQ(first->packets.at(0), echoAnswer(1, QString(300 * 1024, QChar('a'))));
    EXPECT_EQ(rig.heldBytes(0), 0);
}

TEST(QexRemintServerTest, ClosesAConnectionWhoseStreamCannotBeReadOnAndKeepsTheOthers)
{
    struct Case
    {
        const char* name;
        QByteArray afterKey;
        const char* reason;
    };
    const Case cases[] = {
        {"a packet larger than any allowed", u32(QexRemintReader::MAX_PACKET_SIZE + 1) + "xyz",
         "a packet that is too large"},
        {"a packet still unfinished at its deadline", echoCall(2, "late").chopped(3),
         "not complete in time"},
        {"a length prefix still unfinished at its deadline", u32(12).left(2),
         "not complete in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Owner& owner = rig.owner;
        rig.server.setFrameTimeout(200);
        // Its packets are all complete, so no deadline runs for it.
        const auto keyed = rig.connectPeer(KEY + echoCall(1, "keyed"));
        ASSERT_TRUE(keyed->waitForPackets(1));
        MessageCapture log;
        const auto broken = rig.connectPeer(KEY + c.afterKey);
        ASSERT_TRUE(broken->waitForDisconnection());
        EXPECT_EQ(log.count(QtWarningMsg, c.reason), 1);
        EXPECT_EQ(owner.disconnected, QList<QexMetaTranslator*>({owner.configured.at(1)}));
        keyed->send(echoCall(3, "still here"));
        ASSERT_TRUE(keyed->waitForPackets(2));
        EXPECT_EQ(keyed->packets.at(1), echoAnswer(3, "still here"));
    }
}

// A peer decides how long the names and texts in its packets are: the log quotes only their
// start, however large the packet.
TEST(QexRemintServerTest, LinesQuoteOnlyTheStartOfWhatAPacketCarries)
{
    // A name as large as the largest frame allows; the answers take the same path at any size.
    const int largest = int(QexRemintReader::MAX_PACKET_SIZE) - 1024;
    const int large = 4 * 1024 * 1024;
    const auto start = [](int size) {
        return QByteArray(256, 'm') + "... (" + QByteArray::number(size - 256) + " more bytes)";
    };
    struct Case
    {
        const char* name;
        qint32 tag;
        QByteArray before;
        int size;
        QByteArray after;
        QByteArray line;
    };
    const QByteArray answerStart =
        u32(0) + field("service_controller") + field("echo(QString)") + field("");
    const Case cases[] = {
        {"a call with a 100 MiB method name and too many arguments",
         QexMetaTranslator::ActivateMethod, u32(0) + field("service_controller"), largest,
         field("") + u32(11), "QexMethodTranslator: Refused a call of \"" + start(largest)},
        {"a method answer nobody asked for with a long error",
         QexMetaTranslator::ActivateMethodAnswer, answerStart, large, QByteArray(),
         "Call method error: " + start(large)},
        {"a property answer nobody asked for with a long error",
         QexMetaTranslator::ActivateGetPropertyAnswer, answerStart, large, QByteArray(),
         "QexPropertyTranslator: answer error " + start(large)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        MessageCapture log;
        const auto peer = rig.connectPeer(KEY);
        peer->send(frameAround(c.tag, c.before, c.size, c.after));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return log.contains(QtWarningMsg, QString::fromUtf8(c.line)); }, 100000));
        for (const MessageCapture::Message& message : log.snapshot()) {
            EXPECT_LT(message.text.size(), 1000) << message.text.left(300).toStdString();
        }
        // The stream is still in step.
        peer->send(echoCall(9, "after"));
        ASSERT_TRUE(peer->waitForPackets(1));
        EXPECT_EQ(peer->packets.last(), echoAnswer(9, "after"));
    }
}

TEST(QexRemintServerTest, DropsAPacketWithAnUnknownTagAndServesTheNext)
{
    Rig rig;
    MessageCapture log;
    const auto peer =
        rig.connectPeer(KEY + frame(packet(0x12345678, "abc")) + echoCall(7, "after"));
    ASSERT_TRUE(peer->waitForPackets(1));
    EXPECT_EQ(peer->packets, QList<QByteArray>({echoAnswer(7, "after")}));
    EXPECT_TRUE(log.contains(QtWarningMsg, "unknown tag"));
    EXPECT_TRUE(peer->isConnected());
}

TEST(QexRemintServerTest, TellsTheOwnerWhenAPeerLeaves)
{
    Rig rig;
    Owner& owner = rig.owner;
    auto peer = rig.connectPeer(KEY);
    QexMetaTranslator* const translator = owner.configured.at(0);
    const QPointer<QexMetaTranslator> alive(translator);
    peer.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !owner.disconnected.isEmpty(); }, WAIT_MS));
    EXPECT_EQ(owner.disconnected, QList<QexMetaTranslator*>({translator}));
    // The connection's reader and translator go with its socket.
    EXPECT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, WAIT_MS));
}

TEST(QexRemintServerTest, ClosesAConnectionThatLeavesTooMuchUnread)
{
    Rig rig;
    Owner& owner = rig.owner;
    rig.server.setMaxUnsentBytes(64 * 1024);
    MessageCapture log;
    // A peer that sends calls and never reads their answers: once the kernel's buffers are full,
    // the answers pile up in the server's socket.
    QTcpSocket peer;
    peer.setReadBufferSize(1);
    peer.connectToHost(QHostAddress::LocalHost, rig.server.serverPort());
    ASSERT_TRUE(peer.waitForConnected(WAIT_MS));
    peer.write(KEY);
    const QString text(16 * 1024, QChar('x'));
    bool closed = false;
    for (int i = 0; i < 4000 && !closed; ++i) {
        peer.write(echoCall(i + 1, text));
        closed = QTest::qWaitFor([&] { return !owner.disconnected.isEmpty(); }, 1);
    }
    ASSERT_TRUE(closed);
    EXPECT_TRUE(log.contains(QtWarningMsg, "does not read"));
    EXPECT_LT(owner.calls.size(), 4000);
}

TEST(QexRemintServerTest, UnreadAnswersOfAllPeersTogetherStayWithinTheirLimit)
{
    constexpr qint64 limit = 2 * 1024 * 1024;
    constexpr int peerCount = 8;
    Rig rig;
    Owner& owner = rig.owner;
    rig.server.setMaxUnsentBytesOfAll(limit);
    MessageCapture log;
    // Peers from as many addresses that send calls and never read the answers, with little room
    // for them in the kernel: the answers pile up in the server's sockets.
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < peerCount; ++i) {
        auto peer = std::make_unique<QTcpSocket>();
        ASSERT_TRUE(peer->bind(
            QHostAddress(QHostAddress(QHostAddress::LocalHost).toIPv4Address() + quint32(i))));
        peer->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        peer->setReadBufferSize(1);
        peer->connectToHost(QHostAddress::LocalHost, rig.server.serverPort());
        ASSERT_TRUE(peer->waitForConnected(WAIT_MS));
        peer->write(KEY);
        peers.push_back(std::move(peer));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return owner.configured.size() == peerCount; }, WAIT_MS));
    std::vector<QPointer<QTcpSocket>> served;
    for (int i = 0; i < peerCount; ++i)
        served.emplace_back(rig.serverSocket(i));
    const auto unsent = [&] {
        qint64 bytes = 0;
        for (const QPointer<QTcpSocket>& socket : served)
            bytes += socket ? socket->bytesToWrite() : 0;
        return bytes;
    };

    const QString text(32 * 1024, QChar('x'));
    qint64 most = 0;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < peerCount; ++i)
            peers[i]->write(echoCall(round + 1, text));
        const bool dropped = QTest::qWaitFor([&] { return !owner.disconnected.isEmpty(); }, 1);
        most = std::max(most, unsent());
        if (dropped)
            break;
    }
    ASSERT_FALSE(owner.disconnected.isEmpty());
    // Reached from many peers at once, and never passed.
    EXPECT_GT(most, limit / 2);
    EXPECT_LE(most, limit);
    EXPECT_LE(unsent(), limit);
    const QString closed = "the answers all peers left unread would pass their limit";
    EXPECT_EQ(log.count(QtWarningMsg, closed), owner.disconnected.size());
    EXPECT_EQ(log.count(QtWarningMsg, "does not read"), 0);
    EXPECT_LT(owner.disconnected.size(), peerCount);
}

} // namespace

#include "qex_remint_server_test.moc"
