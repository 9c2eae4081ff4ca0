#include "qtwebapp/http_listener.h"

#include "connection_tally.h"
#include "qtwebapp/http_request.h"
#include "qtwebapp/http_request_handler.h"
#include "qtwebapp/http_response.h"

#include <QDebug>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <microhttpd.h>

#include <log_excerpt/log_excerpt.h>
#include <net_accept/accept_rule.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qtwebapp {

namespace {

constexpr size_t CHUNK_BLOCK_SIZE = 4096;
// Room for the request line and the headers; bodies come to the access handler in pieces.
constexpr size_t CONNECTION_MEMORY_LIMIT = 32 * 1024;
// How often the destructor reports handlers that keep it waiting.
constexpr unsigned long STOP_REPORT_INTERVAL_MS = 5000;
// At most one line in this time about connections closed over the caps, however many a flood
// brings.
constexpr std::chrono::seconds REFUSAL_REPORT_INTERVAL(10);

// What the kit keeps of one request while it arrives and while a connection thread serves it.
// Made when the library has read the request line, before it splits off the query and decodes
// the target in place.
struct RequestContext
{
    explicit RequestContext(const char* target)
        : raw_target(target), raw_target_begin(target), raw_target_end(target + raw_target.size())
    {
    }
    ~RequestContext()
    {
        if (response)
            MHD_destroy_response(response);
    }
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;

    // The target as sent, and where the library read it in its read buffer.
    const QByteArray raw_target;
    const char* const raw_target_begin;
    const char* const raw_target_end;
    // Set once the head is in.
    bool head_read = false;
    QByteArray method;
    QByteArray path;
    // Nothing after the request is read from the connection.
    bool close_after = false;
    // The connection's place in the tally.
    ConnectionTally::Held* held = nullptr;
    QByteArray body;
    QString peer_address;
    bool too_large = false;
    // The request is complete and was left waiting for one turn of the library's loop.
    bool deferred = false;
    bool dispatched = false;
    // Left by the connection thread before it resumes the connection.
    MHD_Response* response = nullptr;
    unsigned int status = 0;
};

// The numeric host of a peer address and its port; "?" where there is none.
QByteArray numericHost(const sockaddr* address, QByteArray* port = nullptr)
{
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return QByteArrayLiteral("?");
    // An IPv4 client of the IPv6 socket is named as IPv4 clients are.
    sockaddr_in ipv4 = {};
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (address->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&ipv6->sin6_addr)) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = ipv6->sin6_port;
        std::memcpy(&ipv4.sin_addr, ipv6->sin6_addr.s6_addr + 12, sizeof ipv4.sin_addr);
        address = reinterpret_cast<const sockaddr*>(&ipv4);
    }
    const socklen_t length =
        address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(address, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return QByteArrayLiteral("?");
    if (port)
        *port = service;
    return host;
}

QString clientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    QByteArray port;
    const QByteArray host = numericHost(info ? info->client_addr : nullptr, &port);
    if (port.isEmpty())
        return QString::fromLatin1(host);
    return QStringLiteral("%1 port %2").arg(QString::fromLatin1(host), QString::fromLatin1(port));
}

// The client's numeric address as handlers see it; empty when the library cannot tell it.
QString peerAddressOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const QByteArray host = numericHost(info ? info->client_addr : nullptr);
    return host == "?" ? QString() : QString::fromLatin1(host);
}

// A header as the library hands it over: pointers into its read buffer.
struct Field
{
    const char* name;
    const char* value;
};

MHD_Result collectField(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<std::vector<Field>*>(cls)->push_back({key, value ? value : ""});
    return MHD_YES;
}

bool isTokenCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(const char* text)
{
    if (!*text)
        return false;
    for (; *text; ++text) {
        if (!isTokenCharacter(*text))
            return false;
    }
    return true;
}

// A control character other than the tab; a bare carriage return is one.
bool holdsControl(const char* text)
{
    for (; *text; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    }
    return false;
}

