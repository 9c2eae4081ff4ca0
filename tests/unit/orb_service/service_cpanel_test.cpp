#include "service.h"

#include "service_rig/service_rig.h"

#include "listen_queue_probe.h"
#include "message_capture.h"

#include <orb_types/config_data.h>
#include <orb_types/protocol.h>

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using orb::ConfigData;
using orb::NetAddressData;
using orb::Service;
using orb::test::MessageCapture;
using orb::test::ServiceRig;

namespace {

constexpr int WAIT_MS = 5000;

QByteArray header(qint32 id, qint32 size)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(id, bytes.data());
    qToLittleEndian(size, bytes.data() + 4);
    return bytes;
}

QByteArray handshake(const QByteArray& identity)
{
    return header(orb::HandshakeMsg, identity.size()) + identity;
}

const QByteArray REQUEST_STATE = header(orb::RequestStateMsg, 0);
const QByteArray REQUEST_CONFIG = header(orb::RequestConfigMsg, 0);

QByteArray configMessage(const ConfigData& config)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    orb::writeConfig(&buffer, config);
    return bytes;
}

QString hex(qint32 id)
{
    return QString::number(quint32(id), 16);
}

// One message as the service sent it, header included.
struct Message
{
    qint32 id = 0;
    QByteArray bytes;
};

// A connection to the control-panel port made and written to at once, while the service has not
// yet had a turn of the event loop to accept it: what it sends waits in the kernel.
int connectAndSend(const QByteArray& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(orb::COMMUNICATION_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, bytes.constData(), size_t(bytes.size()), 0) != bytes.size()) {
        ADD_FAILURE() << "could not connect and send";
    }
    return fd;
}

// Calls `seen` with every log message, in the logging thread, before the capture takes it.
class MessageWatch
{
public:
    explicit MessageWatch(std::function<void(const QString&)> seen)
    {
        watcher() = std::move(seen);
        previous() = qInstallMessageHandler(&MessageWatch::handle);
    }
    ~MessageWatch()
    {
        qInstallMessageHandler(previous());
        watcher() = nullptr;
    }
    MessageWatch(const MessageWatch&) = delete;
    MessageWatch& operator=(const MessageWatch&) = delete;

private:
    static std::function<void(const QString&)>& watcher()
    {
        static std::function<void(const QString&)> instance;
        return instance;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (watcher())
            watcher()(text);
        previous()(type, context, text);
    }
};

// A client of the control-panel port.
class Peer
{
public:
    Peer() { socket.connectToHost(QHostAddress::LocalHost, orb::COMMUNICATION_PORT); }
    // Takes over a connection made by connectAndSend.
    explicit Peer(int descriptor) { socket.setSocketDescriptor(descriptor); }

    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    // The next whole message from the service, if one comes within the bound.
    std::optional<Message> next()
    {
        bool complete = false;
        orb::MessageHeader head;
        if (!QTest::qWaitFor(
                [&] {
                    head = orb::peekMessageHeader(&socket, &complete);
                    return complete;
                },
                WAIT_MS))
            return std::nullopt;
        return Message{head.id, socket.read(8 + head.size)};
    }

    // Connected, and the first thing heard is the service's handshake.
    bool greeted()
    {
        const std::optional<Message> message = next();
        m_name = QStringLiteral("127.0.0.1:%1").arg(socket.localPort());
        return message && message->bytes == handshake(orb::serverHandshake());
    }

    // "address:port" as the service names this peer; known once greeted, kept after the close.
    QString name() const { return m_name; }

    bool closedByService()
    {
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                               WAIT_MS);
    }

    QTcpSocket socket;

private:
    QString m_name;
};

class ControlPanelTest : public testing::Test
{
protected:
    Service& start(std::chrono::milliseconds handshake_deadline = 10s)
    {
        Service::Environment environment = rig.environment();
        environment.handshake_deadline = handshake_deadline;
        rig.service = std::make_unique<Service>(std::move(environment));
        return *rig.service;
    }

    bool logged(QtMsgType type, const QString& text)
    {
        return QTest::qWaitFor([&] { return capture.contains(type, text); }, WAIT_MS);
    }

