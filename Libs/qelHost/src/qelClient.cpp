/*
 * Registers a client with its host when constructed; two notifications default to doing nothing.
 */
#include "qelHost/qelClient.h"

#include "qelHost/qelHost.h"

qelClient::qelClient(qelHost* host) : m_host(host)
{
    if (m_host)
        m_host->setClient(this);
}

qelClient::~qelClient() = default;

void qelClient::audioStopped() {}
void qelClient::audioDeviceFailed(const std::string&) {}
