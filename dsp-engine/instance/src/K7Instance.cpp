#include "K7Instance/K7Instance.h"

#include "K7Instance/K7Clock.h"
#include "K7Engine/K7Content.h"
#include "K7Engine/K7PausePoint.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7PatchParameters.h"
#include "K7Engine/K7StreamManager.h"
#include "K7Engine/K7VoiceManager.h"

#include "K7Base/k7Debug.h"
#include "K7ContentManager/ContentManager.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

namespace IP = K7InstanceParameter;
namespace PP = K7PatchParameter;

// Audio gates this thread holds (enterAudio to leaveAudio): a call made on
// the audio side may read only the list the audio thread took.
thread_local int t_audioGatesHeld = 0;

/// The patch parameter each forwarded master parameter sets.
int patchParameterOf(int master)
{
    switch (master) {
    case IP::MasterVolume: return PP::MasterVolume;
    case IP::MasterFineTune: return PP::MasterFineTune;
    case IP::MasterTranspose: return PP::MasterTranspose;
    case IP::BypassAllFX: return PP::BypassAllFX;
    default: return -1;
    }
}

int patchParameterOf(K7SysExMaster master)
{
    switch (master) {
    case K7SysExMaster::Volume: return PP::MasterVolume;
    case K7SysExMaster::FineTune: return PP::MasterFineTune;
    default: return PP::MasterTranspose;
    }
}

/// What a patch that takes over a slot keeps of the old one: its place in
/// the mix rather than its sound.
constexpr int kSlotMixerParameters[] = {PP::Mute,      PP::Solo,    PP::Level,
                                        PP::Pan,       PP::OutputBus, PP::MidiChannel,
                                        PP::MidiBus,   PP::AutomationChannel, PP::UiGroup};

/// "Label Middle C as": the note names' octave number of note 60 per step
/// (plain numbers, "C3", "C4").
constexpr int kOctaveSettings[] = {0, 3, 4};

/// The transport a newly active patch is told: position jumped, tempo and
/// signature changed, and started while the transport plays.
int announceFlags(const qvStreamInfo* info)
{
    const int flags = qelPlugin::PositionJumped | qelPlugin::TempoChanged | qelPlugin::SignatureChanged;
    return info && info->isPlaying() ? flags | qelPlugin::TransportStarted : flags;
}

} // namespace

K7ActivePatch::~K7ActivePatch()
{
    if (patch)
        patch->release();
}

K7Instance::K7Instance(qel::INode* parent, qvStreamInfo* streamInfo, content* contentManager,
                       const K7Clock* clock)
    : qvDSP(parent, streamInfo),
      m_ownedContent(contentManager ? nullptr : std::make_unique<content>()),
      m_content(contentManager ? contentManager : m_ownedContent.get()),
      m_voiceManager(std::make_unique<K7VoiceManager>()),
      m_streamManager(std::make_unique<K7StreamManager>()),
      m_budget(clock ? *clock : K7Clock::steady())
{
    k7DebugPrint(K7DebugObjectLife, "instance %p", static_cast<void*>(this));
    m_voiceManager->setProcessingGate(&m_gate);
    initParameters(IP::table(), IP::AutomatableCount, IP::Count);
    // An empty list from the start: the control thread's newest list is
    // never missing.
    m_active.publish(std::make_unique<K7ActivePatchList>());
    applyMasterDefaults();
}

K7Instance::~K7Instance()
{
    k7DebugPrint(K7DebugObjectLife, "~instance %p", static_cast<void*>(this));
    // No audio runs any more: the voices of the patches that go are freed
    // at once, not left for a block that never comes.
    m_voiceManager->setAudioRunning(false);
    // Patches first, while the services they use still exist: the lists and
    // the retired activations, then the active ones.
    m_active.clear();
    m_activations.clear();
    m_slots.clear();
}

// ---------------------------------------------------------------------------
// Patches (control thread)

