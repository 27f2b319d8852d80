#pragma once
// Fixtures for the StateXML and StateMapper tests: payloads built from the
// byte layouts, a channel node with listed and unlisted states, a factory
// that makes channels from a mixer's children list, and a recorder of the
// states a node hears.

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "qelBase/ByteOrder.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace varnel::test {

/// The 144-byte two-state payload from its layout table: header {0, 0,
/// flashing 0, editable 1, caught 1, showSoft 0}, value, default, stored 0,
/// two 32-byte labels, the 64-byte learned expression "Unassigned", reserved.
inline QByteArray twoStateBytes(bool value, bool defaultValue, const char* off, const char* on)
{
    QByteArray b(144, '\0');
    b[9] = 1;
    b[10] = 1;
    b[12] = char(value);
    b[13] = char(defaultValue);
    b.replace(15, int(qstrlen(off)), off);
    b.replace(47, int(qstrlen(on)), on);
    b.replace(79, 10, "Unassigned");
    return b;
}

inline QByteArray bytesOf(const State& s)
{
    return QByteArray(s.data(), s._size);
}

inline State byteArray(const QByteArray& bytes)
{
    return State(StateType::ByteArray, bytes.size(), bytes.constData());
}

inline State gain(double v) { return DoubleTranslator::createInitialState(v); }
inline State text(const char* t) { return StringTranslator::createInitialState(t, false); }
inline State flag(bool on) { return TwoStateTranslator::createInitialState(on, false, "Off", "On"); }

inline double gainOf(Property* p)
{
    auto* t = p ? qobject_cast<DoubleTranslator*>(p->translator()) : nullptr;
    return t ? t->value() : -1.0;
}

inline QByteArray readAll(const QString& fileName)
{
    QFile f(fileName);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

/// A state node that records, in a shared log, every state it hears.
class HearingNode : public StateNode
{
public:
    HearingNode(qel::INode* parent, const std::string& name, StateMap* map, std::vector<std::string>* log)
        : StateNode(parent, name, map, parent != nullptr), m_log(log)
    {
    }
    void stateChanged(Property* p) override
    {
        if (m_log)
            m_log->push_back(p->path().str());
    }

private:
    std::vector<std::string>* m_log;
};

/// A mixer channel: listed "Gain" and "Label", unlisted "Meter", all heard.
class Channel : public HearingNode
{
public:
    Channel(StateNode* mixer, const std::string& name, std::vector<std::string>* log)
        : HearingNode(mixer, name, mixer->stateMap(), log)
    {
        gainState = addState("Gain", gain(0.5), Observe | Listed);
        labelState = addState("Label", text(""), Observe | Listed);
        meterState = addState("Meter", gain(0.0), Observe);
    }
    qel::refptr<Property> gainState, labelState, meterState;
};

/// Makes a Channel for every "Channel" name listed in the mixer's children,
/// deletes it when the name leaves.
class ChannelFactory : public ChildListTranslator::ChildFactory
{
public:
    ChannelFactory(StateNode* mixer, std::vector<std::string>* log)
        : ChildFactory(mixer->childrenProperty()), m_mixer(mixer), m_log(log)
    {
    }
    State createChild(const char* name, const char* type) override
    {
        if (std::string(type) == "Channel")
            channels[name] = std::make_unique<Channel>(m_mixer, name, m_log);
        return State();
    }
    bool destroyChild(const char* name) override
    {
        channels.erase(name);
        return true;
    }
    Channel* channel(const std::string& name) const
    {
        auto it = channels.find(name);
        return it == channels.end() ? nullptr : it->second.get();
    }
    std::map<std::string, std::unique_ptr<Channel>> channels;

private:
    StateNode* m_mixer;
    std::vector<std::string>* m_log;
};

/// The progress of a load: notes at every step what `done` says the load
/// has done by then, and asks the load to stop once `stopWhen` says so.
struct WatchingProgress : LoadProgress
{
    void progress(float, const QString&) override { seen.push_back(done()); }
    bool stopped() const override { return stopWhen && stopWhen(); }

    std::function<int()> done;
    std::function<bool()> stopWhen;
    std::vector<int> seen;
};

/// Client (root) / Mixer with a channel factory and a listed "Mute".
struct SessionTree
{
    explicit SessionTree(StateMap* map, std::vector<std::string>* log = nullptr)
        : client(nullptr, "Client", map, log), mixer(&client, "Mixer", map, log)
    {
        mute = mixer.addState("Mute", flag(false), StateNode::Observe | StateNode::Listed);
        factory = qel::refptr<ChannelFactory>(new ChannelFactory(&mixer, log));
    }
    ~SessionTree()
    {
        factory->removeFromProperty();
        factory->channels.clear();
    }
    /// Adds a channel the way the application does: through the list.
    Channel* addChannel(const std::string& name)
    {
        mixer.childList()->addChild(name.c_str(), "Channel");
        return factory->channel(name);
    }

    HearingNode client;
    HearingNode mixer;
    qel::refptr<Property> mute;
    qel::refptr<ChannelFactory> factory;
};

} // namespace varnel::test
