// Peak memory and log bytes of taking in one complete remote-object packet of the largest size
// whose one field fills it: a call of an unknown method, a malformed call and an answer nobody
// asked for. The figures are above what the bytes on the wire already take. Not part of the test
// suite.
//
// usage: remint_decode_bench

#include <remote_objects/qex_meta_translator.h>
#include <remote_objects/qex_method_translator.h>
#include <remote_objects/qex_remint_reader.h>

#include "remote_objects_test_support.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

using namespace remint_test;

// Counts the bytes of every Qt message logged while one scenario's stream is fed in; it is set
// back to zero before each scenario.
qint64 logged = 0;

void countMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    // The message is counted in UTF-8 with one byte more for each message, as for a line end.
    logged += message.toUtf8().size() + 1;
}

// Gives the first number after `name` on its line of /proc/self/status, in the kB the file states,
// or -1 when the file cannot be opened or has no such line; for example, "VmHWM:   20480 kB" gives
// 20480.
qint64 statusKib(const char* name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith(name)) {
            // After the name is cut off, the leading blanks are trimmed, so the first
            // space-separated word is the number.
            return line.mid(int(qstrlen(name))).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

void resetPeak()
{
    // On Linux, writing "5" to clear_refs sets the peak resident size (VmHWM) back to the present
    // one, so a later peak covers only what follows.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) {
        refs.write("5");
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The packet is sized at 1024 bytes under the reader's packet maximum.
    const int size = int(QexRemintReader::MAX_PACKET_SIZE) - 1024;
    // The start of the answer: an id of 0, the key "k", the method "deleteLater()" and an empty
    // field.
    const QByteArray answerStart = u32(0) + field("k") + field("deleteLater()") + field("");
    const struct
    {
        const char* name;
        qint32 tag;
        QByteArray before;
        QByteArray after;
    } scenarios[] = {
        {"call of an unknown method", QexMetaTranslator::ActivateMethod, u32(0) + field("k"),
         field("") + u32(0) + u32(0)},
        {"malformed call", QexMetaTranslator::ActivateMethod, u32(0) + field("k"),
         field("") + u32(11)},
        {"answer nobody asked for", QexMetaTranslator::ActivateMethodAnswer, answerStart, {}},
    };
    std::printf("packet of %.1f MiB\n%-28s %14s %12s %12s\n", size / 1048576.0, "scenario",
                "peak MiB above", "answer MiB", "log bytes");
    for (const auto& scenario : scenarios) {
        // `before` and `after` are the fields around the one large field that frameAround builds
        // to `size`.
        const QByteArray stream = frameAround(scenario.tag, scenario.before, size, scenario.after);
        qint64 answered = 0;
        {
            QObject respondent;
            QexRemintReader reader;
            QexMetaTranslator translator;
            translator.methodTranslator().connectMethod("k", &respondent, "0deleteLater()");
            QObject::connect(&reader, &QexRemintReader::dataFormed, &translator,
                             &QexMetaTranslator::inputData);
            QObject::connect(&translator, &QexMetaTranslator::dataOutputted,
                             [&](const QByteArray& packet) { answered += packet.size(); });
            logged = 0;
            // The handler is in place only while this scenario is fed in and is restored after the
            // peak is read, so each count holds this scenario's messages alone.
            const QtMessageHandler previous = qInstallMessageHandler(&countMessage);
            resetPeak();
            // The peak is reset before this sample, so peak minus before is the growth while the
            // stream is fed in.
            const qint64 before = statusKib("VmRSS:");
            // In the pieces a socket would hand over.
            for (int at = 0; at < stream.size(); at += 65536) {
                // fromRawData does not copy, so the 64 KiB pieces add nothing to the memory being
                // measured.
                reader.addData(QByteArray::fromRawData(stream.constData() + at,
                                                       qMin(65536, stream.size() - at)));
            }
            const qint64 peak = statusKib("VmHWM:");
            qInstallMessageHandler(previous);
            // Both status values are in kB, so dividing by 1024 gives MiB.
            std::printf("%-28s %14.1f %12.1f %12lld\n", scenario.name, (peak - before) / 1024.0,
                        answered / 1048576.0, static_cast<long long>(logged));
        }
    }
    return 0;
}