    // A peer that has shown the panel's handshake and been taken as a panel.
    std::unique_ptr<Peer> panel()
    {
        auto peer = std::make_unique<Peer>();
        EXPECT_TRUE(peer->greeted());
        peer->send(handshake(orb::cpanelHandshake()));
        EXPECT_TRUE(logged(QtInfoMsg, QString("ORB CPanel %1 authorized.").arg(peer->name())));
        return peer;
    }

    // Whether the peer is still served: a request for state gets the state, and nothing that
    // was sent before it comes first.
    static bool servesState(Peer& peer)
    {
        peer.send(REQUEST_STATE);
        const std::optional<Message> message = peer.next();
        if (!message || message->id != orb::StateMsg)
            return false;
        QByteArray bytes = message->bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        bool ok = false;
        const orb::StateData state = orb::readState(&buffer, bytes.size() - 8, &ok);
        return ok && state.stratum() == 10;
    }

    ServiceRig rig;
    MessageCapture capture;
};

TEST_F(ControlPanelTest, GreetsEveryConnectionWithItsHandshakeBeforeItSpeaks)
{
    start();
    Peer peer;
    EXPECT_TRUE(peer.greeted());
    EXPECT_TRUE(
        capture.contains(QtInfoMsg, QString("A new TCP connection from %1.").arg(peer.name())));
}

