/*
 * Ties states on a StateNode to the parameters of one qvDSP module, in both directions. A changed
 * state travels through stateChanged and push to the module, while a notice from the module enters
 * at notify and ends in refreshFromModule or refill, which update the state. The records that link
 * the two are made by addParameter, which needs the module given to setDSP first. Writes to the
 * module are skipped when it already holds the value, so a state refreshed from the module does
 * not write the same value back.
 */
#include "K7Engine/K7ParamWrapper.h"

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "qelBase/ByteOrder.h"

#include <cmath>
#include <cstring>

namespace {

// A label with this text hides its step: the step keeps its place in the module's numbering but
// gets no entry in the list of the state.
const QString kHidden = QStringLiteral("---");

} // namespace

K7ParamWrapper::K7ParamWrapper(StateNode* owner) : m_owner(owner), m_proxy(nullptr, this) {}

K7ParamWrapper::~K7ParamWrapper()
{
    // First out of the chain: once it returns no notice is inside this object.
    m_proxy.setDSP(nullptr);
}

void K7ParamWrapper::idle() {}

bool K7ParamWrapper::acceptsAnyThread() const
{
    return false;
}

// Records and fixed values are keyed by indexes into the module's parameter table, so they mean
// nothing to the next module and are dropped. Parameters have to be added again after each call.
void K7ParamWrapper::setDSP(qvDSP* module)
{
    m_module = module;
    m_proxy.setDSP(module);
    m_records.clear();
    m_fixedValues.clear();
}

const qvParameterType* K7ParamWrapper::typeOf(int index) const
{
    const ParameterDescriptor* row = m_module ? m_module->getParameterDescriptor(index) : nullptr;
    return row ? row->type : nullptr;
}

Property* K7ParamWrapper::stateOf(int index) const
{
    for (const Record& record : m_records) {
        if (record.index == index)
            return record.property.get();
    }
    return nullptr;
}

// Finds the module step behind a list entry by counting the labels that are not hidden. With
// labels A, ---, B, entry 1 gives step 2, because the hidden label is passed over without being
// counted. An entry beyond the visible labels gives -1. Without labels both numberings agree and
// the entry is returned unchecked.
int K7ParamWrapper::stepOfEntry(const Record& record, int entry)
{
    if (record.labels.isEmpty())
        return entry;
    int shown = 0;
    for (int position = 0; position < record.labels.size(); ++position) {
        if (record.labels[position] == kHidden)
            continue;
        if (shown++ == entry)
            return position;
    }
    return -1;
}

// The inverse of stepOfEntry: the entry is the number of visible labels before the step. With
// labels A, ---, B, step 2 gives entry 1, while the hidden step 1 gives -1.
int K7ParamWrapper::entryOfStep(const Record& record, int step)
{
    if (record.labels.isEmpty())
        return step;
    if (step < 0 || step >= record.labels.size() || record.labels[step] == kHidden)
        return -1;
    int entry = 0;
    for (int position = 0; position < step; ++position)
        entry += record.labels[position] == kHidden ? 0 : 1;
    return entry;
}