// A control character, the tab included.
bool holdsAnyControl(const QByteArray& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Whether only the line ends the library blanked lie in [from, to): at least `least` and at most
// `most` zero bytes. Anything else there is what followed a zero byte inside the line, which the
// library read as the line's end, and a proxy in front may read as a blank.
bool onlyLineEndBetween(const char* from, const char* to, std::ptrdiff_t least, std::ptrdiff_t most)
{
    const std::ptrdiff_t gap = to - from;
    if (gap < least || gap > most)
        return false;
    return std::all_of(from, to, [](char c) { return c == '\0'; });
}

// Why header or trailer lines, as the library read them, are not read the one way every reader
// reads them; empty when they are. `kind` names them in the reason.
QString fieldsFault(const std::vector<Field>& fields, const QString& kind)
{
    // The library (0.9.75) keeps a header's name where it read it, right before its value, unless
    // a folded line followed: that it appends to the name, moved to memory taken after the value
    // or lengthened in place over it, so the value no longer follows the name. A fold before the
    // first header leaves a name that begins blank.
    for (const Field& field : fields) {
        const auto name_end =
            reinterpret_cast<std::uintptr_t>(field.name) + std::strlen(field.name);
        if (reinterpret_cast<std::uintptr_t>(field.value) <= name_end || field.name[0] == ' ' ||
            field.name[0] == '\t')
            return QStringLiteral("it folds a %1 over more than one line.").arg(kind);
    }
    // "Content-Length : 5" or "\vContent-Length: 5" is no length to the library, while a reader
    // that trims the name takes it for one.
    for (const Field& field : fields) {
        if (!isToken(field.name))
            return QStringLiteral("a %1 name is not a token: %2.")
                .arg(kind, logExcerpt(QByteArray(field.name)));
        if (holdsControl(field.value))
            return QStringLiteral("the %1 %2 holds a control character.")
                .arg(kind, logExcerpt(QByteArray(field.name)));
    }
    return QString();
}

// Whether a zero byte lies between consecutive lines, which run from `tail` (the end of a line
// before the fields, if any) through the fields: from the end of each line's value to the start of
// the next there is the blanked line end alone. `last_tail` gets the end of the last line.
bool zeroByteBetweenLines(const char* tail, const std::vector<Field>& fields,
                          const char** last_tail)
{
    for (const Field& field : fields) {
        if (tail && !onlyLineEndBetween(tail, field.name, 1, 2))
            return true;
        tail = field.value + std::strlen(field.value);
    }
    *last_tail = tail;
    return false;
}

// Why the head of a request is not read the one way every reader reads it; empty when it is.
// Checked on what the library made of the head: its fields in order and the span of the head in
// its read buffer, in which it blanks each line end and nothing else.
QString headFault(MHD_Connection* connection, const std::vector<Field>& fields, const char* method,
                  const char* version)
{
    const QString fields_fault = fieldsFault(fields, QStringLiteral("header"));
    if (!fields_fault.isEmpty())
        return fields_fault;
    const MHD_ConnectionInfo* size =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!size)
        return QString();
    const char* const head_end = method + size->header_size;
    const auto inHead = [&](const char* p) { return p >= method && p < head_end; };
    if (!std::all_of(fields.begin(), fields.end(),
                     [&](const Field& field) { return inHead(field.name) && inHead(field.value); }))
        return QString();
    // The request line's version, then each field, run up to the next line; the last one up to
    // the empty line that ends the head.
    const char* last_tail = nullptr;
    if (zeroByteBetweenLines(inHead(version) ? version + std::strlen(version) : nullptr, fields,
                             &last_tail) ||
        (last_tail && !onlyLineEndBetween(last_tail, head_end, 2, 4)))
        return QStringLiteral("its head holds a zero byte.");
    return QString();
}

// Why the request line is not read the one way every reader reads it; empty when it is. The
// library ends the method and the target at a zero byte, and blanks the separators that follow
// each: whatever else lies between the method's end and the target, or between the target's end
// and the version, followed a zero byte.
QString requestLineFault(MHD_Connection* connection, const RequestContext& context,
                         const char* method, const char* version)
{
    if (!isToken(method))
        return QStringLiteral("its method is not a token: %1.").arg(logExcerpt(QByteArray(method)));
    if (holdsAnyControl(context.raw_target))
        return QStringLiteral("its target holds a control character.");
    // A reader of URIs takes what follows '#' for a fragment, and the path for what precedes it.
    if (context.raw_target.contains('#'))
        return QStringLiteral("its target holds a fragment.");
    const MHD_ConnectionInfo* size =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!size)
        return QString();
    const char* const head_end = method + size->header_size;
    const char* const method_end = method + std::strlen(method);
    const auto separators = [](const char* from, const char* to) {
        return from < to && std::all_of(from, to, [](char c) { return c == ' ' || c == '\0'; });
    };
    if (context.raw_target_end > version || version >= head_end ||
        !separators(method_end, context.raw_target_begin) ||
        !separators(context.raw_target_end, version))
        return QStringLiteral("its request line holds a zero byte.");
    return QString();
}

