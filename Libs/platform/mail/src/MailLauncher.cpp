/*
 * Routes callers to one process-wide launcher: the one last selected, or a desktop launcher built
 * on first use and kept until the program ends.
 */
#include "platform/mail/MailLauncher.h"

#include "platform/mail/XdgEmailLauncher.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<MailLauncher*> g_selected{nullptr};
}

MailLauncher::~MailLauncher() = default;

MailLauncher& mailLauncher()
{
    if (MailLauncher* selected = g_selected.load(std::memory_order_acquire))
        return *selected;
    static XdgEmailLauncher desktop;
    return desktop;
}

void setMailLauncher(MailLauncher* launcher)
{
    g_selected.store(launcher, std::memory_order_release);
}

} // namespace platform
