#include "K7Engine/qvDSP.h"

#include "K7Engine/K7PausePoint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

// The modules whose listener the calling thread is inside, innermost last,
// so that a listener replaced from inside one of its own notices does not
// wait for itself.
constexpr int kMaxNoticeNesting = 16;
thread_local const qvDSP* t_noticeModules[kMaxNoticeNesting];
thread_local int t_noticeDepth = 0;

int noticesOnThisThread(const qvDSP* module)
{
    int n = 0;
    for (int i = 0; i < std::min(t_noticeDepth, kMaxNoticeNesting); ++i)
        n += t_noticeModules[i] == module ? 1 : 0;
    return n;
}

} // namespace

qelPlugin::IDSPParentInterface::~IDSPParentInterface() = default;
qelPlugin::IMIDIInterface::~IMIDIInterface() = default;

// ---------------------------------------------------------------------------
// qvObserver

void qvObserver::idle() {}

bool qvObserver::acceptsAnyThread() const
{
    return false;
}

void qvObserver::detachedFrom(qvDSP*)
{
    delete this;
}

qvObserver::~qvObserver() = default;

// ---------------------------------------------------------------------------
// qvDSP_Parent

qvDSP_Parent::qvDSP_Parent(qel::INode* parent, bool addToParent) : qel::Node(parent, addToParent)
{
}

qvDSP_Parent::~qvDSP_Parent() = default;

bool qvDSP_Parent::setData(int, const void*, int)
{
    return false;
}

const void* qvDSP_Parent::getData(int, int& length)
{
    length = 0;
    return nullptr;
}

int qvDSP_Parent::reservedData(int)
{
    return 0;
}

void qvDSP_Parent::childParameterChanged(qelPlugin::IDSPInterface*, int, float) {}

void qvDSP_Parent::childNotify(qelPlugin::IDSPInterface*, int) {}

// ---------------------------------------------------------------------------
// qvDSP

qvDSP::qvDSP(qel::INode* parent, qvStreamInfo* info) : qvDSP_Parent(nullptr, false)
{
    m_streamInfo = info;
    if (parent) {
        m_dspParent = dynamic_cast<qvDSP_Parent*>(parent);
        setParent(parent);
        parent->addChild(this);
    }
}

qvDSP::~qvDSP()
{
    clearParameters();
    delete[] m_values;
    m_values = nullptr;
    if (qvObserver* listener = m_listener.exchange(nullptr, std::memory_order_acq_rel))
        listener->detachedFrom(this);
    // qel::Node's destructor then leaves the parent's child list.
}

void qvDSP::clearParameters()
{
    for (auto& entry : m_parameters)
        delete entry.second;
    m_parameters.clear();
}

bool qvDSP::setData(int, const void*, int)
{
    return false;
}

const void* qvDSP::getData(int, int& length)
{
    length = 0;
    return nullptr;
}

int qvDSP::reservedData(int)
{
    return 0;
}

void qvDSP::childParameterChanged(qelPlugin::IDSPInterface* child, int index, float value)
{
    if (qvDSP* module = dynamic_cast<qvDSP*>(child))
        onChildParameterChanged(module, index, value);
}

void qvDSP::childNotify(qelPlugin::IDSPInterface*, int) {}

void qvDSP::release()
{
    notify(qvObserver::Released, -1, 0.0f);
    delete this;
}

bool qvDSP::setStreamInfo(qelPlugin::IStreamInfoInterface* info)
{
    return prepare(dynamic_cast<qvStreamInfo*>(info));
}

void qvDSP::streamInfoChanged(int, double) {}

void qvDSP::process(float**, float** out, int frames, unsigned* flags, int offset)
{
    if (!flags || !(*flags & qelPlugin::ClearOutputs))
        return;
    *flags &= ~unsigned(qelPlugin::ClearOutputs);
    if (!out || frames <= 0)
        return;
    // Without stream information the stream has the default two channels.
    const int outputs = m_streamInfo ? m_streamInfo->getOutputChannels() : 2;
    const int channels = std::min(outputs, 6);
    for (int c = 0; c < channels; ++c) {
        if (out[c])
            std::memset(out[c] + offset, 0, sizeof(float) * std::size_t(frames));
    }
}

int qvDSP::getParameterCount(bool all) const
{
    return all ? m_totalCount : m_automatableCount;
}

void qvDSP::setParameter(int index, float value)
{
    if (!isValidIndex(index) || std::isnan(value))
        return;
    value = value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value;
    storeValue(index, value);
    notify(qvObserver::ParameterSet, index, value);
}

float qvDSP::getParameter(int index) const
{
    if (!isValidIndex(index))
        return 0.0f;
    return m_values[index].load(std::memory_order_relaxed);
}

const ParameterDescriptor* qvDSP::getParameterDescriptor(int index) const
{
    if (!m_descriptors || !isValidIndex(index))
        return nullptr;
    return &m_descriptors[index];
}

float qvDSP::reservedParameter(int, int& out)
{
    out = 0;
    return 0.0f;
}