// Why the trailer lines of a chunked body are not read the one way every reader reads them;
// empty when they are. The lines get the checks of the header lines; after the last one comes its
// blanked line end and the blanked empty line, so a byte other than zero right after its value
// followed a zero byte inside it.
QString trailerFault(MHD_Connection* connection)
{
    std::vector<Field> fields;
    MHD_get_connection_values(connection, MHD_FOOTER_KIND, &collectField, &fields);
    const QString fields_fault = fieldsFault(fields, QStringLiteral("trailer"));
    if (!fields_fault.isEmpty())
        return fields_fault;
    const char* last_tail = nullptr;
    if (zeroByteBetweenLines(nullptr, fields, &last_tail) ||
        (last_tail && !onlyLineEndBetween(last_tail, last_tail + 2, 2, 2)))
        return QStringLiteral("its trailer holds a zero byte.");
    return QString();
}

// Why the body of a request cannot be told apart from what follows it; empty when it can. The
// library follows one header and drops the others, while a proxy in front may follow another,
// so a request framed two ways can carry a second one past whatever checked the first. A folded
// line is framing of its own kind: the library reads no length from "Content-Length: 0" folded
// onto " 79", a proxy that joins the lines reads 79, and the 79 bytes behind run as a request.
QString framingFault(MHD_Connection* connection, const char* method, const char* version)
{
    std::vector<Field> fields;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectField, &fields);
    const QString head_fault = headFault(connection, fields, method, version);
    if (!head_fault.isEmpty())
        return head_fault;
    int lengths = 0;
    int encodings = 0;
    bool chunked = false;
    for (const Field& field : fields) {
        if (qstricmp(field.name, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
            ++lengths;
        } else if (qstricmp(field.name, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
            ++encodings;
            // Exactly: the library reads the body of "chunked " to the connection's close.
            chunked = qstricmp(field.value, "chunked") == 0;
        }
    }
    if (lengths > 1)
        return QStringLiteral("it gives its length more than once.");
    if (encodings > 1)
        return QStringLiteral("it gives its transfer encoding more than once.");
    if (encodings > 0 && lengths > 0)
        return QStringLiteral("it gives both a length and a transfer encoding.");
    if (encodings > 0 && !chunked)
        return QStringLiteral("its transfer encoding is not chunked alone.");
    return QString();
}

// The path a request's target names; null when it names none. A proxy sends the absolute form
// "http://host:port/path", which names the path after the host.
QByteArray targetPath(const char* target, const char* method)
{
    if (target[0] == '/' || (qstrcmp(target, "*") == 0 && qstrcmp(method, "OPTIONS") == 0))
        return QByteArray(target);
    for (const char* scheme : {"http://", "https://"}) {
        const auto length = static_cast<uint>(std::strlen(scheme));
        if (qstrnicmp(target, scheme, length) != 0)
            continue;
        const char* const authority = target + length;
        const char* const path = std::strchr(authority, '/');
        if (path == authority || !*authority)
            return QByteArray();
        return path ? QByteArray(path) : QByteArrayLiteral("/");
    }
    return QByteArray();
}

// The Content-Length a request announces; 0 when it announces none or nothing readable, in
// which case the body is measured as it arrives.
qulonglong announcedLength(MHD_Connection* connection)
{
    const char* value =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    bool ok = false;
    const qulonglong length = value ? QByteArray(value).trimmed().toULongLong(&ok) : 0;
    return ok ? length : 0;
}

ssize_t readBody(void* cls, uint64_t pos, char* buf, size_t max)
{
    const QByteArray& body = *static_cast<const QByteArray*>(cls);
    const uint64_t size = static_cast<uint64_t>(body.size());
    if (pos >= size)
        return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(max, size - pos));
    std::memcpy(buf, body.constData() + pos, count);
    return static_cast<ssize_t>(count);
}

void freeBody(void* cls)
{
    delete static_cast<QByteArray*>(cls);
}

MHD_Response* makeResponse(const HttpResponse& response, bool close_after)
{
    MHD_Response* made = nullptr;
    if (response.isChunked()) {
        // A response of unknown size goes out chunked, to HTTP/1.0 up to the close.
        auto* body = new QByteArray(response.body());
        made = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, CHUNK_BLOCK_SIZE, &readBody,
                                                 body, &freeBody);
        if (!made)
            delete body;
    } else if (response.body().isEmpty()) {
        made = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
        made = MHD_create_response_from_buffer(static_cast<size_t>(response.body().size()),
                                               const_cast<char*>(response.body().constData()),
                                               MHD_RESPMEM_MUST_COPY);
    }
    if (!made) {
        qCritical() << "HTTP response could not be allocated";
        return nullptr;
    }
    for (const HttpResponse::Header& header : response.headers()) {
        if (MHD_add_response_header(made, header.first.constData(), header.second.constData()) ==
            MHD_NO)
            qWarning() << "HTTP response header dropped:" << header.first << header.second;
    }
    if (close_after)
        MHD_add_response_header(made, MHD_HTTP_HEADER_CONNECTION, "close");
    return made;
}

