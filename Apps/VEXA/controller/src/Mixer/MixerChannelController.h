#pragma once
// The node of one mixer channel, "/Client/Mixer/<name>": it turns the
// user's settings of the channel into the engine channel's routes and slots.
//
// - Gains: Volume (a fader whose unnormalised value is the linear gain, 0.7
//   giving 1.0), Pan, Mute and the aux-send levels become the target gains
//   of the channel's main route (ChannelDelegate::panLaw) and of each send
//   (the main gains times the send level). A silenced channel's routes get 0.
// - Silence, one rule for the sound and for IsMuted: the channel is silent
//   when it is muted and not soloed, or when other channels' solo mutes it
//   (the mixer node's solo logic, MixerController::channelSoloChanged).
//   IsMuted and the Solo value are mirrored into the slot instruments.
//   While an export renders a stem (setRendering), the sound alone follows
//   the export: the states, IsMuted and the solo logic stay the user's.
// - Slots: Instrument<n> names the instrument or effect of slot n (1: the
//   instrument, then the insert effects); the node follows that instrument's
//   AudioProcessor state and has the mixer node put its processor into the
//   engine slot, or nothing for an empty or unknown id. Bypass<n> bypasses
//   the slot. NumDSPs, the slot count, never changes.
// - Meters: on every idle tick the peaks the engine measured, after the
//   main gains, become the VolumeLeft/VolumeRight meters (written only when
//   they change) and latch the two clip flags.
// - WriteMixerChannelXml: a path written there receives the channel file
//   ("channel" > "aux" with the send levels, then one "instrument" element
//   per slot that names an instrument), where the writable locations allow
//   it; the trigger returns to "" either way.
//
// The mixer node creates, routes and removes these nodes; it removes the
// routes and the engine channel before it drops a node.
//
// Threads: GUI thread (the state map's owner thread). Gains reach the audio
// thread as single float stores; slots and routes through the engine
// channel's published copies.

#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class ChannelDelegate;
class ChannelDelegateController;
class MixerChannel;
class MixerController;
class QXmlStreamWriter;
class SimpleFilter;
class UndoManager;

class MixerChannelController : public virtual qel::refcounted, public StateNode
{
public:
    /// Whether other channels' solo may mute this one.
    /// What an export makes of the channel's sound (setRendering).
    enum class Rendering {
        /// As the states say.
        AsSet,
        /// Heard, whatever Mute and the solos say.
        Alone,
        /// Silent.
        Silent,
    };

    enum class Soloing {
        /// A visible instrument channel: muted while others are soloed.
        Soloable,
        /// A fixed channel ("Metronome", "Preview", the shared channels).
        Unaffected,
    };

    /// Builds the node `name` below `parent` (listing it there), its states
    /// (a session being restored supplies the listed ones), the main route on
    /// the engine channel's output, then reacts once to each state, which
    /// binds every slot. Then the aux sends `sends` ("<aux channel>-<i>"),
    /// each a level at 0 and a route on this channel's output; the caller
    /// adds their routes (sends(), in that order) to the auxiliary channels'
    /// inputs.
    MixerChannelController(qel::INode* parent, const QString& name, StateMap* map, int slotCount,
                           MixerChannel* engineChannel, MixerController* mixer, UndoManager* undoManager,
                           Soloing soloing, const std::vector<std::string>& sends = {});
    ~MixerChannelController() override;

    /// The gains of the main route and of every send, from the settings.
    void updateGains();
    /// IsMuted, and the mute and solo values of the slot instruments.
    void updateMuteState();
    /// The mixer's solo logic: this channel is soloed. Switching it on ends
    /// its mute by solo.
    void setSoloed(bool soloed);
    bool isSoloed() const { return m_soloed; }
    /// The mixer's solo logic: other channels' solo mutes this one. Nothing
    /// for a channel that solo does not affect or whose MuteSoloSafe is on.
    void setMutedBySolo(bool muted);
    bool isMutedBySolo() const { return m_mutedBySolo; }
    bool isMuteSoloSafe() const;
    void setMuteSoloSafe(bool safe);
    /// Whether other channels' solo may mute this one (Soloing::Soloable).
    bool isSoloable() const { return m_soloing == Soloing::Soloable; }
    /// The export's say over the sound (the gains) alone; no state changes.
    void setRendering(Rendering rendering);
    /// Whether a slot names the instrument `id` (exact; an empty id names
    /// none).
    bool hasInstrument(const QString& id) const;

