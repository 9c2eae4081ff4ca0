#pragma once

class QexMetaTranslator;

// What the owner of a remote-object server is told about its connections. Each connection has a
// translator of its own, through which the owner registers the objects that the peer may use.
class QexRemintServerCallback
{
public:
    virtual ~QexRemintServerCallback() = default;
    // A new connection, before its peer has sent the server key.
    virtual void config_connection(QexMetaTranslator* translator) = 0;
    // The connection is gone; the translator is deleted soon after.
    virtual void client_disconnected(QexMetaTranslator*) {}
};