MHD_Result queueEmpty(MHD_Connection* connection, unsigned int status, bool close_after)
{
    MHD_Response* response = makeResponse(HttpResponse(), close_after);
    if (!response)
        return MHD_NO;
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// A listening socket on every local address: IPv6 and IPv4 where the host has IPv6, IPv4 alone
// where it has not. Not blocking, so that a client that gives up between poll and accept cannot
// hold the accepting thread.
int openListenSocket(quint16 port, int* error)
{
    for (const int family : {AF_INET6, AF_INET}) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *error = errno;
            continue;
        }
        const int on = 1;
        const int off = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address = {};
        socklen_t length = 0;
        if (family == AF_INET6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
            ipv6->sin6_family = AF_INET6;
            ipv6->sin6_port = htons(port);
            ipv6->sin6_addr = in6addr_any;
            length = sizeof *ipv6;
        } else {
            auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
            ipv4->sin_family = AF_INET;
            ipv4->sin_port = htons(port);
            ipv4->sin_addr.s_addr = htonl(INADDR_ANY);
            length = sizeof *ipv4;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            ::listen(fd, SOMAXCONN) == 0)
            return fd;
        *error = errno;
        ::close(fd);
        // A port in use is in use for both families.
        if (*error == EADDRINUSE || *error == EACCES)
            break;
    }
    return -1;
}

} // namespace

struct HttpListener::Private
{
    // A request handed to the connection threads.
    struct Job
    {
        MHD_Connection* connection;
        RequestContext* context;
    };
    enum class Reservation { Reserved, Busy, NoThread, Stopping };

    Private(const HttpServerConfig& server_config, HttpRequestHandler* request_handler)
        : config(server_config), handler(request_handler),
          tally(server_config.maxConnections, server_config.maxConnectionsPerAddress)
    {
    }

    bool start();
    void acceptConnections();
    void takeConnection(int fd, const sockaddr_storage& address, socklen_t length);
    // Why the listener closes a connection of its own accord; each has its own line.
    enum class CloseCause { OverCap, MadeRoom, Overdue };
    void reportClosed(CloseCause cause, const QString& what);
    void endOverdueConnections();
    void stopAccepting();
    Reservation reserveThread();
    void dispatch(MHD_Connection* connection, RequestContext* context);
    void runConnectionThread();
    void joinEndedThreads();
    void releaseThread();
    MHD_Result onAccess(MHD_Connection* connection, const char* url, const char* method,
                        const char* version, const char* upload_data, size_t* upload_data_size,
                        void** con_cls);
    MHD_Result refuse(MHD_Connection* connection, unsigned int status, const QString& reason);
    MHD_Result refuseTooLarge(MHD_Connection* connection);
    void serve(MHD_Connection* connection, RequestContext* context);

