#include "vexaDSPAPI/vexaDSP.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/StringTranslator.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace {

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

} // namespace

vexaDSP::vexaDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                 qvStreamInfo*)
    : qel::refcounted(), StateNode(parent, utf8(name), map, false), m_typeName(typeName)
{
    if (parent) {
        if (auto* node = dynamic_cast<StateNode*>(parent))
            node->addChildNode(this, utf8(typeName), 0);
        else
            parent->addChild(this);
    }
    m_patch = addState("Patch", StringTranslator::createInitialState(std::string(), false), StateNode::Listed);
}

vexaDSP::~vexaDSP()
{
    if (!m_library)
        return;
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // The functor holds the reference; it goes when the queued call has
        // run (or is discarded at shut-down), outside the plug-in's code.
        QMetaObject::invokeMethod(app, [library = std::move(m_library)] {}, Qt::QueuedConnection);
    } else {
        m_library.detach();
    }
}

void vexaDSP::reset()
{
    StateNode::reset();
    idle();
}

void vexaDSP::idle() {}

void vexaDSP::addAudio(int, float**, int, int*, int) {}

void vexaDSP::setContent(const QString&) {}

void vexaDSP::setPatch(const QString& patch)
{
    if (!m_patch)
        return;
    if (auto* text = qobject_cast<StringTranslator*>(m_patch->translator())) {
        text->setString(patch);
        return;
    }
    // A "Patch" of another type (a damaged session) is replaced by a string.
    State state = StringTranslator::createInitialState(utf8(patch), false);
    if (StateMap* map = m_patch->map())
        map->setPropertyState(m_patch.get(), state);
    else
        m_patch->setState(state, true);
}
