#pragma once
// The DSP module base. Every sound-processing module of the engine (each
// effect, instrument, MIDI processor, the patch and the instance) is a qvDSP:
// a node of the module tree whose parent is the patch, instance or other
// container that created it, driven by hosts only through the qelPlugin
// interfaces.
//
// Threads: process, receiveMidi and streamInfoChanged run on the audio
// thread; setParameter and getParameter on the main thread or, for values
// driven by assignments and modulation, on the audio thread. Each value is a
// 32-bit float stored and loaded whole (relaxed atomics), so a reader sees the
// old or the new value. process, receiveMidi, setParameter and getParameter
// allocate nothing and take no locks; modules size their buffers in prepare.

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"

#include "StateMap/Node.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

class qvDSP;

/// The listener of a module. A module has exactly one; the observer chain
/// fans notices out to several parties.
class qvObserver
{
public:
    /// Notification kinds.
    enum Kind {
        /// The module is about to be destroyed (index -1, value 0); holders
        /// must forget it.
        Released = 0,
        /// A host set a parameter.
        ParameterSet = 1,
        /// The module changed one of its own parameters or its presentation
        /// (type or range): re-read the value and the descriptor.
        ParameterChanged = 2,
        /// A module event; index is a four-character code, the data is
        /// fetched with getData(code).
        ModuleEvent = 5,
        /// Kinds from here on belong to the patch's part list and assignments.
        FirstPatchKind = 128,
    };

    virtual void notify(qvDSP* source, int kind, int index, float value, void* data,
                        int length) = 0;
    /// Deferred work on the main thread; the base does nothing.
    virtual void idle();
    /// Whether notify may be called on any thread; the base says no.
    virtual bool acceptsAnyThread() const;
    /// The module no longer uses this listener (it installed another one or
    /// is being destroyed) and sends it nothing more. The base deletes the
    /// observer: the module owned it.
    virtual void detachedFrom(qvDSP* module);
    virtual ~qvObserver();
};

/// A container node that holds modules without being one; its parent
/// interface is inert.
class qvDSP_Parent : public qel::Node, public qelPlugin::IDSPParentInterface
{
public:
    explicit qvDSP_Parent(qel::INode* parent = nullptr, bool addToParent = false);
    ~qvDSP_Parent() override;

    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    int reservedData(int) override;
    void childParameterChanged(qelPlugin::IDSPInterface* child, int index, float value) override;
    void childNotify(qelPlugin::IDSPInterface* child, int code) override;
};