TEST_F(ControlPanelTest, OnlyThePanelsHandshakeAuthorizesAPeer)
{
    start();
    struct Case
    {
        const char* name;
        QByteArray identity;
        bool authorized;
    };
    const Case cases[] = {
        {"panel's identity", orb::cpanelHandshake(), true},
        {"service's own identity", orb::serverHandshake(), false},
        {"another text", "hello", false},
        {"panel's identity and one byte more", orb::cpanelHandshake() + "x", false},
        {"panel's identity less its last byte", orb::cpanelHandshake().chopped(1), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        ASSERT_TRUE(peer.greeted());
        // The request in the same segment is served only after a good handshake.
        peer.send(handshake(c.identity) + REQUEST_STATE);
        if (c.authorized) {
            const std::optional<Message> message = peer.next();
            ASSERT_TRUE(message);
            EXPECT_EQ(message->id, orb::StateMsg);
            EXPECT_TRUE(
                capture.contains(QtInfoMsg, QString("ORB CPanel %1 authorized.").arg(peer.name())));
        } else {
            const QString refusal = QString("Not authorized client %1 sent unsupported handshake "
                                            "(%2).Connection will be closed.")
                                        .arg(peer.name(), QString::fromUtf8(c.identity));
            EXPECT_TRUE(logged(QtWarningMsg, refusal));
            EXPECT_TRUE(peer.closedByService());
            EXPECT_EQ(peer.socket.bytesAvailable(), 0);
        }
    }
}

TEST_F(ControlPanelTest, AuthorizedPanelKeepsBeingServedAfterAnotherHandshake)
{
    start();
    std::unique_ptr<Peer> peer = panel();
    struct Case
    {
        const char* name;
        QByteArray identity;
        QString warning; // %1: the peer
    };
    const Case cases[] = {
        {"panel's identity again", orb::cpanelHandshake(),
         "Unexpected cpanel handshake from authorized ORB CPanel %1."},
        {"service's identity", orb::serverHandshake(),
         "Authorized ORB CPanel %1 try to reauthorized as ORB Service. It will be ignored."},
        {"another text", "{not-a-panel}",
         "Authorized ORB CPanel %1 try to reauthorized with unsupported handshake "
         "({not-a-panel}). It will be ignored."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        peer->send(handshake(c.identity));
        EXPECT_TRUE(servesState(*peer));
        EXPECT_EQ(capture.count(QtWarningMsg, c.warning.arg(peer->name())), 1);
    }
}

TEST_F(ControlPanelTest, NotAuthorizedPeerGetsNoAnswersAndChangesNothing)
{
    Service& service = start();
    const QVariantMap config = service.getConfig();
    Peer peer;
    ASSERT_TRUE(peer.greeted());
    ConfigData changed = ConfigData::fromVariantMap(config);
    changed.setOffsetLimit(5000);
    peer.send(REQUEST_CONFIG + REQUEST_STATE + configMessage(changed));
    EXPECT_TRUE(
        logged(QtWarningMsg,
               QString("ConfigMsg recieved from not registred ORB CPanel %1.").arg(peer.name())));
    EXPECT_TRUE(capture.contains(
        QtWarningMsg,
        QString("RequestConfigMsg recieved from not registred ORB CPanel %1.").arg(peer.name())));
    EXPECT_TRUE(capture.contains(
        QtWarningMsg,
        QString("RequestStateMsg recieved from not registred ORB CPpanel %1.").arg(peer.name())));
    EXPECT_EQ(service.getConfig(), config);

    // Still connected, and what it asked before is not answered now.
    peer.send(handshake(orb::cpanelHandshake()));
    EXPECT_TRUE(servesState(peer));
}

TEST_F(ControlPanelTest, NotAuthorizedPeerSendingAnUnsupportedIdIsClosed)
{
    start();
    const qint32 ids[] = {0x12345678, qint32(0x80000001), orb::StateMsg};
    for (const qint32 id : ids) {
        SCOPED_TRACE(hex(id).toStdString());
        Peer peer;
        ASSERT_TRUE(peer.greeted());
        peer.send(header(id, 4) + "abcd" + handshake(orb::cpanelHandshake()) + REQUEST_STATE);
        EXPECT_TRUE(logged(QtWarningMsg, QString("Not authorized client (%1) sent unsupported "
                                                 "message id (%2). Connetion will be closed.")
                                             .arg(peer.name(), hex(id))));
        EXPECT_TRUE(peer.closedByService());
        EXPECT_EQ(peer.socket.bytesAvailable(), 0);
    }
}

TEST_F(ControlPanelTest, AuthorizedPanelSkipsAnUnsupportedMessageWhole)
{
    start();
    std::unique_ptr<Peer> peer = panel();
    struct Case
    {
        const char* name;
        qint32 id;
        QByteArray payload;
    };
    const Case cases[] = {
        {"no payload", 0x12345678, {}},
        // Read as messages, the payload would ask for the configuration.
        {"payload that looks like a request", -1, REQUEST_CONFIG + REQUEST_CONFIG},
        {"largest payload", orb::StateMsg, QByteArray(orb::MAX_MESSAGE_SIZE, '\x01')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        peer->send(header(c.id, c.payload.size()) + c.payload);
        EXPECT_TRUE(servesState(*peer));
        EXPECT_EQ(capture.count(QtWarningMsg, QString("Unsupported message id (0x%1) received "
                                                      "from %2.")
                                                  .arg(hex(c.id), peer->name())),
                  1);
    }
}

TEST_F(ControlPanelTest, PayloadOfARequestIsNeverTakenForTheNextMessage)
{
    start();
    std::unique_ptr<Peer> peer = panel();
    peer->send(header(orb::RequestStateMsg, 8) + REQUEST_CONFIG + header(orb::RequestConfigMsg, 8) +
               REQUEST_STATE);
    for (const qint32 id : {orb::StateMsg, orb::ConfigMsg}) {
        const std::optional<Message> message = peer->next();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->id, id);
    }
    EXPECT_TRUE(servesState(*peer));
}

TEST_F(ControlPanelTest, ServesEveryMessageOfOneSegmentInOrder)
{
    start();
    Peer peer;
    ASSERT_TRUE(peer.greeted());
    peer.send(handshake(orb::cpanelHandshake()) + REQUEST_CONFIG + REQUEST_STATE + REQUEST_CONFIG);
    std::vector<qint32> ids;
    for (int i = 0; i < 3; ++i) {
        const std::optional<Message> message = peer.next();
        ASSERT_TRUE(message);
        ids.push_back(message->id);
    }
    EXPECT_EQ(ids, (std::vector<qint32>{orb::ConfigMsg, orb::StateMsg, orb::ConfigMsg}));
}

TEST_F(ControlPanelTest, ServesAMessageSplitByteByByteWhenItsLastByteArrives)
{
    Service& service = start();
    std::unique_ptr<Peer> sender = panel();
    // Its round trips let the service read each byte before the next one is sent.
    std::unique_ptr<Peer> probe = panel();
    ConfigData config = ConfigData::fromVariantMap(service.getConfig());
    config.setOffsetLimit(4321);
    const QByteArray bytes = configMessage(config);
    for (int i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(i);
        sender->send(bytes.mid(i, 1));
        if (i + 1 < bytes.size()) {
            ASSERT_TRUE(servesState(*probe));
            EXPECT_EQ(sender->socket.bytesAvailable(), 0);
        }
    }
    const std::optional<Message> echo = sender->next();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->bytes, bytes);
    EXPECT_EQ(service.getConfig().value("offset limit").toInt(), 4321);
}

TEST_F(ControlPanelTest, ConfigurationFromAPanelIsAppliedSavedAndEchoedToEveryPanel)
{
    Service& service = start();
    // The first save after the start has happened: what the file holds next comes from the panel.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(rig.settingsFile()); }, WAIT_MS));
    std::unique_ptr<Peer> first = panel();
    std::unique_ptr<Peer> second = panel();
    Peer stranger;
    ASSERT_TRUE(stranger.greeted());

    ConfigData config;
    config.setOffsetLimit(5000);
    config.setCorrectionStep(900); // refused: above 500 ms
    config.setServerList({NetAddressData::fromString("127.0.0.1:1", 123)});
    const QByteArray bytes = configMessage(config);
    second->send(bytes);

    for (Peer* peer : {first.get(), second.get()}) {
        SCOPED_TRACE(peer->name().toStdString());
        const std::optional<Message> echo = peer->next();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->bytes, bytes);
    }
    const QVariantMap applied = service.getConfig();
    EXPECT_EQ(applied.value("offset limit").toInt(), 5000);
    EXPECT_EQ(applied.value("correction step ms").toInt(), 25);
    EXPECT_EQ(applied.value("servers").toStringList(), QStringList{"127.0.0.1:1"});
    EXPECT_TRUE(capture.contains(QtWarningMsg, "correction step ms '900' ms."));
    {
        // Saved within a second of the save at start-up, and in the file by the time the panels
        // have the echo.
        const QSettings settings(rig.settingsFile(), QSettings::IniFormat);
        EXPECT_EQ(settings.value("offset_limit").toInt(), 5000);
        EXPECT_EQ(settings.value("correction_max_step_msecs").toInt(), 25);
        EXPECT_EQ(settings.value("servers").toStringList(), QStringList{"127.0.0.1:1"});
    }

    // The peer that is not a panel was not sent the configuration.
    stranger.send(handshake(orb::cpanelHandshake()));
    EXPECT_TRUE(servesState(stranger));
    EXPECT_TRUE(orb::test::waitForUpstreamClients(1));
}

