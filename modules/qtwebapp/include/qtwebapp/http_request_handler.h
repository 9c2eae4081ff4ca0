#pragma once

#include <QObject>

namespace qtwebapp {

class HttpRequest;
class HttpResponse;

// Receives every complete request of a listener. `service` runs in one of the listener's
// connection threads, possibly in several at once, and may block as long as it needs.
class HttpRequestHandler : public QObject
{
    Q_OBJECT

public:
    explicit HttpRequestHandler(QObject* parent = nullptr);

    virtual void service(HttpRequest& request, HttpResponse& response) = 0;
};

} // namespace qtwebapp