K7Patch* K7Instance::createPatch(const char* xml, int length)
{
    auto* patch = new K7Patch(this, m_streamInfo, m_content, m_voiceManager.get(), m_streamManager.get());
    m_building = patch;
    const bool loaded = patch->setData(int(qvFourCC("chnk")), xml, length);
    m_building = nullptr;
    if (!loaded) {
        patch->release();
        return nullptr;
    }
    for (int master : {IP::MasterVolume, IP::MasterFineTune, IP::MasterTranspose, IP::BypassAllFX})
        patch->setParameter(patchParameterOf(master), qvDSP::getParameter(master));
    patch->setParameter(PP::SoloActive, m_solo.load(std::memory_order_relaxed) ? 1.0f : 0.0f);
    return patch;
}

K7Patch* K7Instance::createPatchFromFile(const char* path)
{
    if (!m_content || !path)
        return nullptr;
    K7ContentItem* item = m_content->load(path, K7Sharing::Private, K7LoadMode::Normal);
    if (!item)
        return nullptr;
    K7Patch* patch = item->data && item->size > 0 ? createPatch(item->data, item->size) : nullptr;
    item->release();
    return patch;
}

void K7Instance::activatePatch(K7Patch* patch)
{
    if (!patch)
        return;
    for (const std::unique_ptr<K7ActivePatch>& activation : m_activations) {
        if (activation->patch == patch)
            return;
    }
    patch->prepare(nullptr);
    auto activation = std::make_unique<K7ActivePatch>(patch);
    activation->preparedFor.store(m_formatGeneration.load(std::memory_order_relaxed), std::memory_order_relaxed);
    auto list = std::make_unique<K7ActivePatchList>();
    const K7ActivePatchList& latest = *m_active.latest();
    list->patches.reserve(latest.patches.size() + 1);
    list->patches.push_back(activation.get());
    list->patches.insert(list->patches.end(), latest.patches.begin(), latest.patches.end());
    m_activations.push_back(std::move(activation));
    publish(std::move(list), nullptr);
}

bool K7Instance::deactivatePatch(K7Patch* patch, K7Removal removal)
{
    auto found = std::find_if(m_activations.begin(), m_activations.end(),
                              [&](const std::unique_ptr<K7ActivePatch>& a) { return a->patch == patch; });
    if (!patch || found == m_activations.end())
        return false;
    if (removal == K7Removal::Fading)
        patch->setParameter(PP::Disabled, 1.0f);
    std::replace(m_slots.begin(), m_slots.end(), patch, static_cast<K7Patch*>(nullptr));

    auto list = std::make_unique<K7ActivePatchList>();
    const K7ActivePatchList& latest = *m_active.latest();
    list->patches.reserve(latest.patches.size());
    for (K7ActivePatch* a : latest.patches) {
        if (a->patch != patch)
            list->patches.push_back(a);
    }
    K7ActivePatch* leaving = found->release();
    m_activations.erase(found);
    // From here the patch may be gone (the audio thread may take the list
    // at once, and publish reclaims).
    publish(std::move(list), leaving);
    return true;
}

void K7Instance::setPatchAt(int slot, K7Patch* patch, K7SlotMixer mixer, K7Removal removal)
{
    if (slot < 0)
        return;
    if (slot >= int(m_slots.size()))
        m_slots.resize(std::size_t(slot) + 1, nullptr);
    K7Patch* old = m_slots[std::size_t(slot)];
    if (old == patch)
        return;
    if (patch && old && mixer == K7SlotMixer::KeepOld) {
        for (int parameter : kSlotMixerParameters)
            patch->setParameter(parameter, old->getParameter(parameter));
    }
    if (patch)
        activatePatch(patch);
    m_slots[std::size_t(slot)] = patch;
    if (old)
        deactivatePatch(old, removal);
}

K7Patch* K7Instance::patchAt(int slot) const
{
    return slot >= 0 && slot < int(m_slots.size()) ? m_slots[std::size_t(slot)] : nullptr;
}

int K7Instance::activeCount() const
{
    return int(m_active.latest()->patches.size());
}

void K7Instance::publish(std::unique_ptr<K7ActivePatchList> list, K7ActivePatch* leaving)
{
    m_active.publish(std::move(list), leaving);
    // A patch that arrives or leaves may bring or take the only solo.
    updateSolo(*m_active.latest());
}