TEST_F(ControlPanelTest, ConfigurationFromAPanelThatCannotBeSavedIsNotMade)
{
    Service& service = start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(rig.settingsFile()); }, WAIT_MS));
    const QVariantMap before = service.getConfig();
    // The settings file becomes a link to nothing: no save can be made.
    ASSERT_TRUE(QFile::remove(rig.settingsFile()));
    ASSERT_TRUE(QFile::link("gone/ORB.conf", rig.settingsFile()));
    std::unique_ptr<Peer> sender = panel();

    ConfigData config = ConfigData::fromVariantMap(before);
    config.setOffsetLimit(5000);
    const QByteArray bytes = configMessage(config);
    sender->send(bytes);
    const std::optional<Message> echo = sender->next();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->bytes, bytes);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, "Unable to write the settings file"));
    EXPECT_TRUE(capture.contains(QtWarningMsg, QString("have not been changed (control panel from "
                                                       "%1), as the settings file could not be "
                                                       "written:\n\toffset limit 120000->5000 ms.")
                                                   .arg(sender->name().section(':', 0, 0))));
    EXPECT_EQ(service.getConfig(), before);
}

TEST_F(ControlPanelTest, UnreadableConfigurationIsRefusedAndTheStreamStaysInStep)
{
    Service& service = start();
    const QVariantMap config = service.getConfig();
    std::unique_ptr<Peer> peer = panel();
    // Constant, offset limit, step, a server count of -1 and an empty port name.
    QByteArray payload(20, '\0');
    qToLittleEndian<quint32>(20, payload.data());
    qToLittleEndian<quint32>(7000, payload.data() + 4);
    qToLittleEndian<quint32>(30, payload.data() + 8);
    qToLittleEndian<qint32>(-1, payload.data() + 12);
    // The request behind it is answered without the peer sending anything more.
    peer->send(header(orb::ConfigMsg, payload.size()) + payload + REQUEST_STATE);
    const std::optional<Message> answer = peer->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, orb::StateMsg);
    EXPECT_TRUE(capture.contains(
        QtWarningMsg, QString("Unable to read ConfigMsg data from %1.").arg(peer->name())));
    EXPECT_TRUE(servesState(*peer));
    EXPECT_EQ(service.getConfig(), config);
}

