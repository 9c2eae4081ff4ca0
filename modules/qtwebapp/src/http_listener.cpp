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
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
struct RequestContext
{
    RequestContext(const char* request_method, const char* url, const char* version)
        : method(request_method), path(url), http10(qstrcmp(version, MHD_HTTP_VERSION_1_0) == 0)
    {
    }
    ~RequestContext()
    {
        if (response)
            MHD_destroy_response(response);
    }
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;

    const QByteArray method;
    const QByteArray path;
    const bool http10;
    QByteArray body;
    QString peer_address;
    bool too_large = false;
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

// How a request says where its body ends, as its headers give it.
struct Framing
{
    bool folded = false;
    int lengths = 0;
    int encodings = 0;
    bool chunked = false;
};

MHD_Result countFraming(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* framing = static_cast<Framing*>(cls);
    // The library (0.9.75) keeps a header's name where it read it, right before its value, unless
    // a folded line followed: that it appends to the name, moved to memory taken after the value
    // or lengthened in place over it, so the value no longer follows the name. A fold before the
    // first header leaves a name that begins blank.
    const auto name_end = reinterpret_cast<std::uintptr_t>(key) + std::strlen(key);
    if (reinterpret_cast<std::uintptr_t>(value) <= name_end || key[0] == ' ' || key[0] == '\t')
        framing->folded = true;
    if (qstricmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
        ++framing->lengths;
    } else if (qstricmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        ++framing->encodings;
        framing->chunked = value && QByteArray(value).trimmed().toLower() == "chunked";
    }
    return MHD_YES;
}

// Why the body of a request cannot be told apart from what follows it; empty when it can. The
// library follows one header and drops the others, while a proxy in front may follow another,
// so a request framed two ways can carry a second one past whatever checked the first. A folded
// line is framing of its own kind: the library reads no length from "Content-Length: 0" folded
// onto " 79", a proxy that joins the lines reads 79, and the 79 bytes behind run as a request.
QString framingFault(MHD_Connection* connection)
{
    Framing framing;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &countFraming, &framing);
    if (framing.folded)
        return QStringLiteral("it folds a header over more than one line.");
    if (framing.lengths > 1)
        return QStringLiteral("it gives its length more than once.");
    if (framing.encodings > 1)
        return QStringLiteral("it gives its transfer encoding more than once.");
    if (framing.encodings > 0 && framing.lengths > 0)
        return QStringLiteral("it gives both a length and a transfer encoding.");
    if (framing.encodings > 0 && !framing.chunked)
        return QStringLiteral("its transfer encoding is not chunked alone.");
    return QString();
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
    void reportRefusal(ConnectionTally::Verdict verdict, const QByteArray& host);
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
    static void completedCallback(void*, MHD_Connection*, void** con_cls,
                                  MHD_RequestTerminationCode)
    {
        delete static_cast<RequestContext*>(*con_cls);
        *con_cls = nullptr;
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
    // Connections closed over the caps since the last line about them, and when that was.
    int unreported_refusals = 0;
    std::chrono::steady_clock::time_point last_refusal_report;
    bool refusal_reported = false;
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
            MHD_OPTION_NOTIFY_COMPLETED,
            static_cast<MHD_RequestCompletedCallback>(&Private::completedCallback), this,
            MHD_OPTION_NOTIFY_CONNECTION,
            static_cast<MHD_NotifyConnectionCallback>(&Private::connectionCallback), this,
            MHD_OPTION_END);
    if (daemon) {
        try {
            acceptor = std::thread([this] { acceptConnections(); });
            return true;
        } catch (const std::system_error&) {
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
    const ConnectionTally::Verdict verdict = tally.admit(fd, host);
    if (verdict != ConnectionTally::Verdict::Admitted) {
        // Said before the peer can see the close, so the line is there by then.
        reportRefusal(verdict, host);
        ::close(fd);
        return;
    }
    // The library closes the connection whether it takes it or not.
    if (MHD_add_connection(daemon, fd, peer, length) == MHD_NO)
        tally.dropped(fd);
}

void HttpListener::Private::reportRefusal(ConnectionTally::Verdict verdict, const QByteArray& host)
{
    const auto now = std::chrono::steady_clock::now();
    if (refusal_reported && now - last_refusal_report < REFUSAL_REPORT_INTERVAL) {
        ++unreported_refusals;
        return;
    }
    const QString cap =
        verdict == ConnectionTally::Verdict::OverTotal
            ? QStringLiteral("its connection limit (%1) is reached").arg(config.maxConnections)
            : QStringLiteral("its connection limit per address (%1) is reached")
                  .arg(config.maxConnectionsPerAddress);
    QString line = QStringLiteral("HTTP listener on port %1 closed a connection from %2 at "
                                  "once: %3.")
                       .arg(config.port)
                       .arg(QString::fromLatin1(host), cap);
    if (unreported_refusals > 0)
        line += QStringLiteral(" %1 more were closed since the last such line.")
                    .arg(unreported_refusals);
    qWarning().noquote() << line;
    refusal_reported = true;
    last_refusal_report = now;
    unreported_refusals = 0;
}

void HttpListener::Private::stopAccepting()
{
    const eventfd_t one = 1;
    ::eventfd_write(wake_socket, one);
    acceptor.join();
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
    auto* context = static_cast<RequestContext*>(*con_cls);
    if (!context) {
        // The headers are in; refuse an announced oversize body before it is read.
        context = new RequestContext(method, url, version);
        context->peer_address = peerAddressOf(connection);
        *con_cls = context;
        const QString framing_fault = framingFault(connection);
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
        return queued;
    }
    if (context->too_large)
        return refuseTooLarge(connection);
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
        return queueEmpty(connection, MHD_HTTP_SERVICE_UNAVAILABLE, context->http10);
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
    context->response = makeResponse(response, context->http10);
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
