#pragma once
// Publishes chosen parameters of one module as typed states of an owning
// StateNode and keeps both sides in step: a change of the state is written
// into the module, a change the module reports is written back into the
// state with a fresh display text.
//
// The owner node creates the states as its own and observes them; being
// also a Property::Observer, it overrides stateChanged(Property*) once for
// both bases, does its own work and calls K7ParamWrapper::stateChanged.
//
// Threads: everything runs on the main thread (the state map's owner). The
// module's reports reach the wrapper through its proxy, which takes only the
// main thread: reports made on the audio thread are held by the module's
// observer chain and arrive at the module's next idle(), so the wrapper
// never writes a state or allocates on the audio thread.

#include "K7Engine/K7Flags.h"
#include "K7Engine/K7ObserverChain.h"
#include "K7Engine/qvDSP.h"

#include "StateMap/Property.h"

#include "qelBase/Refcounted.h"

#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

class StateNode;
class qvParameterType;

class K7ParamWrapper : public qvObserver
{
public:
    /// State kinds of addParameter.
    enum Kind {
        /// addParameter only: a continuous state whatever the type.
        ForceContinuous = -2,
        /// A parameter state (type 23); addParameter: let the type decide.
        Continuous = -1,
        /// A two-state "Off"/"On" (type 1).
        OnOff = 0,
        /// A string list of the type's items (type 4).
        List = 3,
    };
    /// How addParameter publishes a state.
    enum class StateOption : uint32_t {
        /// Always set to the initial value (flags 3); without it the state
        /// is listed and keeps a value already stored, e.g. from a loaded
        /// session (flags 5).
        Transient = 1,
        /// Changes the module reports are written back into the state.
        FollowModule = 2,
    };
    using StateOptions = K7Flags<StateOption>;
    /// An initial value at or below this starts from the descriptor default.
    static constexpr float DescriptorDefault = -999.0f;

    /// No module; the proxy starts detached.
    explicit K7ParamWrapper(StateNode* owner);
    /// Leaves the module's observer chain (waiting for a notice in flight)
    /// and drops the records; the states stay in the state map.
    ~K7ParamWrapper() override;

    /// From the proxy. Ignored unless source is the wrapped module: kinds 1
    /// and 2 refresh the first record of that index that follows the module,
    /// kind 5 refills every data state of that code.
    void notify(qvDSP* source, int kind, int index, float value, void* data, int length) override;
    void idle() override;
    bool acceptsAnyThread() const override;

    /// For the first record whose state is `property`, pushes the state's
    /// value into the module (only when it differs from the module's).
    virtual void stateChanged(Property* property);
    /// Wraps another module: joins its observer chain (leaving the previous
    /// one) and forgets every wrapped parameter and fixed value. Call it
    /// before adding parameters.
    virtual void setDSP(qvDSP* module);

    /// Publishes parameter `index` as the owner's state `name`. options: see
    /// StateOption. kind: see Kind. initial: a normalised value, or for a
    /// list a step index; at or below DescriptorDefault the descriptor's
    /// default. labels rename a list's items when there are as many as
    /// items; "---" entries are left out. The state's value is pushed into
    /// the module. False without a module, without a row or type for the
    /// index, or for a kind the type cannot show.
    bool addParameter(int index, const std::string& name, StateOptions options, int kind = Continuous,
                      float initial = DescriptorDefault, const QStringList& labels = QStringList());
    /// A text state (flags 2: always written, not observed, not listed)
    /// filled at once from the module's getData(code) and again on every
    /// module event `code`.
    bool addDataState(int code, const std::string& name);
    /// Imposes a value on the module: remembered (a later value for the same
    /// index replaces it) and set when the module's value differs.
    void setValue(int index, float value);
    /// Pushes every wrapped state into the module, then re-applies the fixed
    /// values that differ. After loading other content into the module.
    void syncAll();

    /// The names other parts of the program use for the same operations: a
    /// module text parameter published as a state, and the state hand-off.
    bool addParameters(int index, const std::string& name) { return addDataState(index, name); }
    void refresh(Property* property) { K7ParamWrapper::stateChanged(property); }

    qvDSP* dsp() const { return m_module; }
    StateNode* owner() const { return m_owner; }
    /// The state of the first record of `index`, or null.
    Property* stateOf(int index) const;

private:
    struct Record
    {
        int32_t kind;
        int32_t index;
        bool followModule;
        qel::refptr<Property> property;
        /// The labels the list shows in place of the type's items; empty when
        /// it shows the items.
        QStringList labels;
    };
    struct FixedValue
    {
        int32_t index;
        float value;
    };
    struct DataState
    {
        int32_t code;
        qel::refptr<Property> property;
    };

    const qvParameterType* typeOf(int index) const;
    void push(const Record& record);
    void refreshFromModule(const Record& record);
    void refill(const DataState& state);
    void setIfDifferent(int index, float value);
    /// Step of the type for an entry of the list, and back.
    static int stepOfEntry(const Record& record, int entry);
    static int entryOfStep(const Record& record, int step);

    std::vector<Record> m_records;
    std::vector<FixedValue> m_fixedValues;
    std::vector<DataState> m_dataStates;
    StateNode* m_owner;
    qvDSP* m_module = nullptr;
    qvDSPProxy m_proxy;
};

K7_FLAG_OPERATORS(K7ParamWrapper::StateOption)