// A peer decides how long what it sends is; the log quotes only the start of it and says how much
// more there was, so that ten lines of one kind cannot be megabytes.
TEST_F(ControlPanelTest, LinesQuoteOnlyTheStartOfLongHandshakesAndValues)
{
    start();
    // The largest handshake a message may carry, with one character of two bytes in UTF-8.
    const QByteArray identity = "\xc3\xa9" + QByteArray(orb::MAX_MESSAGE_SIZE - 2, 'h');
    const QString quoted = QString::fromUtf8("\xc3\xa9") + QString(254, 'h') +
                           QString("... (%1 more bytes)").arg(orb::MAX_MESSAGE_SIZE - 256);
    std::unique_ptr<Peer> authorized = panel();
    Peer stranger;
    ASSERT_TRUE(stranger.greeted());

    stranger.send(handshake(identity));
    EXPECT_TRUE(logged(QtWarningMsg, QString("Not authorized client %1 sent unsupported handshake "
                                             "(%2).Connection will be closed.")
                                         .arg(stranger.name(), quoted)));
    authorized->send(handshake(identity));
    EXPECT_TRUE(logged(QtWarningMsg, QString("Authorized ORB CPanel %1 try to reauthorized with "
                                             "unsupported handshake (%2). It will be ignored.")
                                         .arg(authorized->name(), quoted)));
    ConfigData config;
    config.setGpsSerialPort(QString(15000, 'p'));
    authorized->send(configMessage(config));
    EXPECT_TRUE(logged(QtWarningMsg, QString("gps serial port '%1... (%2 more characters)'")
                                         .arg(QString(256, 'p'))
                                         .arg(15000 - 256)));
    // The configuration comes back to every panel, then the panel is served as before.
    const std::optional<Message> echo = authorized->next();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->id, orb::ConfigMsg);
    EXPECT_TRUE(servesState(*authorized));

    int quoting = 0;
    for (const MessageCapture::Message& message : capture.snapshot()) {
        if (message.text.contains(QString(64, 'h')) || message.text.contains(QString(64, 'p'))) {
            ++quoting;
            EXPECT_LT(message.text.size(), 1000) << message.text.left(300).toStdString();
        }
    }
    EXPECT_GE(quoting, 3);
}

TEST_F(ControlPanelTest, PeerWithoutThePanelsHandshakeIsClosedAtTheDeadline)
{
    start(500ms);
    // Connected first, so that its own deadline passes first.
    std::unique_ptr<Peer> authorized = panel();
    Peer silent;
    Peer halfway;
    ASSERT_TRUE(silent.greeted());
    ASSERT_TRUE(halfway.greeted());
    halfway.send(handshake(orb::cpanelHandshake()).left(20));

    for (Peer* peer : {&silent, &halfway}) {
        SCOPED_TRACE(peer->name().toStdString());
        EXPECT_TRUE(peer->closedByService());
        EXPECT_TRUE(capture.contains(QtWarningMsg,
                                     QString("Not authorized client %1 did not send a handshake "
                                             "within 500 ms. Connection will be closed.")
                                         .arg(peer->name())));
    }
    EXPECT_TRUE(servesState(*authorized));
}

TEST_F(ControlPanelTest, PeersThatLeaveBeforeTheDeadlineLeaveNoTimerBehind)
{
    // A flood of connections that come and go must not pile up deadlines in the event loop: each
    // one it keeps slows every later timer and holds memory until the deadline passes.
    start();
    // A single-shot timer bound to an object waits as a child of the thread's event dispatcher.
    const auto pendingTimers = [] {
        return QAbstractEventDispatcher::instance()->children().size();
    };
    const int before = pendingTimers();
    for (int i = 0; i < 50; ++i) {
        Peer peer;
        ASSERT_TRUE(peer.greeted());
        peer.socket.abort();
        ASSERT_TRUE(logged(QtInfoMsg,
                           QString("Not authorized client (%1) disconnected.").arg(peer.name())));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return pendingTimers() <= before; }, WAIT_MS))
        << pendingTimers() - before << " timers left";
}

