#include "qelBase/Refusals.h"

#include <QtDebug>

#include <mutex>

namespace qel {

namespace {

std::mutex s_mutex;
RefusalGathering* s_current = nullptr;

} // namespace

void refuse(const QString& text)
{
    qWarning().noquote() << text;
    std::lock_guard<std::mutex> lock(s_mutex);
    RefusalGathering* gathering = s_current;
    if (!gathering || gathering->m_kept.contains(text))
        return;
    if (gathering->m_kept.size() < RefusalGathering::kMaxKept)
        gathering->m_kept.append(text);
    else
        ++gathering->m_more;
}

RefusalGathering::RefusalGathering()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_outer = s_current;
    s_current = this;
}

RefusalGathering::~RefusalGathering()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_current = m_outer;
}

QStringList RefusalGathering::refusals() const
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_kept;
}

int RefusalGathering::more() const
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_more;
}

} // namespace qel
