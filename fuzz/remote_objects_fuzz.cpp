// Feeds arbitrary bytes to the remote-object stream reader, whole, a byte at a time and under a
// small limit on held bytes, and every packet it forms (a 32-bit tag and a byte-array payload) to
// a meta translator, which hands it by its tag to the signal, method and property decoders; the
// raw bytes also go in as the payload of a packet of each tag. The packets that translator sends
// back go to a second one that waits for answers. Answers whose id is 1 to 4 are given the id of
// a call or read that is waiting, so that delivery to slots is reached.

#include <remote_objects/qex_meta_translator.h>
#include <remote_objects/qex_method_translator.h>
#include <remote_objects/qex_property_translator.h>
#include <remote_objects/qex_remint_reader.h>
#include <remote_objects/qex_signal_slot_translator.h>

#include <QCoreApplication>
#include <QtEndian>

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <vector>

class Respondent : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int level READ level WRITE setLevel)
    Q_PROPERTY(QString label READ label WRITE setLabel)
    Q_PROPERTY(QByteArray blob READ blob WRITE setBlob)
public:
    Q_INVOKABLE QByteArray state_answer() const { return m_blob; }
    Q_INVOKABLE bool is_gps_valid() const { return m_level > 0; }
    Q_INVOKABLE void test_state() const {}
    Q_INVOKABLE int add(int a, int b) { return int(unsigned(a) + unsigned(b)); }
    Q_INVOKABLE QString echo(const QString& text) { return text; }
    Q_INVOKABLE QString echo(int value) { return QString::number(value); }
    Q_INVOKABLE double scale(double value, qint64 factor, bool negate)
    {
        return (negate ? -value : value) * double(factor);
    }

public slots:
    void onLevel(int level) { m_level = level; }

public:
    int level() const { return m_level; }
    void setLevel(int level) { m_level = level; }
    QString label() const { return m_label; }
    void setLabel(const QString& label) { m_label = label; }
    QByteArray blob() const { return m_blob; }
    void setBlob(const QByteArray& blob) { m_blob = blob; }

private:
    int m_level = 1;
    QString m_label;
    QByteArray m_blob = "state";
};

class Requester : public QObject
{
    Q_OBJECT
public slots:
    void onByteArray(const QByteArray& value) { m_bytes = value; }
    void onInt(int value) { m_int = value; }
    void onString(const QString& value) { m_string = value; }
    void onDone() { ++m_done; }

private:
    QByteArray m_bytes;
    int m_int = 0;
    QString m_string;
    int m_done = 0;
};

namespace {

const QByteArray KEY = "service_controller";

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// The reader warns on standard error directly; that is silenced while it runs, and the
// sanitizers report to a copy of the real standard error.
class QuietStderr
{
public:
    QuietStderr() { dup2(devNull(), STDERR_FILENO); }
    ~QuietStderr() { dup2(realStderr(), STDERR_FILENO); }

    static int realStderr()
    {
        static const int fd = [] {
            const int copy = dup(STDERR_FILENO);
            __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(copy)));
            return copy;
        }();
        return fd;
    }

private:
    static int devNull()
    {
        static const int fd = open("/dev/null", O_WRONLY);
        return fd;
    }
};

struct Ends
{
    Ends()
    {
        served.methodTranslator().connectAllMethods(KEY, &respondent);
        served.propertyTranslator().connectAllProperties(KEY, &respondent);
        served.signalSlotTranslator().connectSlot(KEY, "2levelChanged(int)", &respondent,
                                                  "1onLevel(int)");
        QObject::connect(&served, &QexMetaTranslator::dataOutputted, &caller,
                         &QexMetaTranslator::inputData);
    }

    Respondent respondent;
    Requester requester;
    QexMetaTranslator served; // serves the peer's calls
    QexMetaTranslator caller; // waits for the peer's answers
};

// With a limit on held bytes, reading stops where the reader first refuses to hold more.
std::vector<QByteArray> readStream(const QByteArray& bytes, int piece,
                                   qint64 heldLimit = std::numeric_limits<qint64>::max())
{
    std::vector<QByteArray> packets;
    QexRemintReader reader;
    reader.setHeldLimit(heldLimit);
    bool exceeded = false;
    QObject::connect(&reader, &QexRemintReader::dataFormed,
                     [&](const QByteArray& packet) { packets.push_back(packet); });
    QObject::connect(&reader, &QexRemintReader::heldLimitExceeded, [&] { exceeded = true; });
    QuietStderr quiet;
    for (int at = 0; at < bytes.size() && !exceeded; at += piece) {
        reader.addData(bytes.mid(at, piece));
        if (reader.heldBytes() > heldLimit) {
            std::abort();
        }
    }
    return packets;
}