template <class F>
void K7Instance::forEachLatest(F&& f) const
{
    for (K7ActivePatch* a : m_active.latest()->patches)
        f(*a->patch);
}

void K7Instance::updateSolo(const K7ActivePatchList& list)
{
    bool solo = false;
    for (const K7ActivePatch* a : list.patches)
        solo = solo || a->patch->getParameter(PP::Solo) >= 0.5f;
    m_solo.store(solo, std::memory_order_relaxed);
    // Every patch that does not know yet, not only on a change: a patch made
    // before the solo came on arrives without it.
    for (K7ActivePatch* a : list.patches) {
        if ((a->patch->getParameter(PP::SoloActive) >= 0.5f) != solo)
            a->patch->setParameter(PP::SoloActive, solo ? 1.0f : 0.0f);
    }
}

// ---------------------------------------------------------------------------
// Master parameters (control thread)

int K7Instance::parameterCount(bool all) const
{
    return all ? IP::Count : IP::AutomatableCount;
}

void K7Instance::setParameter(int index, float value)
{
    if (index >= 0 && index < IP::AutomatableCount)
        setMasterParameter(index, value);
    else
        qvDSP::setParameter(index, value);
}

void K7Instance::setMasterParameter(int index, float value)
{
    if (index < 0 || index >= IP::AutomatableCount)
        return;
    qvDSP::setParameter(index, value);
    applyMaster(index, qvDSP::getParameter(index));
}

void K7Instance::applyMaster(int index, float value)
{
    const qvParameterType* type = IP::table()[index].type;
    switch (index) {
    case IP::MasterVolume:
    case IP::MasterFineTune:
    case IP::MasterTranspose:
    case IP::BypassAllFX:
        applyToPatches(patchParameterOf(index), value);
        break;
    case IP::MaxPolyphony:
        m_voiceManager->setPolyphonyLimit(type->toStep(value));
        break;
    case IP::OctaveDisplay:
        qvParameterTypeNote::setOctaveSetting(kOctaveSettings[std::min(std::max(type->toStep(value), 0), 2)]);
        break;
    case IP::MaxCPUUsage:
        m_budget.configure(type->toValue(value), m_streamInfo ? m_streamInfo->getSampleRate() : 0.0f);
        break;
    default:
        // The knobs' controllers and the keyswitch starts are read by the
        // patches when they need them.
        break;
    }
}

void K7Instance::applyMasterDefaults()
{
    for (int i = 0; i < IP::AutomatableCount; ++i)
        applyMaster(i, IP::table()[i].defaultValue);
}

void K7Instance::applyToPatches(int patchParameter, float value)
{
    forEachLatest([&](K7Patch& patch) { patch.setParameter(patchParameter, value); });
}

float K7Instance::masterParameter(int index) const
{
    if (index < 0 || index >= IP::AutomatableCount)
        return 0.0f;
    const qvParameterType* type = IP::table()[index].type;
    const float stored = qvDSP::getParameter(index);
    switch (index) {
    case IP::MaxPolyphony:
        return type->fromStep(m_voiceManager->effectiveLimit());
    case IP::MasterVolume:
    case IP::MasterFineTune:
    case IP::MasterTranspose:
    case IP::BypassAllFX:
    case IP::MaxCPUUsage:
        return stored;
    default:
        return type->fromStep(type->toStep(stored));
    }
}

const ParameterDescriptor* K7Instance::masterDescriptor(int index) const
{
    return index >= 0 && index < IP::Count ? &IP::table()[index] : nullptr;
}

const char* K7Instance::viewGroupName(int group) const
{
    if (group < 0 || group >= IP::ViewGroupCount || m_viewGroups[group].empty())
        return nullptr;
    return m_viewGroups[group].c_str();
}

void K7Instance::setViewGroupName(int group, const char* text, int length)
{
    if (group < 0 || group >= IP::ViewGroupCount)
        return;
    std::string& name = m_viewGroups[group];
    if (!text || length < 2) {
        name.clear();
        return;
    }
    name.assign(text, strnlen(text, std::size_t(length)));
}

