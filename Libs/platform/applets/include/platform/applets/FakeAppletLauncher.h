#pragma once
// Records the commands it is asked to start; the installed programs are the
// test's list.

#include "platform/applets/SystemApplets.h"

#include <vector>

namespace platform {

class FakeAppletLauncher : public AppletLauncher
{
public:
    bool isInstalled(const QString& program) const override { return installed.contains(program); }
    bool startDetached(const AppletCommand& command) override
    {
        started.push_back(command);
        return true;
    }

    QStringList installed;
    std::vector<AppletCommand> started;
};

/// Selects a fake for the length of a scope and then the desktop launcher again.
class ScopedFakeAppletLauncher
{
public:
    ScopedFakeAppletLauncher() { setAppletLauncher(&fake); }
    ~ScopedFakeAppletLauncher() { setAppletLauncher(nullptr); }
    ScopedFakeAppletLauncher(const ScopedFakeAppletLauncher&) = delete;
    ScopedFakeAppletLauncher& operator=(const ScopedFakeAppletLauncher&) = delete;

    FakeAppletLauncher fake;
};

} // namespace platform