bool qvDSP::receiveMidiOnBus(const uint8_t* event, int, bool)
{
    return receiveMidi(event);
}

bool qvDSP::receiveMidi(const uint8_t*)
{
    return false;
}

void qvDSP::idle()
{
    if (qvObserver* observer = listener())
        observer->idle();
}

bool qvDSP::prepare(qvStreamInfo* info)
{
    if (info)
        m_streamInfo = info;
    return true;
}

bool qvDSP::isActive() const
{
    return true;
}

int qvDSP::findParameter(const char* id, int start) const
{
    if (!id)
        return -1;
    const int total = m_totalCount;
    if (start < 0 || start >= total)
        start = 0;
    auto matches = [&](int i) {
        const ParameterDescriptor* row = getParameterDescriptor(i);
        return row && row->identifier && std::strcmp(row->identifier, id) == 0;
    };
    for (int i = start; i < total; ++i) {
        if (matches(i))
            return i;
    }
    for (int i = 0; i < start; ++i) {
        if (matches(i))
            return i;
    }
    return -1;
}

int qvDSP::resetToDefaults()
{
    for (int i = 0; i < m_totalCount; ++i)
        storeValue(i, defaultOf(getParameterDescriptor(i)));
    return m_totalCount;
}

float qvDSP::defaultOf(const ParameterDescriptor* row)
{
    return !row || row->kind == ParameterDescriptor::Text ? 0.0f : row->defaultValue;
}

void qvDSP::onChildParameterChanged(qvDSP*, int, float) {}

std::vector<qvDSP::qvParameter*> qvDSP::parameters() const
{
    std::vector<qvParameter*> list;
    list.reserve(m_parameters.size());
    for (const auto& entry : m_parameters)
        list.push_back(entry.second);
    return list;
}

qvDSP::qvParameter* qvDSP::parameter(const std::string& id) const
{
    const auto it = m_parameters.find(id);
    return it == m_parameters.end() ? nullptr : it->second;
}

bool qvDSP::hasParameter(const std::string& id) const
{
    return m_parameters.count(id) != 0;
}

void qvDSP::initParameters(const ParameterDescriptor* table, int automatable, int total)
{
    if (!table || total < 0)
        total = 0;
    automatable = std::max(0, std::min(automatable, total));
    // Constructor time: no other thread sees the module yet. A second call
    // with a larger table gets a larger array rather than writing past the
    // first one.
    if (!m_values || m_valueCapacity < total) {
        delete[] m_values;
        m_values = new std::atomic<float>[std::max(total, 1)];
        m_valueCapacity = total;
    }
    for (int i = 0; i < total; ++i)
        storeValue(i, 0.0f);
    m_descriptors = table;
    m_automatableCount = automatable;
    m_totalCount = total;
    clearParameters();
    // Rows come through getParameterDescriptor: some modules hand out
    // generated rows beyond their static table.
    for (int i = 0; i < total; ++i) {
        const ParameterDescriptor* row = getParameterDescriptor(i);
        storeValue(i, defaultOf(row));
        if (!row || !row->identifier)
            continue;
        qvParameter*& slot = m_parameters[row->identifier];
        delete slot; // a later row with the same identifier replaces the earlier one
        slot = new qvParameter(this, i);
    }
}

// The hand-over of a listener between notify (any thread) and setListener
// (main thread) is four sequentially consistent steps:
//   notify:      (1) count the notice in   (2) load the listener
//   setListener: (3) swap the listener     (4) load the count
// All four lie in one total order. If (2) comes after (3), the notice loads
// the new listener and never enters the old one. Otherwise (1), before (2),
// comes before (3) and so before (4): setListener sees the notice counted and
// waits until it is counted out, and the count-out (release) makes
// everything the notice did with the old listener happen before setListener
// lets it go. A weaker order on any step would allow (2) to read the old
// listener while (4) misses the count.
void qvDSP::setListener(qvObserver* listener)
{
    qvObserver* previous = m_listener.exchange(listener, std::memory_order_seq_cst);
    if (!previous || previous == listener)
        return;
    // Each wait lasts as long as the notices inside the listener now (or
    // ones that came in since, counted the same way).
    const int own = noticesOnThisThread(this);
    while (m_notifying.load(std::memory_order_seq_cst) > own) {
        K7Pause::pass(K7PausePoint::ListenerRetiring, this);
        std::this_thread::yield();
    }
    previous->detachedFrom(this);
}

void qvDSP::notify(int kind, int index, float value, void* data, int length)
{
    // Steps (1) and (2) of the hand-over with setListener (see there).
    m_notifying.fetch_add(1, std::memory_order_seq_cst);
    if (qvObserver* observer = m_listener.load(std::memory_order_seq_cst)) {
        const int depth = t_noticeDepth++;
        if (depth < kMaxNoticeNesting)
            t_noticeModules[depth] = this;
        observer->notify(this, kind, index, value, data, length);
        --t_noticeDepth;
    }
    m_notifying.fetch_sub(1, std::memory_order_release);
}