// ---------------------------------------------------------------------------
// Hooks

void K7Instance::afterPatches(int, int) {}
void K7Instance::programChanged(int, int, int, bool) {}
void K7Instance::gmModeChanged(int) {}

// ---------------------------------------------------------------------------
// Data messages (control thread)

bool K7Instance::setData(int id, const void* data, int length)
{
    if (id >= IP::ViewGroupName1 && id <= IP::ViewGroupName8) {
        setViewGroupName(id - IP::ViewGroupName1, static_cast<const char*>(data), length);
        return true;
    }
    const uint32_t code = uint32_t(id);
    if (code == qvFourCC("K7in"))
        return m_document.read(static_cast<const char*>(data), length);
    if (code == qvFourCC("K7so")) {
        // The control thread counts its newest list: a patch activated since
        // the last block counts too. A solo driven by MIDI comes from the
        // audio side, which may read only the list it took (idle recounts
        // the newest one after it); one learnt from a controller comes from
        // a MIDI thread, which pins the list the audio thread took against
        // the control thread's frees.
        if (t_audioGatesHeld > 0) {
            if (const K7ActivePatchList* list = m_active.current())
                updateSolo(*list);
        } else if (std::this_thread::get_id() == m_controlThread) {
            updateSolo(*m_active.latest());
        } else {
            const K7ActivePatchHandover::Reader read(m_active);
            K7Pause::pass(K7PausePoint::InstanceSoloReads, this);
            if (const K7ActivePatchList* list = read.list())
                updateSolo(*list);
        }
        return true;
    }
    if (code == qvFourCC("K7sr")) {
        bool renamed = false;
        if (data && length >= int(2 * sizeof(const char*)) && m_content) {
            const auto* paths = static_cast<const char* const*>(data);
            renamed = m_content->rename(paths[0], paths[1]);
        }
        return offerToPatches(id, data, length) || renamed;
    }
    if (code == qvFourCC("K7sd"))
        return offerToPatches(id, data, length);
    if (code == qvFourCC("play") || code == qvFourCC("strt") || code == qvFourCC("scal")
        || code == qvFourCC("nwgr"))
        return handToActivePatches(id, data, length);
    if (code == qvFourCC("auxo")) {
        if (!data || length < 8)
            return false;
        int32_t words[2];
        std::memcpy(words, data, sizeof words);
        return m_streamManager->setBusOwnBuffers(words[0], words[1] != 0);
    }
    return false;
}

bool K7Instance::offerToPatches(int id, const void* data, int length)
{
    bool accepted = false;
    for (K7Patch* patch : m_slots) {
        if (patch && patch->setData(id, data, length))
            accepted = true;
    }
    if (m_building && m_building->setData(id, data, length))
        accepted = true;
    return accepted;
}

bool K7Instance::handToActivePatches(int id, const void* data, int length)
{
    // These requests come from any thread (a MIDI thread's controller
    // among them): a Reader pins the list the audio side took last against
    // the control thread's frees, wherever the caller runs. Walking it
    // allocates nothing.
    const K7ActivePatchHandover::Reader read(m_active);
    const K7ActivePatchList* list = read.list();
    if (!list)
        return false;
    K7Pause::pass(K7PausePoint::InstanceHandsToPatches, this);
    bool accepted = false;
    for (K7ActivePatch* active : list->patches) {
        if (active->patch->setData(id, data, length))
            accepted = true;
    }
    return accepted;
}

const void* K7Instance::getData(int id, int& length)
{
    length = 0;
    if (id >= IP::ViewGroupName1 && id <= IP::ViewGroupName8) {
        const char* name = viewGroupName(id - IP::ViewGroupName1);
        if (name)
            length = int(std::strlen(name)) + 1;
        return name;
    }
    const uint32_t code = uint32_t(id);
    if (code == qvFourCC("K7in"))
        return m_document.write(&length);
    if (code == qvFourCC("K7ls") || code == qvFourCC("K7ms"))
        return collectFileLists(id, length);
    return nullptr;
}

