/*
 * Constructs the request handler as a plain QObject owned by the given parent.
 */
#include "qtwebapp/http_request_handler.h"

namespace qtwebapp {

HttpRequestHandler::HttpRequestHandler(QObject* parent) : QObject(parent) {}

} // namespace qtwebapp
