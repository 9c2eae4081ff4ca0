#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a Qt signal in the thread that created it: the handler only
// writes the signal's number into a socket pair, whose other end a QSocketNotifier watches.
// While it lives it owns the two signals' handling; it puts the previous handlers back when it
// goes. Needs the application's event loop; at most one may exist at a time.
class QtServiceSignalListener : public QObject
{
    Q_OBJECT
public:
    explicit QtServiceSignalListener(QObject* parent = nullptr);
    ~QtServiceSignalListener() override;
    QtServiceSignalListener(const QtServiceSignalListener&) = delete;
    QtServiceSignalListener& operator=(const QtServiceSignalListener&) = delete;

signals:
    // Once for every signal that arrived.
    void received(int signalNumber);

private slots:
    void slotActivated();

private:
    int pair[2] = {-1, -1};
    QSocketNotifier* notifier = nullptr;
    struct sigaction previousTerm = {};
    struct sigaction previousInt = {};
};
