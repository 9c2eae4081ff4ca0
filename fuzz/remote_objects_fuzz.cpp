// Feeds arbitrary bytes to the remote-object stream reader, whole and a byte at a time, and
// every packet it forms (a 32-bit tag and a byte-array payload) to the method and property
// decoders; the raw bytes also go to each decoder as a payload of their own. Answers whose id is
// 1 to 4 are given the id of a call or read that is waiting, so that delivery to slots is reached.

#include <remote_objects/qex_method_translator.h>
#include <remote_objects/qex_property_translator.h>
#include <remote_objects/qex_remint_reader.h>

#include <QCoreApplication>
#include <QtEndian>

#include <sanitizer/common_interface_defs.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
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

enum Tag : qint32 {
    ActivateMethod = 0x34987894,
    ActivateMethodAnswer = 0x09598433,
    ActivateGetProperty = qint32(0x90807144),
    ActivateSetProperty = 0x20759604,
    ActivateGetPropertyAnswer = qint32(0x92197504),
};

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
        methods.connectAllMethods(KEY, &respondent);
        properties.connectAllProperties(KEY, &respondent);
        QObject::connect(&methods, &QexMethodTranslator::answerPacked, &caller,
                         &QexMethodTranslator::activateAnswer);
        QObject::connect(&properties, &QexPropertyTranslator::answerPacked, &reader,
                         &QexPropertyTranslator::activateAnswer);
    }

    Respondent respondent;
    Requester requester;
    QexMethodTranslator methods; // serves the peer's calls
    QexPropertyTranslator properties;
    QexMethodTranslator caller; // waits for the peer's answers
    QexPropertyTranslator reader;
};

std::vector<QByteArray> readStream(const QByteArray& bytes, int piece)
{
    std::vector<QByteArray> packets;
    QexRemintReader reader;
    QObject::connect(&reader, &QexRemintReader::dataFormed,
                     [&](const QByteArray& packet) { packets.push_back(packet); });
    QuietStderr quiet;
    for (int at = 0; at < bytes.size(); at += piece) {
        reader.addData(bytes.mid(at, piece));
    }
    return packets;
}

qint32 lastId(const QList<QByteArray>& payloads)
{
    return payloads.isEmpty() ? 0 : qFromBigEndian<qint32>(payloads.last().constData());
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
    const auto collect = [&](const QByteArray& payload) { sent.append(payload); };
    const QMetaObject::Connection c1 =
        QObject::connect(&ends.caller, &QexMethodTranslator::methodPacked, collect);
    const QMetaObject::Connection c2 =
        QObject::connect(&ends.reader, &QexPropertyTranslator::getPropertyPacked, collect);
    for (const char* slot :
         {"1onByteArray(QByteArray)", "1onInt(int)", "1onString(QString)", "1onDone()"}) {
        ends.caller.callMethod(KEY, "0state_answer()", &ends.requester, slot);
        pending.calls.push_back(lastId(sent));
    }
    for (const char* slot : {"1onInt(int)", "1onString(QString)"}) {
        ends.reader.getProperty(KEY, "3level", &ends.requester, slot);
        pending.reads.push_back(lastId(sent));
    }
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    return pending;
}

QByteArray withPendingId(QByteArray payload, const std::vector<qint32>& ids)
{
    if (payload.size() >= 4) {
        const qint32 id = qFromBigEndian<qint32>(payload.constData());
        if (id >= 1 && size_t(id) <= ids.size()) {
            qToBigEndian(ids[size_t(id - 1)], payload.data());
        }
    }
    return payload;
}

void dispatch(Ends& ends, const Pending& pending, qint32 tag, const QByteArray& payload)
{
    switch (tag) {
    case ActivateMethod:
        ends.methods.activateMethod(payload);
        break;
    case ActivateMethodAnswer:
        ends.caller.activateAnswer(withPendingId(payload, pending.calls));
        break;
    case ActivateGetProperty:
        ends.properties.activateGetProperty(payload);
        break;
    case ActivateSetProperty:
        ends.properties.activateSetProperty(payload);
        break;
    case ActivateGetPropertyAnswer:
        ends.reader.activateAnswer(withPendingId(payload, pending.reads));
        break;
    default:
        break;
    }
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

    const Pending pending = sendRequests(ends);
    for (const QByteArray& packet : byByte) {
        // A tag, then the payload as a byte array.
        if (packet.size() >= 8) {
            const qint32 tag = qFromBigEndian<qint32>(packet.constData());
            const quint32 length = qFromBigEndian<quint32>(packet.constData() + 4);
            dispatch(ends, pending, tag, packet.mid(8, int(qMin<quint32>(length, INT_MAX))));
        }
    }
    for (const qint32 tag : {ActivateMethod, ActivateMethodAnswer, ActivateGetProperty,
                             ActivateSetProperty, ActivateGetPropertyAnswer}) {
        dispatch(ends, pending, tag, bytes);
    }

    ends.caller.disconnectAllRequesters();
    ends.reader.disconnectAllRequesters();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

#include "remote_objects_fuzz.moc"