bool K7ParamWrapper::addParameter(int index, const std::string& name, StateOptions options, int kind,
                                  float initial, const QStringList& labels)
{
    if (!m_module || !m_owner)
        return false;
    const ParameterDescriptor* row = m_module->getParameterDescriptor(index);
    const qvParameterType* type = row ? row->type : nullptr;
    if (!type)
        return false;
    const auto* list = dynamic_cast<const qvParameterTypeString*>(type);
    // ForceContinuous keeps a float state even for a stepped type. Plain Continuous is only a
    // starting point and turns into OnOff or List when the type of the parameter says so.
    if (kind == ForceContinuous) {
        kind = Continuous;
    } else if (kind == Continuous) {
        if (dynamic_cast<const qvParameterTypeOnOff*>(type))
            kind = OnOff;
        else if (list)
            kind = List;
    }
    // An initial value at or below DescriptorDefault means that none was given, and the default
    // from the parameter table is used.
    const bool hasInitial = initial > DescriptorDefault;
    const float start = hasInitial ? initial : row->defaultValue;
    const int flags = options.has(StateOption::Transient) ? (StateNode::Observe | StateNode::Force)
                                : (StateNode::Observe | StateNode::Listed);

    Record record{kind, index, options.has(StateOption::FollowModule), {}, {}};
    State state;
    switch (kind) {
    case Continuous:
        state = QvParamTranslator::createInitialState(start, start, "");
        break;
    case OnOff:
        state = TwoStateTranslator::createInitialState(start > 0.0f, start > 0.0f, "Off", "On");
        break;
    case List: {
        if (!list)
            return false;
        int count = 0;
        const char* const* items = list->items(count);
        QStringList entries;
        // Labels count only if there is exactly one per item. Otherwise they are ignored and
        // record.labels stays empty, which makes entries and steps the same number.
        if (labels.size() == count) {
            record.labels = labels;
            for (const QString& label : labels) {
                if (label != kHidden)
                    entries << label;
            }
        } else {
            for (int i = 0; i < count; ++i)
                entries << QString::fromUtf8(items[i]);
        }
        // For a list, a given initial is already a step number, whereas the table default is a
        // parameter value and has to be converted.
        const int step = hasInitial ? int(initial) : list->toStep(start);
        // A hidden step has no entry and yields -1, so the first entry is selected instead.
        const int selected = std::max(0, entryOfStep(record, step));
        state = StringListTranslator::createInitialState(selected, selected, entries);
        break;
    }
    default:
        return false;
    }
    record.property = m_owner->addState(name, state, flags);
    if (!record.property)
        return false;
    // A value kept from a loaded session takes effect in the module now.
    push(record);
    m_records.push_back(std::move(record));
    return true;
}

// The code serves twice: refill asks the module for data under it, and notify compares it with the
// index of a ModuleEvent. The text is fetched once here, so it need not wait for the first event.
bool K7ParamWrapper::addDataState(int code, const std::string& name)
{
    if (!m_owner)
        return false;
    DataState data{code, m_owner->addState(name, StringTranslator::createInitialState("", false),
                                           StateNode::Force)};
    if (!data.property)
        return false;
    refill(data);
    m_dataStates.push_back(std::move(data));
    return true;
}

void K7ParamWrapper::setIfDifferent(int index, float value)
{
    if (m_module && m_module->getParameter(index) != value)
        m_module->setParameter(index, value);
}

// Sets a parameter that needs no state. The value is remembered for syncAll, and a second call for
// the same index replaces it instead of adding another entry.
void K7ParamWrapper::setValue(int index, float value)
{
    bool known = false;
    for (FixedValue& fixed : m_fixedValues) {
        if (fixed.index == index) {
            fixed.value = value;
            known = true;
        }
    }
    if (!known)
        m_fixedValues.push_back({index, value});
    setIfDifferent(index, value);
}

void K7ParamWrapper::syncAll()
{
    for (const Record& record : m_records)
        push(record);
    // Fixed values go last, so they win over a record with the same index.
    for (const FixedValue& fixed : m_fixedValues)
        setIfDifferent(fixed.index, fixed.value);
}

void K7ParamWrapper::stateChanged(Property* property)
{
    if (!property)
        return;
    for (const Record& record : m_records) {
        if (record.property.get() == property) {
            push(record);
            return;
        }
    }
}

