#pragma once
// Fixtures for the child-list and state-node tests: child-list payloads built
// from the byte layout, a map that can hold back modifications (as if they
// came from another thread and waited for the idle pass) and a child factory
// that logs its calls; warnings are caught by MessageCapture.

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "qelBase/ByteOrder.h"

#include "TestSupport/MessageCapture.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace varnel::test {

/// A type-5 payload from {name, type} pairs; nullptr gives length 0.
inline State childList(const std::vector<std::pair<const char*, const char*>>& entries)
{
    std::string bytes(4, '\0');
    qel::le::store<int32_t>(&bytes[0], int32_t(entries.size()));
    auto text = [&bytes](const char* t) {
        const int32_t length = t ? int32_t(std::string(t).size()) + 1 : 0;
        char len[4];
        qel::le::store<int32_t>(len, length);
        bytes.append(len, 4);
        if (t)
            bytes.append(t, size_t(length));
    };
    for (const auto& [name, type] : entries) {
        text(name);
        text(type);
    }
    return State(StateType::ChildList, int32_t(bytes.size()), bytes.data());
}

/// Holds modifications back while `defer` is on; flush() applies them in
/// order, as the idle pass does for changes made on other threads.
class DeferringMap : public StateMap
{
public:
    using StateMap::StateMap;
    void modifyPropertyState(Property* property, State delta) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (defer) {
                m_queue.emplace_back(qel::refptr<Property>(property), std::move(delta));
                return;
            }
        }
        StateMap::modifyPropertyState(property, std::move(delta));
    }
    void flush()
    {
        std::vector<std::pair<qel::refptr<Property>, State>> queue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            queue.swap(m_queue);
        }
        for (auto& [property, delta] : queue)
            StateMap::modifyPropertyState(property.get(), delta);
    }
    size_t pending()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }
    bool defer = false;

private:
    std::mutex m_mutex;
    std::vector<std::pair<qel::refptr<Property>, State>> m_queue;
};

/// Logs "create:<name>:<type>" and "destroy:<name>", with the list the
/// property holds at that moment, and runs an optional hook on create.
class LoggingFactory : public ChildListTranslator::ChildFactory
{
public:
    explicit LoggingFactory(Property* list) : ChildFactory(list) {}
    State createChild(const char* name, const char* type) override
    {
        log.push_back(std::string("create:") + name + ":" + type);
        listsSeen << ChildListTranslator::namesOf(childListProperty()->state()).join(",");
        if (onCreate)
            onCreate(name);
        return State();
    }
    bool destroyChild(const char* name) override
    {
        log.push_back(std::string("destroy:") + name);
        listsSeen << ChildListTranslator::namesOf(childListProperty()->state()).join(",");
        return true;
    }
    std::vector<std::string> log;
    QStringList listsSeen;
    std::function<void(const char*)> onCreate;
};

} // namespace varnel::test