const void* K7Instance::collectFileLists(int id, int& length)
{
    m_fileList.clear();
    for (K7Patch* patch : m_slots) {
        int n = 0;
        const auto* list = patch ? static_cast<const char*>(patch->getData(id, n)) : nullptr;
        if (list && n > 0)
            m_fileList.insert(m_fileList.end(), list, list + n);
    }
    if (m_fileList.empty())
        return nullptr;
    length = int(m_fileList.size());
    return m_fileList.data();
}

void K7Instance::onChildParameterChanged(qvDSP* child, int index, float value)
{
    // A patch asking for a change gets it at once; -1 (several changed)
    // asks for nothing.
    if (child && index >= 0)
        child->setParameter(index, value);
}

// ---------------------------------------------------------------------------
// The processing gate, counted for this thread (see t_audioGatesHeld)

bool K7Instance::enterAudio()
{
    if (!m_gate.enterAudio())
        return false;
    ++t_audioGatesHeld;
    return true;
}

void K7Instance::leaveAudio()
{
    --t_audioGatesHeld;
    m_gate.leaveAudio();
}

// ---------------------------------------------------------------------------
// Taking lists

void K7Instance::adoptPending()
{
    const int generation = m_formatGeneration.load(std::memory_order_relaxed);
    m_active.adopt([&](K7ActivePatchList& list) {
        for (K7ActivePatch* a : list.patches) {
            if (a->announced)
                continue;
            // A patch activated before a format change it missed: the one
            // prepare the audio thread may run (it sizes buffers).
            if (a->preparedFor.load(std::memory_order_relaxed) != generation) {
                a->patch->prepare(nullptr);
                a->preparedFor.store(generation, std::memory_order_relaxed);
            }
            a->patch->streamInfoChanged(announceFlags(m_streamInfo), 0.0);
            a->announced = true;
        }
    });
}

// ---------------------------------------------------------------------------
// Audio thread

void K7Instance::process(float** buffers, float**, int frames, unsigned* flags, int offset)
{
    if (!enterAudio())
        return;
    const K7VoiceManager::Load load = m_budget.check();
    if (load == K7VoiceManager::Load::Within || m_voiceManager->activeCount() > 0)
        m_voiceManager->loadLimit(load);
    const int64_t start = m_budget.blockStarted();
    m_voiceManager->beginBlock();
    adoptPending();
    if (frames > 0 && m_streamManager->beginBlock(buffers, frames, offset)) {
        {
            K7ActivePatchHandover::Walk walk(m_active);
            K7Pause::pass(K7PausePoint::InstancePatchesPinned, this);
            if (const K7ActivePatchList* list = walk.list()) {
                for (K7ActivePatch* a : list->patches)
                    a->patch->process(m_work, m_work, frames, flags, offset);
            }
        }
        afterPatches(frames, offset);
        m_streamManager->endBlock(frames, offset);
    }
    m_budget.blockEnded(start, frames);
    m_idlePasses.store(0, std::memory_order_relaxed);
    leaveAudio();
}

void K7Instance::streamInfoChanged(int flags, double value)
{
    if (!enterAudio())
        return;
    adoptPending();
    {
        K7ActivePatchHandover::Walk walk(m_active);
        if (const K7ActivePatchList* list = walk.list()) {
            for (K7ActivePatch* a : list->patches)
                a->patch->streamInfoChanged(flags, value);
        }
    }
    leaveAudio();
}

bool K7Instance::receiveMidi(const uint8_t* event)
{
    return receiveMidiOnBus(event, 0, true);
}

bool K7Instance::receiveMidiOnBus(const uint8_t* event, int bus, bool flag)
{
    if (!event || !enterAudio())
        return false;
    adoptPending();
    bool answer = false;
    const K7InstanceMidi::Action action = m_midi.decode(event);
    if (action.kind == K7InstanceMidi::Action::Forward) {
        K7ActivePatchHandover::Walk walk(m_active);
        if (const K7ActivePatchList* list = walk.list()) {
            for (K7ActivePatch* a : list->patches)
                a->patch->receiveMidiOnBus(event, bus, flag);
        }
        answer = true;
    } else {
        answer = action.kind == K7InstanceMidi::Action::Consumed;
    }
    leaveAudio();
    return answer;
}