class qvDSP : public qvDSP_Parent,
              public qelPlugin::IDSPInterface,
              public qelPlugin::IMIDIInterface
{
public:
    /// One named parameter of a module, as a node attribute. Created by
    /// initParameters, owned by the module.
    class qvParameter : public qel::INode::IAttribute
    {
    public:
        qvParameter(qelPlugin::IDSPInterface* module, int index)
            : m_module(module), m_index(index)
        {
        }
        qelPlugin::IDSPInterface* module() const { return m_module; }
        int index() const { return m_index; }

    private:
        qelPlugin::IDSPInterface* m_module;
        int32_t m_index;
    };

    /// Builds the node without a parent; a non-null parent then becomes the
    /// node's parent and gets addChild(this). When the parent is a container
    /// node or a module, its parent interface answers this module's data
    /// requests.
    qvDSP(qel::INode* parent, qvStreamInfo* info);
    /// Deletes the parameter attributes, the values and the listener, then
    /// leaves the parent's child list.
    ~qvDSP() override;

    // -- IDSPParentInterface (both faces reach these) -------------------------

    /// The base refuses every id.
    bool setData(int id, const void* data, int length) override;
    /// The base refuses every id: null, length 0.
    const void* getData(int id, int& length) override;
    /// What a saved part document holds for the data row `id`: getData's
    /// answer unless a module answers a row with more than what it takes
    /// back (a live counter, a pointer), in which case it gives here only
    /// what setData reads.
    virtual const void* getSavedData(int id, int& length) { return getData(id, length); }
    int reservedData(int) override;
    /// Hands a child module's report to onChildParameterChanged.
    void childParameterChanged(qelPlugin::IDSPInterface* child, int index, float value) override;
    void childNotify(qelPlugin::IDSPInterface* child, int code) override;

    // -- IDSPInterface ---------------------------------------------------------

    void release() final;
    bool setStreamInfo(qelPlugin::IStreamInfoInterface* info) final;
    /// The base ignores stream changes.
    void streamInfoChanged(int flags, double value) override;
    /// The base answers only ClearOutputs: it clears the bit and zeroes frames
    /// from offset in the first min(output channels, 6) outputs.
    void process(float** in, float** out, int frames, unsigned* flags, int offset) override;
    int getParameterCount(bool all) const final;
    /// Stores the value, limited to 0..1, and tells the listener (kind 1).
    /// Modules convert into their own units first, then call this. An index
    /// outside the table or a NaN changes nothing.
    void setParameter(int index, float value) override;
    /// The stored value; 0 for an index outside the table.
    float getParameter(int index) const override;
    /// The table row; null before initParameters and outside the table.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;
    float reservedParameter(int index, int& out) override;

    // -- IMIDIInterface ----------------------------------------------------------

    bool receiveMidiOnBus(const uint8_t* event, int bus, bool flag) override;
    /// The base consumes nothing.
    bool receiveMidi(const uint8_t* event) override;
    /// Runs the listener's idle work.
    void idle() override;

    // -- Module operations ------------------------------------------------------

    /// Takes the stream information when not null (null keeps the previous
    /// one) and answers true. Modules size buffers and recompute
    /// rate-dependent constants here, then call the base.
    virtual bool prepare(qvStreamInfo* info);
    virtual bool isActive() const;
    /// Index of the row whose identifier equals id (exact), searching from
    /// start to the end, then from 0 to start - 1; -1 when none or id is null.
    /// Rows come through getParameterDescriptor, so overrides count.
    virtual int findParameter(const char* id, int start = 0) const;
    /// Every row's default into the values; answers the total count. No notice.
    virtual int resetToDefaults();
    virtual void onChildParameterChanged(qvDSP* child, int index, float value);
    /// The parameter attributes in identifier order.
    virtual std::vector<qvParameter*> parameters() const;
    virtual qvParameter* parameter(const std::string& id) const;
    virtual bool hasParameter(const std::string& id) const;

    /// Called by each module constructor with its type's static table: the
    /// first `automatable` rows are assignable, all `total` rows are stored.
    /// Values start at the row defaults ('text' rows at 0). Rows are read
    /// through getParameterDescriptor, so a module's own rows count.
    void initParameters(const ParameterDescriptor* table, int automatable, int total);
    /// Installs the listener, which the module then owns. The previous one
    /// is let go (detachedFrom; the base deletes it) once no notice is inside
    /// it any more: this waits for notices other threads are delivering to
    /// it (a notice the calling thread itself is delivering does not count).
    /// Main thread.
    void setListener(qvObserver* listener);
    /// Main thread (another thread cannot know how long the listener lives:
    /// notices go through notify).
    qvObserver* listener() const { return m_listener.load(std::memory_order_acquire); }

    qvStreamInfo* streamInfo() const { return m_streamInfo; }
    /// The container node whose parent interface answers this module's data
    /// requests; null when the parent node is of another kind.
    qvDSP_Parent* dspParent() const { return m_dspParent; }

    /// Tells the listener, when there is one. Any thread; allocates nothing
    /// and takes no lock. Modules report their own notices through it; a
    /// host may report on a module's behalf (the patch reports a part's mute
    /// and solo).
    void notify(int kind, int index, float value, void* data = nullptr, int length = 0);

protected:
    /// Stores a value without telling anyone (modules changing their own
    /// parameters notify kind 2 themselves).
    void storeValue(int index, float value)
    {
        m_values[index].store(value, std::memory_order_relaxed);
    }
    bool isValidIndex(int index) const { return index >= 0 && index < m_totalCount; }

    qvDSP_Parent* m_dspParent = nullptr;
    qvStreamInfo* m_streamInfo = nullptr;
    std::atomic<float>* m_values = nullptr;
    const ParameterDescriptor* m_descriptors = nullptr;
    int32_t m_automatableCount = 0;
    int32_t m_totalCount = 0;

private:
    void clearParameters();
    static float defaultOf(const ParameterDescriptor* row);

    std::map<std::string, qvParameter*> m_parameters;
    std::atomic<qvObserver*> m_listener{nullptr};
    /// Notices inside the listener right now (see setListener).
    std::atomic<int> m_notifying{0};
    int32_t m_valueCapacity = 0;
};
