#include "Instruments/InstrumentControllerManager.h"

#include "Files/WritableLocations.h"
#include "Instruments/ContentImpulseSource.h"
#include "Instruments/InstrumentController.h"
#include "Support/PropertyValues.h"

#include "Undo/UndoManager.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include <QColor>
#include <QUuid>
#include <QtDebug>

#include <algorithm>

// Creates and releases instrument nodes as names come and go in the
// Instruments node's "children" list: undo and redo of a creation, and a
// session being loaded.
class InstrumentFactory : public ChildListTranslator::ChildFactory
{
public:
    explicit InstrumentFactory(InstrumentControllerManager* manager)
        : ChildFactory(manager->childrenProperty()), m_manager(manager)
    {
    }

    State createChild(const char* name, const char* type) override
    {
        if (m_manager->hasChild(name))
            return State(kAlreadyThere, 0);
        // A listed state ("FamilyColors") has no type text and no node.
        if (type && *type)
            m_manager->createInstrumentWithId(QString::fromUtf8(name), QString());
        return State();
    }

    bool destroyChild(const char* name) override
    {
        m_manager->releaseInstrument(QString::fromUtf8(name));
        return true;
    }

private:
    /// The answer for a name that already has its node (read by nobody).
    static constexpr int32_t kAlreadyThere = 10000000;
    InstrumentControllerManager* const m_manager;
};

InstrumentControllerManager::InstrumentControllerManager(VEXAConductor* conductor, vexaDSPFactory* dspFactory,
                                                         UndoManager* undoManager, qel::INode* parent,
                                                         const std::string& name, StateMap* map)
    : qel::refcounted(), StateNode(parent, name, map, true), m_undoManager(undoManager)
{
    m_instrumentFactory = new InstrumentFactory(this);
    m_dspFactory = dspFactory;
    m_conductor = conductor;

    // The request states live with the node (it holds every state it
    // adds); the instrument requests and the insert effects act on them.
    const State noText = StringTranslator::createInitialState("", false);
    addState("LoadUnloadInstrumentPreview", noText, 0);
    m_instrumentIsCreatedFromPreview =
        addState("InstrumentIsCreatedFromPreview", TwoStateTranslator::createInitialState(false, false, "Off", "On"), 0);
    addState("CreateInstrument", ActionTriggerTranslator::createInitialState(false, false, "", ""), 0);
    addState("CreateInstrumentWithPath", noText, 0);
    addState("ChooseInstrument", noText, 0);
    addState("CreateEffectWithPath", noText, 0);
    addState("RemoveEffect", noText, 0);
    addState("RemoveEffectButPreserveOrder", noText, 0);
    m_familyColors = addState("FamilyColors", StringListTranslator::createInitialState(0, 0, QStringList()), Listed);

    if (m_undoManager) {
        m_undoManager->registerProperty(childrenProperty());
        m_undoManager->registerProperty(m_instrumentIsCreatedFromPreview.get());
    }

    m_impulseSource = new ContentImpulseSource;
    m_impulseSource->install();

    // Instruments of a session being loaded come back through the factory.
    deserialize(true, nullptr);
}

InstrumentControllerManager::~InstrumentControllerManager()
{
    // The instruments leave without the factory acting on their names.
    if (m_instrumentFactory)
        m_instrumentFactory->removeFromProperty();
    m_instrumentFactory = nullptr;
    // Last in first out, so the newest instrument goes first.
    while (!m_instruments.empty())
        m_instruments.pop_back();
    // Modules made from now on find no source; modules still holding content
    // keep this one alive until they give it back.
    m_impulseSource->uninstall();
    m_impulseSource = nullptr;
    m_dspFactory = nullptr;
    m_conductor = nullptr;
}

void InstrumentControllerManager::initPlugins(const QStringList& folders)
{
    if (!m_dspFactory)
        return;
    for (const QString& folder : folders)
        m_dspFactory->addPluginPath(folder);
    qDebug() << "initPlugins" << m_dspFactory->dspTypes();
}

QString InstrumentControllerManager::newIdentifier()
{
    return QUuid::createUuid().toString();
}

qel::refptr<InstrumentController> InstrumentControllerManager::makeInstrument(const QString& id)
{
    return qel::refptr<InstrumentController>(new InstrumentController(this, m_undoManager, id.toStdString()));
}

QString InstrumentControllerManager::createInstrumentWithId(const QString& id, const QString& dspType)
{
    // A second node of one name would share the first one's states.
    if (hasChild(id.toStdString())) {
        qWarning().noquote() << "createInstrumentWithId: an instrument" << id << "exists already";
        return QString();
    }
    qel::refptr<InstrumentController> instrument = makeInstrument(id);
    if (!dspType.isEmpty()) {
        instrument->setDSPType(dspType);
        if (!instrument->dspObject()) {
            removeChildNode(instrument.get());
            return QString();
        }
    }
    m_instruments.push_back(instrument);
    instrument->notifyStates(true);
    return id;
}

QString InstrumentControllerManager::createInstrumentOfType(const QString& dspType)
{
    return createInstrumentWithId(newIdentifier(), dspType);
}

QString InstrumentControllerManager::createInstrumentFromXml(const QString& path)
{
    qel::refptr<InstrumentController> instrument = makeInstrument(newIdentifier());
    instrument->loadInstrumentXml(path);
    m_instruments.push_back(instrument);
    return QString::fromStdString(instrument->name());
}

qel::refptr<InstrumentController> InstrumentControllerManager::createInstrumentForChannel()
{
    qel::refptr<InstrumentController> instrument = makeInstrument(newIdentifier());
    m_instruments.push_back(instrument);
    return instrument;
}

void InstrumentControllerManager::releaseInstrument(const QString& id)
{
    const std::string name = id.toStdString();
    const auto it = std::find_if(m_instruments.begin(), m_instruments.end(),
                                 [&name](const qel::refptr<InstrumentController>& i) { return i->name() == name; });
    if (it == m_instruments.end())
        return;
    // Out of the list before the node dies: its destructor edits "children".
    qel::refptr<InstrumentController> gone = std::move(*it);
    m_instruments.erase(it);
}

qel::refptr<InstrumentController> InstrumentControllerManager::instrumentController(const QString& id) const
{
    const std::string name = id.toStdString();
    for (const qel::refptr<InstrumentController>& instrument : m_instruments)
        if (instrument->name() == name)
            return instrument;
    return qel::refptr<InstrumentController>();
}

bool InstrumentControllerManager::writeInstrumentsXml(QXmlStreamWriter& writer, const QStringList& ids) const
{
    bool written = false;
    for (const QString& id : ids)
        if (qel::refptr<InstrumentController> instrument = instrumentController(id))
            written = instrument->writeXml(&writer);
    return written;
}

QString InstrumentControllerManager::acquireUniqueColor(const QString& familyColor)
{
    QStringList colors = controllers::entries(m_familyColors.get());
    QColor color;
    color.setNamedColor(familyColor);
    // No colour steps are installed, so a family colour already in use is
    // handed out again.
    const QString chosen = color.name();
    colors << chosen;
    controllers::setEntries(m_familyColors.get(), colors);
    return chosen;
}

vexaDSPFactory* InstrumentControllerManager::dspFactory() const
{
    return m_dspFactory.get();
}

VEXAConductor* InstrumentControllerManager::conductor() const
{
    return m_conductor.get();
}

void InstrumentControllerManager::setWritableLocations(WritableLocations* locations)
{
    m_writableLocations = locations;
}

WritableLocations* InstrumentControllerManager::writableLocations() const
{
    return m_writableLocations.get();
}