// Reads the value from the translator of the state, and writes nothing if that translator is not
// of the class the record's kind calls for.
void K7ParamWrapper::push(const Record& record)
{
    if (!m_module || !record.property)
        return;
    Translator* translator = record.property->translator();
    float value;
    switch (record.kind) {
    case Continuous: {
        auto* parameter = qobject_cast<QvParamTranslator*>(translator);
        if (!parameter)
            return;
        value = parameter->value();
        break;
    }
    case OnOff: {
        auto* twoState = qobject_cast<TwoStateTranslator*>(translator);
        if (!twoState)
            return;
        value = twoState->state() ? 1.0f : 0.0f;
        break;
    }
    case List: {
        auto* list = qobject_cast<StringListTranslator*>(translator);
        const qvParameterType* type = typeOf(record.index);
        if (!list || !type)
            return;
        // The state stores an entry, the module expects a value: with labels A, ---, B, entry 1
        // becomes step 2 and then fromStep(2).
        const int step = stepOfEntry(record, list->currentIdx());
        if (step < 0)
            return;
        value = type->fromStep(step);
        break;
    }
    default:
        return;
    }
    setIfDifferent(record.index, value);
}

void K7ParamWrapper::notify(qvDSP* source, int kind, int index, float, void*, int)
{
    // Checked first: kinds the wrapper does not handle may arrive on any
    // thread and must not touch its fields.
    if (kind != ParameterSet && kind != ParameterChanged && kind != ModuleEvent && kind != Released)
        return;
    // Drops notices from a module other than the current one, and all of them after a release.
    if (!source || source != m_module)
        return;
    if (kind == Released) {
        // The states stay; they reach no module until the next setDSP.
        m_module = nullptr;
        return;
    }
    if (kind == ModuleEvent) {
        for (const DataState& data : m_dataStates) {
            if (data.code == index)
                refill(data);
        }
        return;
    }
    // Only records added with FollowModule take values back from the module.
    for (const Record& record : m_records) {
        if (record.index == index && record.followModule) {
            refreshFromModule(record);
            return;
        }
    }
}

// Asks the module for the value again instead of taking it from the notice. The caller has checked
// that m_module is set.
void K7ParamWrapper::refreshFromModule(const Record& record)
{
    const ParameterDescriptor* row = m_module->getParameterDescriptor(record.index);
    const qvParameterType* type = row ? row->type : nullptr;
    if (!type || !record.property)
        return;
    const float value = m_module->getParameter(record.index);
    switch (record.kind) {
    case Continuous: {
        char text[qvParameterType::TextSize];
        char unit[qvParameterType::TextSize];
        type->format(text, value);
        type->unit(unit, value);
        const size_t used = std::strlen(text);
        // The unit is cut to the space left, with one byte kept for the terminating zero: after 5
        // characters of text, TextSize - 6 remain.
        std::strncat(text, unit, sizeof text - used - 1);
        State state = QvParamTranslator::createInitialState(value, row->defaultValue, text);
        // The step count is not an argument of createInitialState, so it is stored directly in the
        // state's bytes before the state is set.
        qel::le::store<int32_t>(state.mutableData() + QvParamTranslator::Steps, type->stepCount());
        record.property->setState(state, true);
        break;
    }
    case List:
        if (auto* list = qobject_cast<StringListTranslator*>(record.property->translator())) {
            const int entry = entryOfStep(record, type->toStep(value));
            // A hidden step has no entry to select, so the list keeps its current one.
            if (entry >= 0)
                list->setCurrentIdx(entry);
        }
        break;
    default:
        break; // on/off states do not follow the module
    }
}

// Copies the module's text into the state. If the module hands out nothing, the earlier text
// stays.
void K7ParamWrapper::refill(const DataState& state)
{
    if (!m_module || !state.property)
        return;
    int length = 0;
    const void* data = m_module->getData(state.code, length);
    if (!data || length <= 0)
        return;
    const char* text = static_cast<const char*>(data);
    // Up to the terminating zero, and never past the data handed out.
    const size_t size = strnlen(text, size_t(length));
    if (auto* string = qobject_cast<StringTranslator*>(state.property->translator()))
        string->setString(QString::fromUtf8(text, int(size)));
}