    static MHD_Result accessCallback(void* cls, MHD_Connection* connection, const char* url,
                                     const char* method, const char* version,
                                     const char* upload_data, size_t* upload_data_size,
                                     void** con_cls)
    {
        return static_cast<Private*>(cls)->onAccess(connection, url, method, version, upload_data,
                                                    upload_data_size, con_cls);
    }
    static void* targetCallback(void*, const char* target, MHD_Connection*)
    {
        return new RequestContext(target);
    }
    static void completedCallback(void* cls, MHD_Connection* connection, void** con_cls,
                                  MHD_RequestTerminationCode)
    {
        delete static_cast<RequestContext*>(*con_cls);
        *con_cls = nullptr;
        static_cast<Private*>(cls)->tally.answered(heldOf(connection));
    }
    static ConnectionTally::Held* heldOf(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<ConnectionTally::Held*>(info->socket_context) : nullptr;
    }
    // Every connection the library starts it also reports closed, in its own thread.
    static void connectionCallback(void* cls, MHD_Connection* connection, void** socket_context,
                                   MHD_ConnectionNotificationCode code)
    {
        ConnectionTally& tally = static_cast<Private*>(cls)->tally;
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            *socket_context = info ? tally.started(info->connect_fd) : nullptr;
        } else {
            tally.closed(static_cast<ConnectionTally::Held*>(*socket_context));
            *socket_context = nullptr;
        }
    }

    static void logFromLibrary(void* cls, const char* format, va_list args)
    {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        qWarning().noquote() << QStringLiteral("HTTP server on port %1:")
                                    .arg(static_cast<Private*>(cls)->config.port)
                             << QString::fromLocal8Bit(text).trimmed();
    }

    const HttpServerConfig config;
    HttpRequestHandler* const handler;
    MHD_Daemon* daemon = nullptr;
    // Accepting is ours, not the library's: it must rest and come back on its own when the
    // process runs out of descriptors, where the library would spin or stop for good.
    int listen_socket = -1;
    // Wakes the accepting thread when the listener closes.
    int wake_socket = -1;
    std::thread acceptor;
    bool closed = false;
    // The caps are the listener's own: the library's refusal over its limit keeps a lock it
    // never gives back, after which it neither serves nor stops.
    ConnectionTally tally;
    // Connections closed over the caps or past the request deadline since the last line about
    // them, and when that was.
    struct CloseReport
    {
        int unreported = 0;
        std::chrono::steady_clock::time_point last;
        bool reported = false;
    };
    std::mutex report_mutex;
    CloseReport close_reports[3];
    // Ends connections that owe a request past the deadline, until the listener closes.
    std::thread reaper;
    std::mutex reaper_mutex;
    std::condition_variable reaper_wake;
    bool reaper_quits = false;
    // Plain threads: a Qt thread needs descriptors for its event dispatcher and ends the process
    // when it cannot have them, which is exactly when a flood of connections would start one.
    std::vector<std::thread> threads;
    // Threads that ended after staying idle, still to be joined.
    std::vector<std::thread::id> ended_threads;
    int live_threads = 0;
    // Guards everything below, so that no request is handed on once the stop has begun.
    QMutex mutex;
    QWaitCondition idle;
    QWaitCondition job_ready;
    QList<Job> jobs;
    // Requests queued or in a connection thread.
    int busy = 0;
    bool stopping = false;
    bool quitting = false;
};

