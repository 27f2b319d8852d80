#include "controller/Tactilink/PersonalityCalls.h"

#include <QtDebug>

namespace qel::Tactilink {

void PersonalityCalls::run(const char* what, const std::function<void()>& call)
{
    if (isStopped())
        return;
    const bool outermost = !m_current;
    if (outermost)
        m_current = what;
    call();
    if (outermost)
        m_current = nullptr;
}

void PersonalityCalls::stop(const QString& reason)
{
    // The flag carries nothing else: the MIDI thread only stops handing the
    // personality what it receives.
    if (m_stopped.exchange(true, std::memory_order_acq_rel))
        return;
    qWarning().noquote() << "The personality" << m_document << "was dropped:" << reason
                         << "- its device's controls do nothing until the program starts again; its notes still"
                            " play and the session is untouched.";
}

} // namespace qel::Tactilink