    MixerChannel* engineChannel() const { return m_engineChannel.get(); }
    ChannelDelegate* mainDelegate() const { return m_mainDelegate.get(); }
    const std::vector<qel::refptr<ChannelDelegateController>>& sends() const { return m_sends; }
    int slotCount() const { return int(m_slots.size()); }

    /// One idle tick of the meters and clip latches.
    void updateMeters();
    /// The engine channel stops the sound of its slots in its next block.
    void requestStop();

    /// The channel file at `path`, where the writable locations allow it;
    /// false (with a warning) otherwise.
    bool writeChannelXml(const QString& path);
    /// The "aux" element with one state per send; nothing for null.
    void writeAuxXml(QXmlStreamWriter* writer) const;
    /// The id in slot `index` (from 0); "" when empty or out of range.
    QString slotInstrument(int index) const;
    /// The slot ids, in slot order, that name an existing instrument.
    QStringList instrumentIds() const;

    /// The displayed level of a post-fader peak: 0 below 1e-6, else
    /// 0.14 ln(peak) + 0.95 (0 dBFS shows 0.95).
    static float meterLevel(float peak);
    /// The next meter value: up at once, held while the level holds, down
    /// by at most 0.08 per tick (to the level, not past it); within 0..1.
    static float smoothMeter(float level, float previous);

    void stateChanged(Property* property) override;

private:
    struct Slot
    {
        qel::refptr<Property> instrument;
        /// The AudioProcessor state of the instrument named; null while empty.
        qel::refptr<Property> processor;
        qel::refptr<Property> bypass;
    };

    /// The channel's own states, then the sends' levels; all listed names
    /// join the node's list first, in one change.
    void createStates(int slotCount, const std::vector<std::string>& sends);
    /// A send "<aux channel>-<i>" at level 0: its property, its route on
    /// this channel's output. Answers the route.
    ChannelDelegate* addSend(const QString& name);
    /// IsMuted's value and the Solo value into the instrument `id`'s
    /// InstrumentMuted and InstrumentIsSolo; nothing for "".
    void mirrorMuteState(const QString& id);
    /// Follows the instrument Instrument<n+1> names now.
    void followSlotInstrument(Slot& slot, int index);
    void placeSlotProcessor(const Slot& slot, int index);
    bool reactToSlot(Property* property);
    /// Silent: muted and not soloed, or muted by others' solo.
    bool isSilenced() const;
    /// Whether the channel sounds: as the export renders it, else
    /// !isSilenced().
    bool isSounding() const;
    bool writeMeter(Property* meter, float value, float& published);

    qel::refptr<Property> m_name;
    qel::refptr<Property> m_volume;
    qel::refptr<Property> m_pan;
    qel::refptr<Property> m_mute;
    qel::refptr<Property> m_solo;
    qel::refptr<Property> m_guiOpen;
    qel::refptr<Property> m_leftClipped;
    qel::refptr<Property> m_rightClipped;
    qel::refptr<Property> m_volumeLeft;
    qel::refptr<Property> m_volumeRight;
    qel::refptr<Property> m_mutedByVolume;
    qel::refptr<Property> m_muteSoloSafe;
    qel::refptr<Property> m_isMuted;
    qel::refptr<Property> m_writeChannelXml;
    qel::refptr<Property> m_numDSPs;
    qel::refptr<SimpleFilter> m_numDSPsFilter;
    std::vector<Slot> m_slots;

    UndoManager* const m_undoManager;
    const qel::refptr<MixerChannel> m_engineChannel;
    qel::weakptr<MixerController> m_mixer;
    qel::refptr<ChannelDelegate> m_mainDelegate;
    std::vector<qel::refptr<ChannelDelegateController>> m_sends;

    bool m_soloed = false;
    bool m_soloOn = false;
    bool m_muted = false;
    bool m_mutedBySolo = false;
    /// The fader's linear gain v and the pan position p (0 left, 1 right).
    float m_gain = 0.7f;
    float m_position = 0.5f;
    float m_meterLeft = 0.0f;
    float m_meterRight = 0.0f;
    float m_publishedLeft = 0.0f;
    float m_publishedRight = 0.0f;
    const Soloing m_soloing;
    Rendering m_rendering = Rendering::AsSet;
};
