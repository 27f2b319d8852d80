#pragma once
// The whole program in this process, built as main() builds it: the
// application object with the host, the client with the plug-ins the build
// places beside the test programs and the packed factory content, the
// default instrument, the main window and the repository's skin. Audio runs
// on the fake device, which plays in real time into a file of the rig's
// folder, so the transport moves as with a sound card.
//
// Each rig has a folder of its own for the user's files and settings (HOME
// and the settings path point there while it lives), so a second rig on
// the same folder is the program started again by the same user.
//
// GUI thread only.

#include "VEXA.h"
#include "VEXAClient.h"
#include "gui/VEXADeclarativeView.h"
#include "gui/VEXAGUI.h"

#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/TempDir.h"

#include <QByteArray>
#include <QColor>
#include <QQuickItem>
#include <QSettings>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace guitest {

class ProgramRig
{
public:
    /// Starts the program for the user whose files are in `home`;
    /// `beforeStart` sees the program object before it builds the system
    /// (to hand it in-process devices); `personalityFolder`, when given, is
    /// the program's -personalityFolder.
    explicit ProgramRig(const varnel::test::TempDir& home, const std::function<void(VEXA&)>& beforeStart = {},
                        const QString& personalityFolder = QString())
        : m_previousHome(qgetenv("HOME"))
    {
        qputenv("HOME", home.path().toLocal8Bit());
        qputenv("QML_DISABLE_DISK_CACHE", "1");
        QSettings().setValue(QStringLiteral("FakeAudioFiles"), QStringList{home.filePath(QStringLiteral("device.wav"))});
        m_program = std::make_unique<VEXA>();
        if (beforeStart)
            beforeStart(*m_program);
        const QByteArray folder = personalityFolder.toUtf8();
        m_program->initialize(personalityFolder.isEmpty() ? nullptr : folder.constData());
        gui = m_program->mainWindow();
        map = gui->stateMap();
        client = dynamic_cast<VEXAClient*>(static_cast<StateNode*>(gui)->parent());
    }
    ~ProgramRig()
    {
        m_held.clear();
        m_program.reset();
        qputenv("HOME", m_previousHome);
    }
    ProgramRig(const ProgramRig&) = delete;
    ProgramRig& operator=(const ProgramRig&) = delete;

    VEXADeclarativeView* view() const { return gui->view(); }

    /// The item named `objectName` in the scene, once it exists (a list
    /// makes its delegates when its model changes); null after a time-out
    /// (at least the floor of every wait, EventWait.h). A time-out of 0
    /// looks once, as a check inside another wait does.
    QQuickItem* item(const QString& objectName, int timeoutMs = 10000) const
    {
        const auto find = [&] { return varnel::test::findItem(view()->rootObject(), objectName); };
        if (timeoutMs <= 0)
            return find();
        QQuickItem* found = nullptr;
        varnel::test::processEventsUntil([&] { return (found = find()) != nullptr; }, timeoutMs);
        return found;
    }

    /// The property of `path`, held by the rig.
    Property* state(const QString& path)
    {
        m_held.push_back(map->getProperty(path.toUtf8().constData()));
        return m_held.back().get();
    }
    Property* channelState(const QString& channel, const char* name)
    {
        return state(QStringLiteral("/Client/Mixer/%1/%2").arg(channel, QLatin1String(name)));
    }
    QStringList channels() { return controllers::entries(state(QStringLiteral("/Client/Mixer/Channels"))); }

    VEXAGUI* gui = nullptr;
    StateMap* map = nullptr;
    VEXAClient* client = nullptr;

private:
    const QByteArray m_previousHome;
    std::unique_ptr<VEXA> m_program;
    std::vector<qel::refptr<Property>> m_held;
};

/// A colour property of an item ("color" unless named).
inline QColor colourOf(const QQuickItem* item, const char* property = "color")
{
    return item->property(property).value<QColor>();
}

} // namespace guitest
