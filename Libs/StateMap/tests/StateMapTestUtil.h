#pragma once
// Fixtures shared by the state-map tests: a translator and factory for the
// integer-like test type, an observer that logs what it hears, and a map that
// records what it posts to its channel.

#include "StateMap/MessageHandler.h"
#include "StateMap/StateMap.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include "qelBase/ByteOrder.h"

#include <QIODevice>
#include <QObject>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace varnel::test {

/// Log shared by observers and translators, so the order across them shows.
using EventLog = std::vector<std::string>;

inline State int32State(int32_t type, int32_t value)
{
    State s(type, 4);
    qel::le::store<int32_t>(s.mutableData(), value);
    return s;
}

inline int32_t int32Of(const State& s)
{
    return s._size >= 4 ? qel::le::load<int32_t>(s.data()) : 0;
}

/// Translator for test types: understands modification 1012 (add the int32).
class TestTranslator : public Translator
{
public:
    TestTranslator(Property* p, EventLog* log) : Translator(p), m_log(log) {}
    State modifyState(State current, const State& mod) override
    {
        if (mod._type != StateType::IntegerMod)
            return current;
        return int32State(current._type, int32Of(current) + int32Of(mod));
    }
    void onStateChanged() override
    {
        if (m_log)
            m_log->push_back("translator");
        Translator::onStateChanged();
    }

private:
    EventLog* m_log;
};

/// Gives types 9 and 7 a TestTranslator; every other type none.
class TestFactory : public TranslatorFactory
{
public:
    explicit TestFactory(EventLog* log = nullptr) : m_log(log) {}
    Translator* createTranslator(Property* p) override
    {
        const int type = p->state()._type;
        if (type == StateType::Integer || type == StateType::String)
            return new TestTranslator(p, m_log);
        return nullptr;
    }
    Making making(int type) const override
    {
        return type == StateType::Integer || type == StateType::String ? Making::AtTypeChange : Making::Never;
    }

private:
    EventLog* m_log;
};

/// TestFactory whose translators are made when first asked for, counting
/// those made and those alive.
class LazyTestFactory : public TestFactory
{
public:
    explicit LazyTestFactory(EventLog* log = nullptr) : TestFactory(log) {}
    Translator* createTranslator(Property* p) override
    {
        Translator* t = TestFactory::createTranslator(p);
        if (t) {
            ++made;
            ++alive;
            QObject::connect(t, &QObject::destroyed, [this] { --alive; });
        }
        return t;
    }
    Making making(int type) const override
    {
        return TestFactory::making(type) == Making::Never ? Making::Never : Making::OnFirstAsk;
    }
    std::atomic<int> made{0};
    std::atomic<int> alive{0};
};

class RecordingObserver : public Property::Observer
{
public:
    explicit RecordingObserver(EventLog* log, std::string name = "")
        : m_log(log), m_name(std::move(name)) {}
    void translatorChanged(Property*, Translator* t) override
    {
        m_log->push_back(m_name + "T(" + (t ? "t" : "null") + ")");
    }
    void stateChanged(Property* p) override { m_log->push_back(m_name + "S:" + p->path()); }

private:
    EventLog* m_log;
    std::string m_name;
};

/// Records the channel traffic: (message type, path, State).
class RecordingMap : public StateMap
{
public:
    struct Post { int type; std::string path; State state; };
    using StateMap::StateMap;
    void postReport(const char* path, const State& s) override { posts.push_back({Report, path, s}); StateMap::postReport(path, s); }
    void postSet(const char* path, const State& s) override { posts.push_back({Set, path, s}); StateMap::postSet(path, s); }
    void postModify(const char* path, const State& s) override { posts.push_back({Modify, path, s}); StateMap::postModify(path, s); }
    std::vector<Post> posts;
};

/// Vetoes every change of the kinds it is told to.
class VetoFilter : public Property::Filter
{
public:
    VetoFilter(bool vetoStore, bool vetoModify) : m_store(vetoStore), m_modify(vetoModify) {}
    bool filter(int kind, const State&) override
    {
        ++asked;
        return kind == Store ? !m_store : !m_modify;
    }
    int asked = 0;

private:
    bool m_store, m_modify;
};

/// Frames state-channel messages by their 4-byte length prefix, as a
/// transport would.
class LengthPrefixReader : public MessageReader
{
public:
    bool readMessage(QIODevice* device, QByteArray* body) override
    {
        const qint64 start = device->pos();
        char prefix[4];
        if (device->read(prefix, 4) != 4) {
            device->seek(start);
            return false;
        }
        const quint32 length = qel::le::load<quint32>(prefix);
        if (device->bytesAvailable() < qint64(length)) {
            device->seek(start);
            return false;
        }
        *body = device->read(length);
        return true;
    }
};

} // namespace varnel::test