TEST_F(ControlPanelTest, ConnectionsWaitingInTheBacklogLeaveOtherEventsTheirTurn)
{
    // A flood keeps the backlog full: taking every waiting connection in one go would hold the
    // event loop, and with it every other event, for as long as the flood lasts.
    start();
    const QString accepted = "A new TCP connection from";
    std::vector<int> descriptors;
    for (int i = 0; i < 40; ++i)
        descriptors.push_back(connectAndSend({}));
    // Posted from within the first accept: it runs once the service gives the loop back.
    std::optional<int> accepted_before_other_events;
    bool posted = false;
    const MessageWatch watch([&](const QString& text) {
        if (posted || !text.contains(accepted))
            return;
        posted = true;
        QMetaObject::invokeMethod(
            qApp, [&] { accepted_before_other_events = capture.count(QtInfoMsg, accepted); },
            Qt::QueuedConnection);
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return capture.count(QtInfoMsg, accepted) == 40; }, WAIT_MS));
    ASSERT_TRUE(QTest::qWaitFor([&] { return accepted_before_other_events.has_value(); }, WAIT_MS));
    EXPECT_LE(*accepted_before_other_events, 16);
    for (const int descriptor : descriptors)
        ::close(descriptor);
}

TEST_F(ControlPanelTest, APanelSendingChangesWithoutPauseLeavesOtherEventsTheirTurn)
{
    // Served in one go, a panel that keeps sending changes, each one applied and saved, would hold
    // the event loop, and with it HTTP, NTP and every other panel, for as long as it sends.
    Service& service = start();
    std::unique_ptr<Peer> flooder = panel();
    // Each one applied leaves this warning.
    ConfigData config = ConfigData::fromVariantMap(service.getConfig());
    config.setCorrectionStep(900);
    const QString applied = "correction step ms '900' ms.";
    constexpr int count = 40;
    std::optional<int> applied_before_other_events;
    bool posted = false;
    const MessageWatch watch([&](const QString& text) {
        if (posted || !text.contains(applied))
            return;
        posted = true;
        QMetaObject::invokeMethod(
            qApp, [&] { applied_before_other_events = capture.count(QtWarningMsg, applied); },
            Qt::QueuedConnection);
    });
    QByteArray messages;
    for (int i = 0; i < count; ++i)
        messages += configMessage(config);
    flooder->send(messages + REQUEST_STATE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied_before_other_events.has_value(); }, WAIT_MS));
    EXPECT_LE(*applied_before_other_events, 1);
    // The rest is served in order all the same.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return capture.count(QtWarningMsg, applied) == count; }, WAIT_MS));
    for (int i = 0; i < count; ++i) {
        const std::optional<Message> echo = flooder->next();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->id, orb::ConfigMsg);
    }
    const std::optional<Message> answer = flooder->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, orb::StateMsg);
}

TEST_F(ControlPanelTest, TheKernelQueuesAFloodsWorthOfConnectionsUntilTheServiceTakesThem)
{
    start();
    // No event is processed meanwhile, so the service takes none of them.
    EXPECT_EQ(orb::test::establishedWhileNoneIsTaken(orb::COMMUNICATION_PORT, 200, WAIT_MS), 200);
}

TEST_F(ControlPanelTest, AtMostSixteenPeersWaitForTheirHandshake)
{
    start();
    std::vector<std::unique_ptr<Peer>> peers;
    const auto connectPeer = [&] {
        peers.push_back(std::make_unique<Peer>());
        EXPECT_TRUE(peers.back()->greeted());
    };
    for (int i = 0; i < 16; ++i)
        connectPeer();
    // A panel no longer counts.
    peers[1]->send(handshake(orb::cpanelHandshake()));
    EXPECT_TRUE(logged(QtInfoMsg, QString("ORB CPanel %1 authorized.").arg(peers[1]->name())));
    connectPeer();
    const QString too_many = "Too many not authorized clients.";
    EXPECT_EQ(capture.count(QtWarningMsg, too_many), 0);

    // The seventeenth waiting peer makes the oldest go.
    connectPeer();
    EXPECT_TRUE(peers[0]->closedByService());
    EXPECT_EQ(capture.count(QtWarningMsg,
                            QString("Too many not authorized clients. The oldest one (%1) will be "
                                    "closed.")
                                .arg(peers[0]->name())),
              1);
    EXPECT_EQ(capture.count(QtWarningMsg, too_many), 1);
    EXPECT_TRUE(servesState(*peers[1]));
    peers[2]->send(handshake(orb::cpanelHandshake()));
    EXPECT_TRUE(servesState(*peers[2]));
    for (size_t i = 1; i < peers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(peers[i]->socket.state(), QAbstractSocket::ConnectedState);
    }
}