bool HttpListener::Private::start()
{
    int error = 0;
    listen_socket = openListenSocket(config.port, &error);
    if (listen_socket < 0) {
        qCritical().noquote() << QStringLiteral("HTTP listener cannot listen on port %1: %2")
                                     .arg(config.port)
                                     .arg(QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    wake_socket = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The library takes each accepted connection through MHD_add_connection. Its own limits stay
    // out of reach: the caps are applied before a connection is handed over. Poll, not epoll:
    // the library watches epoll edge-triggered and takes a short read for a drained socket, so a
    // peer's close that comes with its last bytes goes unseen until the read time-out, holding a
    // place under the caps all that while. Poll reports it, and the library closes at once.
    const unsigned int flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC |
                               MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME |
                               MHD_USE_ERROR_LOG;
    const unsigned int timeout_s =
        static_cast<unsigned int>(std::max(1, (config.readTimeout + 999) / 1000));
    if (wake_socket >= 0)
        daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &Private::accessCallback, this, MHD_OPTION_EXTERNAL_LOGGER,
            static_cast<MHD_LogCallback>(&Private::logFromLibrary), this,
            MHD_OPTION_CONNECTION_TIMEOUT, timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
            CONNECTION_MEMORY_LIMIT, MHD_OPTION_CONNECTION_LIMIT, UINT_MAX,
            MHD_OPTION_URI_LOG_CALLBACK, &Private::targetCallback, this,
            MHD_OPTION_NOTIFY_COMPLETED,
            static_cast<MHD_RequestCompletedCallback>(&Private::completedCallback), this,
            MHD_OPTION_NOTIFY_CONNECTION,
            static_cast<MHD_NotifyConnectionCallback>(&Private::connectionCallback), this,
            MHD_OPTION_END);
    if (daemon) {
        try {
            acceptor = std::thread([this] { acceptConnections(); });
        } catch (const std::system_error&) {
        }
        if (acceptor.joinable()) {
            try {
                reaper = std::thread([this] { endOverdueConnections(); });
                return true;
            } catch (const std::system_error&) {
            }
            const eventfd_t one = 1;
            ::eventfd_write(wake_socket, one);
            acceptor.join();
        }
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }
    qCritical().noquote()
        << QStringLiteral("HTTP listener on port %1 cannot start its threads.").arg(config.port);
    if (wake_socket >= 0)
        ::close(wake_socket);
    ::close(listen_socket);
    wake_socket = listen_socket = -1;
    return false;
}

void HttpListener::Private::acceptConnections()
{
    orb::AcceptRule rule(QStringLiteral("HTTP listener on port %1").arg(config.port));
    rule.run(listen_socket, wake_socket, [this](const orb::AcceptedConnection& connection) {
        takeConnection(connection.descriptor, connection.address, connection.length);
        return true;
    });
}

void HttpListener::Private::takeConnection(int fd, const sockaddr_storage& address,
                                           socklen_t length)
{
    const auto* peer = reinterpret_cast<const sockaddr*>(&address);
    const QByteArray host = numericHost(peer);
    const ConnectionTally::Verdict verdict =
        tally.admit(fd, host, [&](const QByteArray& ended, ConnectionTally::Owed owed) {
            reportClosed(CloseCause::MadeRoom,
                         QStringLiteral("the connection from %1 that waited longest for %2, to "
                                        "make room for one from %3: its connection limit (%4) is "
                                        "reached.")
                             .arg(QString::fromLatin1(ended),
                                  owed == ConnectionTally::Owed::Request
                                      ? QStringLiteral("a request")
                                      : QStringLiteral("its answer to be taken"),
                                  QString::fromLatin1(host))
                             .arg(config.maxConnections));
        });
    if (verdict != ConnectionTally::Verdict::Admitted) {
        // Said before the peer can see the close, so the line is there by then.
        reportClosed(
            CloseCause::OverCap,
            QStringLiteral("a connection from %1 at once: %2.")
                .arg(QString::fromLatin1(host),
                     verdict == ConnectionTally::Verdict::OverTotal
                         ? QStringLiteral("its connection limit (%1) is reached")
                               .arg(config.maxConnections)
                         : QStringLiteral("its connection limit per address (%1) is reached")
                               .arg(config.maxConnectionsPerAddress)));
        ::close(fd);
        return;
    }
    // The library closes the connection whether it takes it or not.
    if (MHD_add_connection(daemon, fd, peer, length) == MHD_NO)
        tally.dropped(fd);
}

// One line at most every ten seconds about connections the listener closes, however many a flood
// brings.
void HttpListener::Private::reportClosed(CloseCause cause, const QString& what)
{
    std::lock_guard<std::mutex> lock(report_mutex);
    CloseReport& report = close_reports[static_cast<int>(cause)];
    const auto now = std::chrono::steady_clock::now();
    if (report.reported && now - report.last < REFUSAL_REPORT_INTERVAL) {
        ++report.unreported;
        return;
    }
    QString line = QStringLiteral("HTTP listener on port %1 closed %2").arg(config.port).arg(what);
    if (report.unreported > 0)
        line +=
            QStringLiteral(" %1 more were closed since the last such line.").arg(report.unreported);
    qWarning().noquote() << line;
    report.reported = true;
    report.last = now;
    report.unreported = 0;
}

void HttpListener::Private::endOverdueConnections()
{
    // A request that trickles in, or an answer that the peer takes a few bytes at a time, keeps
    // the library's read time-out from striking; as a whole each has the same time, and a turn
    // more, so that a connection merely idle is the library's to close, without a word, as ever.
    const std::chrono::milliseconds time_out(std::max(1, config.readTimeout));
    const auto period = std::clamp<std::chrono::milliseconds>(
        time_out / 4, std::chrono::milliseconds(1), std::chrono::seconds(1));
    const auto deadline = time_out + period;
    std::unique_lock<std::mutex> lock(reaper_mutex);
    while (!reaper_wake.wait_for(lock, period, [this] { return reaper_quits; })) {
        tally.endOverdue(deadline, [&](const QByteArray& host, ConnectionTally::Owed owed) {
            reportClosed(
                CloseCause::Overdue,
                QStringLiteral("a connection from %1: %2 within %3 ms.")
                    .arg(QString::fromLatin1(host), owed == ConnectionTally::Owed::Request
                                                        ? QStringLiteral("no complete request")
                                                        : QStringLiteral("its answer not taken"))
                    .arg(deadline.count()));
        });
    }
}

void HttpListener::Private::stopAccepting()
{
    const eventfd_t one = 1;
    ::eventfd_write(wake_socket, one);
    acceptor.join();
    {
        std::lock_guard<std::mutex> lock(reaper_mutex);
        reaper_quits = true;
    }
    reaper_wake.notify_all();
    reaper.join();
    ::close(listen_socket);
    ::close(wake_socket);
    listen_socket = wake_socket = -1;
}

HttpListener::Private::Reservation HttpListener::Private::reserveThread()
{
    QMutexLocker lock(&mutex);
    if (stopping)
        return Reservation::Stopping;
    if (busy >= std::max(1, config.maxThreads))
        return Reservation::Busy;
    joinEndedThreads();
    if (busy >= live_threads) {
        try {
            threads.emplace_back([this] { runConnectionThread(); });
        } catch (const std::system_error&) {
            return Reservation::NoThread;
        }
        ++live_threads;
    }
    ++busy;
    return Reservation::Reserved;
}

void HttpListener::Private::dispatch(MHD_Connection* connection, RequestContext* context)
{
    QMutexLocker lock(&mutex);
    jobs.append({connection, context});
    job_ready.wakeOne();
}

void HttpListener::Private::runConnectionThread()
{
    QThread::currentThread()->setObjectName(QStringLiteral("http"));
    QMutexLocker lock(&mutex);
    for (;;) {
        if (jobs.isEmpty() && !quitting) {
            const bool woken = job_ready.wait(
                &mutex, static_cast<unsigned long>(std::max(1, config.idleThreadTimeout)));
            // A flood leaves many threads behind; one that has had nothing to do for a while
            // ends, unless a request already counts on it.
            if (!woken && jobs.isEmpty() && !quitting && busy < live_threads) {
                --live_threads;
                ended_threads.push_back(std::this_thread::get_id());
                return;
            }
            continue;
        }
        if (jobs.isEmpty())
            return;
        const Job job = jobs.takeFirst();
        lock.unlock();
        serve(job.connection, job.context);
        lock.relock();
    }
}

void HttpListener::Private::joinEndedThreads()
{
    // Each listed itself under the lock and let go of it on its way out: the join is short.
    for (const std::thread::id id : ended_threads) {
        const auto ended =
            std::find_if(threads.begin(), threads.end(),
                         [id](const std::thread& thread) { return thread.get_id() == id; });
        if (ended != threads.end()) {
            ended->join();
            threads.erase(ended);
        }
    }
    ended_threads.clear();
}

void HttpListener::Private::releaseThread()
{
    QMutexLocker lock(&mutex);
    if (--busy == 0)
        idle.wakeAll();
}

MHD_Result HttpListener::Private::onAccess(MHD_Connection* connection, const char* url,
                                           const char* method, const char* version,
                                           const char* upload_data, size_t* upload_data_size,
                                           void** con_cls)
{
    // Made when the library read the request line, for every request.
    auto* context = static_cast<RequestContext*>(*con_cls);
    if (!context)
        return MHD_NO;
    if (!context->head_read) {
        // The headers are in; refuse an announced oversize body before it is read.
        context->head_read = true;
        context->method = method;
        context->path = targetPath(url, method);
        context->peer_address = peerAddressOf(connection);
        // What follows a chunked body's trailer is never read: where the library ended the
        // trailer, a zero byte can look the same as a line end.
        context->close_after = qstrcmp(version, MHD_HTTP_VERSION_1_0) == 0 ||
                               MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                           MHD_HTTP_HEADER_TRANSFER_ENCODING);
        const QString line_fault = requestLineFault(connection, *context, method, version);
        if (!line_fault.isEmpty())
            return refuse(connection, MHD_HTTP_BAD_REQUEST, line_fault);
        if (context->path.isNull())
            return refuse(connection, MHD_HTTP_BAD_REQUEST,
                          QStringLiteral("its target is neither a path nor an absolute URI: %1.")
                              .arg(logExcerpt(context->raw_target)));
        const QString framing_fault = framingFault(connection, method, version);
        if (!framing_fault.isEmpty())
            return refuse(connection, MHD_HTTP_BAD_REQUEST, framing_fault);
        if (announcedLength(connection) > static_cast<qulonglong>(config.maxRequestSize))
            return refuseTooLarge(connection);
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        // A response cannot be queued while the body arrives, so an oversize body is read to its
        // end and dropped, and refused once it is complete.
        if (!context->too_large) {
            if (context->body.size() + static_cast<qint64>(*upload_data_size) >
                config.maxRequestSize) {
                context->too_large = true;
                context->body.clear();
            } else {
                context->body.append(upload_data, static_cast<int>(*upload_data_size));
            }
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (context->dispatched) {
        // Resumed by the connection thread with the handler's answer.
        MHD_Response* response = std::exchange(context->response, nullptr);
        if (!response)
            return MHD_NO;
        const MHD_Result queued = MHD_queue_response(connection, context->status, response);
        MHD_destroy_response(response);
        if (queued == MHD_YES)
            tally.answering(context->held);
        return queued;
    }
    if (context->too_large)
        return refuseTooLarge(connection);
    if (!context->deferred) {
        const QString trailer_fault = trailerFault(connection);
        if (!trailer_fault.isEmpty())
            return refuse(connection, MHD_HTTP_BAD_REQUEST, trailer_fault);
        // The library watches a connection it resumes as it did before suspending it: for
        // reading, when suspended straight from the request's last bytes. A client's half-close
        // read then ends the connection, and the answer is lost. Left unanswered for one turn,
        // the connection waits without reading, and is suspended and resumed that way; the
        // library calls again at once.
        context->deferred = true;
        return MHD_YES;
    }
    const Reservation reservation = reserveThread();
    if (reservation != Reservation::Reserved) {
        // A closed listener says so once, not for every request that still comes.
        if (reservation != Reservation::Stopping)
            qWarning().noquote() << QStringLiteral("HTTP request from %1 answered 503: %2")
                                        .arg(clientAddress(connection),
                                             reservation == Reservation::Busy
                                                 ? QStringLiteral("no connection thread is free.")
                                                 : QStringLiteral("no connection thread could be "
                                                                  "started."));
        return queueEmpty(connection, MHD_HTTP_SERVICE_UNAVAILABLE, context->close_after);
    }
    // Evicted or past its deadline meanwhile, the connection could not carry the answer: the
    // request is not served, so that nothing is changed unanswered.
    context->held = heldOf(connection);
    if (!tally.serving(context->held)) {
        releaseThread();
        return MHD_NO;
    }
    context->dispatched = true;
    // Suspended before a thread can see it: the thread resumes it once its answer is ready.
    MHD_suspend_connection(connection);
    dispatch(connection, context);
    return MHD_YES;
}

MHD_Result HttpListener::Private::refuse(MHD_Connection* connection, unsigned int status,
                                         const QString& reason)
{
    qWarning().noquote() << QStringLiteral("HTTP request from %1 answered %2: %3")
                                .arg(clientAddress(connection))
                                .arg(status)
                                .arg(reason);
    // Whatever of the body is still on its way would be taken for the next request.
    return queueEmpty(connection, status, true);
}

MHD_Result HttpListener::Private::refuseTooLarge(MHD_Connection* connection)
{
    return refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                  QStringLiteral("its body is over %1 bytes.").arg(config.maxRequestSize));
}

void HttpListener::Private::serve(MHD_Connection* connection, RequestContext* context)
{
    bool stop = false;
    {
        QMutexLocker lock(&mutex);
        stop = stopping;
    }
    HttpResponse response;
    if (stop) {
        response.setStatus(MHD_HTTP_SERVICE_UNAVAILABLE);
    } else {
        HttpRequest request(context->method, context->path, context->body, context->peer_address);
        handler->service(request, response);
    }
    if (response.status() < 100 || response.status() > 999) {
        qWarning() << "HTTP handler set the invalid status" << response.status() << "for"
                   << context->path << "; answering 500";
        response.setStatus(MHD_HTTP_INTERNAL_SERVER_ERROR);
    }
    context->status = static_cast<unsigned int>(response.status());
    context->response = makeResponse(response, context->close_after);
    // The thread counts as free before the client can see the answer and ask again.
    releaseThread();
    MHD_resume_connection(connection);
}

HttpListener::HttpListener(const HttpServerConfig& config, HttpRequestHandler* handler,
                           QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(config, handler))
{
    if (d->start())
        qInfo().noquote() << QStringLiteral("HTTP listener on port %1 started.").arg(config.port);
    else
        qCritical().noquote()
            << QStringLiteral("HTTP listener not started on port %1.").arg(config.port);
}

HttpListener::~HttpListener()
{
    if (!d->daemon)
        return;
    close();
    {
        // A call in `service` cannot be cut short, and returning before it ends would leave it
        // running on a handler that is about to go.
        QMutexLocker lock(&d->mutex);
        while (d->busy > 0) {
            if (!d->idle.wait(&d->mutex, STOP_REPORT_INTERVAL_MS))
                qWarning().noquote()
                    << QStringLiteral("HTTP listener on port %1 still waits for %2 running "
                                      "requests to end.")
                           .arg(d->config.port)
                           .arg(d->busy);
        }
    }
    // Every connection thread has resumed its connection and waits for work that never comes.
    {
        QMutexLocker lock(&d->mutex);
        d->quitting = true;
        d->job_ready.wakeAll();
    }
    for (std::thread& thread : d->threads)
        thread.join();
    MHD_stop_daemon(d->daemon);
}

bool HttpListener::isListening() const
{
    return d->daemon && !d->closed;
}

void HttpListener::close()
{
    if (!d->daemon || d->closed)
        return;
    d->closed = true;
    {
        QMutexLocker lock(&d->mutex);
        d->stopping = true;
    }
    d->stopAccepting();
    qInfo().noquote() << QStringLiteral("HTTP listener on port %1 closed.").arg(d->config.port);
}

} // namespace qtwebapp
