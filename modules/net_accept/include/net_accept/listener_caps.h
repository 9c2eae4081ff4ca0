#pragma once

#include <QString>

namespace orb {

// The connections each listener holds at most. The full caps apply where the descriptor limit
// leaves room for all of them beside the reserve; under a lower limit every cap shrinks in the
// same proportion, so that all listeners together still fit.
struct ListenerCaps
{
    int httpConnections = 200;
    int httpConnectionsPerAddress = 16;
    int panelIdentified = 16;
    int panelWaiting = 16;
    int monitorKeyed = 32;
    int monitorWaiting = 16;
    int controlConnections = 16;

    // All of them together.
    int total() const;
    // The caps for a descriptor limit, keeping `reserve` of it free.
    static ListenerCaps forLimit(int limit, int reserve);
    // One line for the log.
    QString describe() const;
};

} // namespace orb