TEST_F(ControlPanelTest, WaitingPeersThatHaveSentThePanelsHandshakeAreNotEvicted)
{
    start();
    // Sixteen panels, each with its handshake and a request in its first segment, then eight
    // silent peers, all accepted in one go: room for the silent ones is made by reading the
    // panels, not by closing them.
    std::vector<int> descriptors;
    for (int i = 0; i < 16; ++i)
        descriptors.push_back(connectAndSend(handshake(orb::cpanelHandshake()) + REQUEST_STATE));
    for (int i = 0; i < 8; ++i)
        descriptors.push_back(connectAndSend({}));
    std::vector<std::unique_ptr<Peer>> peers;
    for (const int descriptor : descriptors)
        peers.push_back(std::make_unique<Peer>(descriptor));

    for (size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(peers[i]->greeted());
        if (i < 16) {
            const std::optional<Message> answer = peers[i]->next();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->id, orb::StateMsg);
        }
    }
    EXPECT_EQ(capture.count(QtWarningMsg, "Too many not authorized clients."), 0);
    for (size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(peers[i]->socket.state(), QAbstractSocket::ConnectedState);
    }
}

TEST_F(ControlPanelTest, AtMostSixteenPanelsAreAuthorizedAndNoneIsDroppedForANewOne)
{
    start();
    std::vector<std::unique_ptr<Peer>> panels;
    for (int i = 0; i < 16; ++i)
        panels.push_back(panel());

    Peer extra;
    ASSERT_TRUE(extra.greeted());
    extra.send(handshake(orb::cpanelHandshake()) + REQUEST_STATE);
    EXPECT_TRUE(extra.closedByService());
    EXPECT_EQ(extra.socket.bytesAvailable(), 0);
    EXPECT_EQ(capture.count(QtWarningMsg, QString("Too many ORB CPanels (16). ORB CPanel %1 will "
                                                  "be closed.")
                                              .arg(extra.name())),
              1);
    for (size_t i = 0; i < panels.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(servesState(*panels[i]));
    }

    // One that leaves makes room for the next.
    const QString gone = panels.back()->name();
    panels.pop_back();
    EXPECT_TRUE(logged(QtInfoMsg, QString("ORB Cpanel (%1) disconnected.").arg(gone)));
    std::unique_ptr<Peer> next = panel();
    EXPECT_TRUE(servesState(*next));
}

TEST_F(ControlPanelTest, PanelThatDoesNotReadItsAnswersIsClosed)
{
    start();
    std::unique_ptr<Peer> greedy = panel();
    std::unique_ptr<Peer> other = panel();
    // From now on the peer's socket takes nothing more from the kernel.
    greedy->socket.setReadBufferSize(1);
    QByteArray requests;
    for (int i = 0; i < 2000; ++i)
        requests += REQUEST_STATE;
    // Far more answers than the kernel's buffers hold on both ends, and than the bound.
    int sent = 0;
    const auto closed = [&] {
        if (greedy->socket.state() != QAbstractSocket::ConnectedState)
            return true;
        if (sent < 2000000) {
            greedy->send(requests);
            sent += 2000;
        }
        return false;
    };
    // The loop turns as the daemon's does, without the pauses of qWaitFor: the service answers a
    // bounded number of requests a turn, and the kernel takes more of them the slower they come.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (closed())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(closed()) << sent << " requests sent";
    EXPECT_EQ(capture.count(QtWarningMsg,
                            QString("ORB CPanel %1 does not read its answers").arg(greedy->name())),
              1);
    EXPECT_TRUE(servesState(*other));
}

