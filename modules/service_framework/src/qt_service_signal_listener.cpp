/*
 * Carries POSIX signals into the event loop. The handler writes one byte per signal into a
 * nonblocking socket pair. A QSocketNotifier on the reading end wakes the loop, which reads every
 * byte and emits received(). The constructor publishes the writing end before it installs the
 * handlers. The destructor restores the previous actions before it clears that end and closes the
 * pair.
 */
#include "qt_service_signal_listener.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The writing end for the handler; -1 while no listener exists.
volatile sig_atomic_t g_writeEnd = -1;

// Runs in signal context, so it does only one write() and restores errno, which the interrupted
// code may be about to read.
void handleSignal(int signalNumber)
{
    const int savedErrno = errno;
    // Each handled signal number fits in one byte, so the cast loses nothing.
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pair only drops a repeat of a signal that is already waiting.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    errno = savedErrno;
}

} // namespace

QtServiceSignalListener::QtServiceSignalListener(QObject* parent) : QObject(parent)
{
    // Nonblocking ends keep the handler from blocking on a full pair, and let deliverPending()
    // stop once the pair is empty. On failure no handler is installed and notifier stays null,
    // which the destructor and deliverPending() both check.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == -1) {
        qWarning() << "QtService: cannot listen for signals:" << qt_error_string(errno);
        pair[0] = pair[1] = -1;
        return;
    }
    // Set before sigaction, so a signal that arrives right after a handler goes in already has
    // somewhere to write.
    g_writeEnd = pair[1];
    notifier = new QSocketNotifier(pair[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QtServiceSignalListener::slotActivated);

    struct sigaction action = {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, a system call interrupted by a handled signal resumes instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < HANDLED_COUNT; ++i)
        ::sigaction(HANDLED[i], &action, &previous[i]);
}

QtServiceSignalListener::~QtServiceSignalListener()
{
    if (!notifier)
        return;
    for (int i = 0; i < HANDLED_COUNT; ++i)
        ::sigaction(HANDLED[i], &previous[i], nullptr);
    // Cleared only after the previous handlers are back in place.
    g_writeEnd = -1;
    delete notifier;
    ::close(pair[0]);
    ::close(pair[1]);
}

bool QtServiceSignalListener::stops(int signalNumber)
{
    return signalNumber == SIGTERM || signalNumber == SIGINT;
}

const char* QtServiceSignalListener::name(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGALRM:
        return "SIGALRM";
    default:
        return "an unexpected signal";
    }
}

void QtServiceSignalListener::deliverPending()
{
    if (!notifier)
        return;
    unsigned char byte = 0;
    // Loops until read() stops returning a byte, which on the nonblocking end includes an empty
    // pair. Two SIGTERMs that were both written give two emissions.
    while (::read(pair[0], &byte, 1) == 1)
        emit received(byte);
}

void QtServiceSignalListener::slotActivated()
{
    deliverPending();
}
