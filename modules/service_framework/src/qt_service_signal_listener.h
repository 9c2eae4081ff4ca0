#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

// Turns the signals whose default would end the process (SIGTERM, SIGINT, SIGHUP, SIGUSR1,
// SIGUSR2, SIGALRM) into a Qt signal in the thread that created it: the handler only writes the
// signal's number into a socket pair, whose other end a QSocketNotifier watches. While it lives it
// owns these signals' handling; it puts the previous handlers back when it goes. Needs the
// application's event loop; at most one may exist at a time.
class QtServiceSignalListener : public QObject
{
    Q_OBJECT
public:
    explicit QtServiceSignalListener(QObject* parent = nullptr);
    ~QtServiceSignalListener() override;
    QtServiceSignalListener(const QtServiceSignalListener&) = delete;
    QtServiceSignalListener& operator=(const QtServiceSignalListener&) = delete;

    // Whether the signal asks the service to stop (SIGTERM, SIGINT); the others are only noted.
    static bool stops(int signalNumber);
    // "SIGTERM" and so on, for the signals handled here.
    static const char* name(int signalNumber);

    // Emits received() now for every signal that has arrived and not yet been reported, without
    // waiting for the event loop.
    void deliverPending();

signals:
    // Once for every signal that arrived.
    void received(int signalNumber);

private slots:
    void slotActivated();

private:
    static constexpr int HANDLED[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};
    static constexpr int HANDLED_COUNT = int(sizeof(HANDLED) / sizeof(HANDLED[0]));

    int pair[2] = {-1, -1};
    QSocketNotifier* notifier = nullptr;
    struct sigaction previous[HANDLED_COUNT] = {};
};