// The id that leads the payload of a packet: after the tag and the payload's length.
constexpr int ID_OFFSET = 8;

qint32 lastId(const QList<QByteArray>& packets)
{
    return packets.isEmpty() || packets.last().size() < ID_OFFSET + 4
               ? 0
               : qFromBigEndian<qint32>(packets.last().constData() + ID_OFFSET);
}

// Ids of the calls and reads sent for this input, in the order of the requester's slots.
struct Pending
{
    std::vector<qint32> calls;
    std::vector<qint32> reads;
};

Pending sendRequests(Ends& ends)
{
    Pending pending;
    QList<QByteArray> sent;
    const QMetaObject::Connection c =
        QObject::connect(&ends.caller, &QexMetaTranslator::dataOutputted,
                         [&](const QByteArray& packet) { sent.append(packet); });
    for (const char* slot :
         {"1onByteArray(QByteArray)", "1onInt(int)", "1onString(QString)", "1onDone()"}) {
        ends.caller.callMethod(KEY, "0state_answer()", &ends.requester, slot);
        pending.calls.push_back(lastId(sent));
    }
    for (const char* slot : {"1onInt(int)", "1onString(QString)"}) {
        ends.caller.getProperty(KEY, "3level", &ends.requester, slot);
        pending.reads.push_back(lastId(sent));
    }
    QObject::disconnect(c);
    return pending;
}

// Answers go to the waiting translator with a pending id in place of 1 to 4; every other packet
// goes to the serving one.
void dispatch(Ends& ends, const Pending& pending, QByteArray packet)
{
    const qint32 tag = packet.size() >= 4 ? qFromBigEndian<qint32>(packet.constData()) : 0;
    const bool methodAnswer = tag == QexMetaTranslator::ActivateMethodAnswer;
    const bool propertyAnswer = tag == QexMetaTranslator::ActivateGetPropertyAnswer;
    if (!methodAnswer && !propertyAnswer) {
        ends.served.inputData(packet);
        return;
    }
    const std::vector<qint32>& ids = methodAnswer ? pending.calls : pending.reads;
    if (packet.size() >= ID_OFFSET + 4) {
        const qint32 id = qFromBigEndian<qint32>(packet.constData() + ID_OFFSET);
        if (id >= 1 && size_t(id) <= ids.size()) {
            qToBigEndian(ids[size_t(id - 1)], packet.data() + ID_OFFSET);
        }
    }
    ends.caller.inputData(packet);
}

QByteArray packetOf(qint32 tag, const QByteArray& payload)
{
    QByteArray packet(8, '\0');
    qToBigEndian(tag, packet.data());
    qToBigEndian(quint32(payload.size()), packet.data() + 4);
    return packet + payload;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "remote_objects_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static const bool ready =
        (QuietStderr::realStderr(), qInstallMessageHandler(dropMessage), true);
    Q_UNUSED(ready);
    static Ends ends;

    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const std::vector<QByteArray> whole = readStream(bytes, bytes.size() + 1);
    const std::vector<QByteArray> byByte = readStream(bytes, 1);
    // Call boundaries change nothing until a length is refused, after which a single call has
    // dropped the rest of its bytes.
    if (byByte.size() < whole.size() || !std::equal(whole.begin(), whole.end(), byByte.begin())) {
        std::abort();
    }
    // Until either refuses something, a limit on held bytes changes nothing either.
    const std::vector<QByteArray> limited = readStream(bytes, 7, 64);
    const size_t common = std::min(limited.size(), whole.size());
    if (!std::equal(whole.begin(), whole.begin() + common, limited.begin())) {
        std::abort();
    }

    const Pending pending = sendRequests(ends);
    for (const QByteArray& packet : byByte) {
        dispatch(ends, pending, packet);
    }
    for (const qint32 tag :
         {QexMetaTranslator::ActivateSlot, QexMetaTranslator::ActivateMethod,
          QexMetaTranslator::ActivateMethodAnswer, QexMetaTranslator::ActivateGetProperty,
          QexMetaTranslator::ActivateSetProperty, QexMetaTranslator::ActivateGetPropertyAnswer}) {
        dispatch(ends, pending, packetOf(tag, bytes));
    }

    ends.caller.methodTranslator().disconnectAllRequesters();
    ends.caller.propertyTranslator().disconnectAllRequesters();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

#include "remote_objects_fuzz.moc"