bool K7Instance::receiveSysEx(const uint8_t* data, int length)
{
    if (!enterAudio())
        return false;
    adoptPending();
    const K7InstanceMidi::Action action = m_midi.decodeSysEx(data, length);
    switch (action.kind) {
    case K7InstanceMidi::Action::MasterValue: {
        K7ActivePatchHandover::Walk walk(m_active);
        if (const K7ActivePatchList* list = walk.list()) {
            for (K7ActivePatch* a : list->patches)
                a->patch->setParameter(patchParameterOf(action.master), action.value);
        }
        break;
    }
    case K7InstanceMidi::Action::GmMode:
        gmModeChanged(action.mode);
        break;
    default:
        break;
    }
    leaveAudio();
    return action.kind != K7InstanceMidi::Action::Refused && action.kind != K7InstanceMidi::Action::Forward;
}

// ---------------------------------------------------------------------------
// Idle and prepare

void K7Instance::idle()
{
    m_midi.takeProgramChanges([&](const K7InstanceMidi::ProgramChange& change) {
        programChanged(change.channel, change.bank, change.program, change.unchanged);
    });
    m_active.reclaim();
    if (m_idlePasses.fetch_add(1, std::memory_order_relaxed) + 1 > IdlePassesWithoutBlocks) {
        m_idlePasses.store(0, std::memory_order_relaxed);
        maintainStoppedStream();
    }
    forEachLatest([](K7Patch& patch) { patch.idle(); });
    updateSolo(*m_active.latest());
    if (m_content)
        m_content->idle();
    qvDSP::idle();
}

void K7Instance::maintainStoppedStream()
{
    // A block in progress means the stream runs after all: nothing to do.
    if (!m_gate.claimForControl())
        return;
    K7Pause::pass(K7PausePoint::InstanceIdleClaimed, this);
    // The audio side's work, done here while the gate keeps it out: serve
    // the voice pool's retirements, take the pending list, and let every
    // patch take its pending part lists. The audio counts as stopped from
    // here on (retirements then need not wait for a block); the next block
    // says otherwise.
    m_voiceManager->serveRetirements();
    m_voiceManager->setAudioRunning(false);
    adoptPending();
    {
        K7ActivePatchHandover::Walk walk(m_active);
        if (const K7ActivePatchList* list = walk.list()) {
            for (K7ActivePatch* a : list->patches)
                a->patch->process(m_work, m_work, 0, nullptr, 0);
        }
    }
    m_gate.releaseFromControl();
    m_active.reclaim();
}

bool K7Instance::prepare(qvStreamInfo* info)
{
    qvDSP::prepare(info);
    m_formatGeneration.fetch_add(1, std::memory_order_relaxed);
    const int generation = m_formatGeneration.load(std::memory_order_relaxed);
    if (m_streamInfo) {
        const int block = std::max(1, m_streamInfo->getBlockSize());
        m_streamManager->prepare(block, m_streamInfo->getOutputChannels(), m_streamInfo->getInputChannels());
        m_workMemory.assign(std::size_t(block) * WorkChannels, 0.0f);
        for (int c = 0; c < WorkChannels; ++c)
            m_work[c] = m_workMemory.data() + std::size_t(c) * std::size_t(block);
    }
    // The patches of the list the audio thread took last; one activated
    // since then is prepared when the audio thread takes it (adoptPending).
    if (const K7ActivePatchList* list = m_active.current()) {
        for (K7ActivePatch* a : list->patches) {
            a->patch->prepare(nullptr);
            a->preparedFor.store(generation, std::memory_order_relaxed);
        }
    }
    m_budget.configure(m_budget.percent(), m_streamInfo ? m_streamInfo->getSampleRate() : 0.0f);
    m_idlePasses.store(0, std::memory_order_relaxed);
    return true;
}
