// Feeds arbitrary bytes as signal payloads to a translator with slots bound under a few keys and
// signals. Whatever a slot accepts it emits again; packed once more, that payload must be
// accepted again and packed to the same bytes. No slot takes a variant: a list inside one makes
// Qt ask for what its count says, which the sanitizer stops before the refusal can happen.

#include <remote_objects/qex_signal_slot_translator.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

class Echo : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void numbers(int a, qint64 b, double c, bool d);
    void texts(const QString& a, const QByteArray& b, const QStringList& c);

public Q_SLOTS:
    void takeNumbers(int a, qint64 b, double c, bool d) { emit numbers(a, b, c, d); }
    void takeTexts(const QString& a, const QByteArray& b, const QStringList& c)
    {
        emit texts(a, b, c);
    }
    void takeFirst(int) {}
    void takeNothing() {}
};

struct Rig
{
    Rig()
    {
        in.connectSlot("fuzz", SIGNAL(numbers(int, qint64, double, bool)), &echo,
                       SLOT(takeNumbers(int, qint64, double, bool)));
        in.connectSlot("fuzz", SIGNAL(numbers(int, qint64, double, bool)), &echo,
                       SLOT(takeFirst(int)));
        in.connectSlot("fuzz", SIGNAL(numbers(int, qint64, double, bool)), &echo,
                       SLOT(takeNothing()));
        in.connectSlot("fuzz", SIGNAL(texts(QString, QByteArray, QStringList)), &echo,
                       SLOT(takeTexts(QString, QByteArray, QStringList)));
        out.connectSignal("fuzz", &echo, SIGNAL(numbers(int, qint64, double, bool)));
        out.connectSignal("fuzz", &echo, SIGNAL(texts(QString, QByteArray, QStringList)));
        QObject::connect(&out, &QexSignalSlotTranslator::signalPacked,
                         [this](const QByteArray& payload) { echoes.append(payload); });
    }

    Echo echo;
    QexSignalSlotTranslator in;
    QexSignalSlotTranslator out;
    QList<QByteArray> echoes;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(dropMessage);
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig rig;
    rig.echoes.clear();
    rig.in.activateSlot(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (rig.echoes.size() > 1)
        std::abort();
    for (const QByteArray& echo : QList<QByteArray>(rig.echoes)) {
        rig.echoes.clear();
        rig.in.activateSlot(echo);
        if (rig.echoes != QList<QByteArray>{echo})
            std::abort();
    }
    return 0;
}

#include "remote_signals_fuzz.moc"