TEST_F(ControlPanelTest, AcceptsAgainOnItsOwnOnceDescriptorsAreFreeAgain)
{
    Service& service = start();
    // Everything that opens descriptors at start has done so.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const orb::StateData state = service.state();
            return QFile::exists(rig.settingsFile()) && state.isNtpPrimaryPortBound() &&
                   state.isNtpAdditionalPortBound() && state.isRemintPortBound();
        },
        WAIT_MS));
    // A low limit, every descriptor below it taken but one, and that one for the peer: the
    // service's accept finds none left.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = rlim_t(QDir("/proc/self/fd").count() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;)
        fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();

    Peer peer;
    const QString failure = "The COMMUNICATION_PORT(10163) cannot accept connections for now";
    EXPECT_TRUE(logged(QtWarningMsg, failure));
    // Several pauses pass while the descriptors stay taken.
    QTest::qWait(500);
    for (const int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(peer.greeted());
    EXPECT_EQ(capture.count(QtWarningMsg, failure), 1);
    peer.send(handshake(orb::cpanelHandshake()));
    EXPECT_TRUE(servesState(peer));

    // Once over, the episode leaves nothing behind: connections well after it are taken as
    // before, with no failure reported for them.
    for (int i = 0; i < 2; ++i) {
        QTest::qWait(1200);
        Peer later;
        EXPECT_TRUE(later.greeted());
    }
    EXPECT_EQ(capture.count(QtWarningMsg, failure), 1);
}

TEST_F(ControlPanelTest, HeaderWithAnInvalidSizeClosesTheConnection)
{
    start();
    struct Case
    {
        bool authorized;
        qint32 id;
        qint32 size;
    };
    const Case cases[] = {
        {false, orb::HandshakeMsg, -1},
        {false, orb::HandshakeMsg, orb::MAX_MESSAGE_SIZE + 1},
        {true, orb::RequestStateMsg, -8},
        {true, orb::ConfigMsg, orb::MAX_MESSAGE_SIZE + 1},
        {true, 0x12345678, std::numeric_limits<qint32>::max()},
        {true, 0x12345678, std::numeric_limits<qint32>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.authorized << " " << hex(c.id).toStdString() << " " << c.size);
        std::unique_ptr<Peer> peer;
        if (c.authorized) {
            peer = panel();
        } else {
            peer = std::make_unique<Peer>();
            ASSERT_TRUE(peer->greeted());
        }
        peer->send(header(c.id, c.size) + REQUEST_STATE);
        EXPECT_TRUE(peer->closedByService());
        EXPECT_TRUE(capture.contains(QtWarningMsg,
                                     QString("Client %1 sent a message (id 0x%2) of invalid size "
                                             "%3. Connection will be closed.")
                                         .arg(peer->name(), hex(c.id))
                                         .arg(c.size)));
        EXPECT_EQ(peer->socket.bytesAvailable(), 0);
    }
}

TEST_F(ControlPanelTest, DisconnectedPeersLeaveTheirListsAndTheServiceClosesTheRest)
{
    Service& service = start();
    std::unique_ptr<Peer> gone_panel = panel();
    auto gone_peer = std::make_unique<Peer>();
    ASSERT_TRUE(gone_peer->greeted());
    std::unique_ptr<Peer> staying = panel();
    Peer waiting;
    ASSERT_TRUE(waiting.greeted());

    const QString panel_name = gone_panel->name();
    const QString peer_name = gone_peer->name();
    gone_panel.reset();
    gone_peer.reset();
    EXPECT_TRUE(logged(QtInfoMsg, QString("ORB Cpanel (%1) disconnected.").arg(panel_name)));
    EXPECT_TRUE(
        logged(QtInfoMsg, QString("Not authorized client (%1) disconnected.").arg(peer_name)));

    // The echo goes to the panel that is left only, after its socket has been deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ConfigData config = ConfigData::fromVariantMap(service.getConfig());
    config.setOffsetLimit(6000);
    staying->send(configMessage(config));
    const std::optional<Message> echo = staying->next();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->id, orb::ConfigMsg);

    rig.stop();
    EXPECT_TRUE(staying->closedByService());
    EXPECT_TRUE(waiting.closedByService());
}

} // namespace
