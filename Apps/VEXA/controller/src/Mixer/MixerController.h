#pragma once
// The mixer node "/Client/Mixer": owns every mixer channel node
// (MixerChannelController) as a child, builds the fixed channels and wires
// their routes in the engine mixer, adds and removes channels on request,
// runs the solo logic across the instrument channels, puts instruments'
// processors into engine slots for the channels, and drives the meters on
// the idle tick. As the export's BounceMixer it lets one channel sound
// alone for a stem through the channels' gains only, never their states.
//
// The fixed channels, in this order: "Out1" (output; its slot holds the
// output limiter, the instrument "Limiter"), "Master" (feeds Out1),
// "AUX<n>" .. "AUX1" (auxiliary, fed by two sends of every instrument
// channel, feeding Master), "Metronome" (the arranger puts the metronome
// into it) and "Preview" (the instrument "Preview" of type "Plexa"). The
// two last ones are instrument channels that stay out of Channels, the list
// of the channels the user sees, and that solo does not mute. A reset
// builds this whole set again, with the limiter, the preview instrument and
// the metronome's slot; the client fills the auxiliary channels' reverbs.
//
// Instrument channels are named by a new QUuid (braced); each has 7 slots
// and the sends "AUXk-1"/"AUXk-2" of every auxiliary channel. The node's
// "children" list and Channels are undoable: a channel that leaves or comes
// back through them (undo, a session) goes or is built by the channel
// factory (MixerChannelFactory).
//
// Threads: GUI thread (the state map's owner thread) only. The engine mixer
// and its channels take every change through their own operations, which
// publish to the audio thread; a new engine channel is complete before the
// mixer gets it, and a removed channel's routes leave the engine before the
// channel does.

#include "Bouncing/BounceMixer.h"
#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class ChannelDelegate;
class InstrumentControllerManager;
class Mixer;
class MixerChannel;
class MixerChannelController;
class MixerChannelFactory;
class QXmlStreamWriter;
class UndoManager;
class VEXAConductor;
class WritableLocations;
enum class MixerChannelType : int32_t;

class MixerController : public virtual qel::refcounted, public StateNode, public BounceMixer
{
public:
    /// Whether a channel is one the user sees and solo mutes.
    enum class Listing {
        /// Named in Channels; other channels' solo mutes it. Instrument
        /// channels only: the other kinds are never listed.
        Listed,
        Unlisted,
    };

    /// The slots of the channels the node makes, except "Out1" and
    /// "Metronome" (one each).
    static constexpr int StandardSlots = 7;

    /// While one lives (they nest), the channels added and removed join and
    /// leave the engine mixer, and their routes the engine channels' inputs,
    /// when the last one ends: one published copy per engine list for all
    /// of them, where each channel would copy every list it is in. At the
    /// end the removals go first (routes, then channels, as one removal
    /// does), then the additions (channels, then routes, as one addition
    /// does). A null node makes it do nothing.
    class WiringBatch
    {
    public:
        explicit WiringBatch(MixerController* mixer);
        ~WiringBatch();
        WiringBatch(const WiringBatch&) = delete;
        WiringBatch& operator=(const WiringBatch&) = delete;

    private:
        MixerController* const m_mixer;
    };

    /// Builds the node `name` under `parent`, its states, the fixed channels
    /// with `auxCount` auxiliary ones, the limiter and the preview channel.
    /// `instruments` may be null (no limiter, no preview instrument).
    MixerController(Mixer* mixer, InstrumentControllerManager* instruments, UndoManager* undoManager,
                    VEXAConductor* conductor, qel::INode* parent, const std::string& name, StateMap* map,
                    int auxCount);
    /// Drops the channel factory, then the channels; the engine keeps its
    /// channels (the engine mixer goes after this node).
    ~MixerController() override;

    /// Adds a channel of a known type (others are refused with a warning:
    /// false) and wires it; ActiveChannel names it.
    bool addChannel(const QString& name, MixerChannelType type, int slotCount, Listing listing);
    /// A listed instrument channel under a new braced QUuid; answers it.
    QString addChannel();
    /// addChannel(), with `instrumentId` in its first slot.
    QString addChannelForInstrument(const QString& instrumentId);
    /// A listed instrument channel of that name (the channel factory's way).
    void addNamedChannel(const QString& name);
    /// Removes the channel `name` from the node, Channels and the engine;
    /// nothing for a name that is no channel.
    void removeChannel(const QString& name);
    /// "Out1", "Master", the auxiliary channels and "Metronome".
    void buildFixedChannels();
    /// An unlisted channel that every restore keeps (StateNode::isFixed).
    void addFixedChannel(const QString& name, MixerChannelType type, int slotCount);
    /// The instrument "Limiter" (made when missing) into Out1's slot.
    void addOutputLimiter();
    /// "Preview", with the instrument "Preview" (made when missing).
    void createPreviewChannel();

    /// The first instrument channel, in creation order, that holds the
    /// instrument; "" when none does.
    QString channelIdForInstrument(const QString& instrumentId) const;
    /// The channel node `name`; null when there is none.
    MixerChannelController* channel(const QString& name) const;
    /// The display names of the instruments in the first slots of the
    /// listed channels (the instrument list), but `exceptInstrument`'s.
    QStringList instrumentNames(const QString& exceptInstrument) const;

    // -- For the channel nodes ---------------------------------------------------

    /// Puts the processor of the instrument `instrumentId` (nothing for an
    /// empty or unknown id, or one without a processor) into slot `index`
    /// (from 0) of `engineChannel`.
    void setSlotDSP(MixerChannel* engineChannel, const QString& instrumentId, int index);
    void setSlotBypass(MixerChannel* engineChannel, bool bypass, int index);
    /// Moves the processor of `instrumentId` to slot `newIndex` in the first
    /// instrument channel that holds it.
    void moveSlotDSP(const QString& instrumentId, int newIndex);
    /// The solo logic over the instrument channels, after `channel`'s Solo
    /// became `solo`.
    void channelSoloChanged(MixerChannelController* channel, bool solo);
    /// BounceMixer: `channel` alone sounds (every other channel a solo
    /// would mute is silent), or with "" every channel as its states say;
    /// the channels' gains change, no state does.
    void soundAlone(const QString& channel) override;
    /// One "instrument" element per id that names an instrument, in order.
    bool writeInstrumentElements(QXmlStreamWriter* writer, const QStringList& ids) const;
    /// Where channel files may be written: the Instruments node's locations.
    WritableLocations* writableLocations() const;

    /// Stops the sound of every channel's slots.
    void stopAllChannels();
    /// The idle tick: every channel's meters.
    void idle();
    /// Every channel goes; the whole fixed set is built again.
    void reset() override;

    void stateChanged(Property* property) override;

    using Channels = std::vector<qel::refptr<MixerChannelController>>;
    const Channels& standardChannels() const { return m_standard; }
    const Channels& auxChannels() const { return m_aux; }
    const Channels& masterChannels() const { return m_master; }
    const Channels& outputChannels() const { return m_output; }
    Mixer* mixer() const { return m_mixer.get(); }

private:
    /// The channel's setSoloed, keeping count of the soloed channels.
    void setSoloed(MixerChannelController* channel, bool soloed);
    /// Drops the repeats of a name in Channels (with a warning), first kept.
    void keepEachChannelOnce();
    static QString newChannelName();
    /// The id of the fixed instrument `id`, made with `dspType` when it does
    /// not exist; "" when it cannot be made.
    QString fixedInstrument(const QString& id, const QString& dspType);
    void wireChannel(MixerChannelController* channel, MixerChannelType type);
    /// The engine side of a channel joining and leaving, now or at the end
    /// of the wiring batch.
    void joinEngine(MixerChannel* engineChannel);
    void connectInput(MixerChannel* to, ChannelDelegate* route);
    void leaveEngine(MixerChannelController* channel);
    void publishHeldWiring();
    /// Whether Channels names `name`: walked in place, with no copy; asked
    /// again of the same list value (a session's channels being made), from
    /// its names gathered once.
    bool listsChannel(const QString& name) const;
    void setChannelState(const QString& channel, const char* state, const QString& text);
    /// Every listed channel that exists, by its Channels entry.
    std::vector<MixerChannelController*> visibleChannels() const;

    qel::refptr<MixerChannelFactory> m_channelFactory;
    qel::refptr<Mixer> m_mixer;
    qel::refptr<InstrumentControllerManager> m_instruments;
    qel::refptr<VEXAConductor> m_conductor;
    qel::refptr<Property> m_unMuteVisible;
    qel::refptr<Property> m_unSoloVisible;
    qel::refptr<Property> m_stopAll;
    qel::refptr<Property> m_activeChannel;
    qel::refptr<Property> m_channels;
    qel::refptr<Property> m_currentStandardChannel;
    qel::refptr<Property> m_addInstrumentChannel;
    qel::refptr<Property> m_removeInstrumentChannel;
    qel::refptr<Property> m_removeWithInstrumentId;
    UndoManager* const m_undoManager;
    const int m_auxCount;
    Channels m_standard;
    Channels m_aux;
    Channels m_master;
    Channels m_output;
    /// Every channel of the four lists by its name (names are unique among
    /// the node's children).
    std::unordered_map<std::string, MixerChannelController*> m_byName;

    struct HeldWiring
    {
        std::vector<qel::refptr<MixerChannel>> joining;
        std::vector<std::pair<qel::refptr<MixerChannel>, qel::refptr<ChannelDelegate>>> inputs;
        std::vector<qel::refptr<ChannelDelegate>> leavingRoutes;
        std::vector<qel::refptr<MixerChannel>> leaving;
    };
    /// Instrument channels whose Solo is on (MixerChannelController::isSoloed).
    int m_soloedChannels = 0;
    /// A channel may be muted by solo: set when one is, cleared when the
    /// last solo ends and every channel is unmuted.
    bool m_someMutedBySolo = false;
    /// The Channels value listsChannel last checked and walked (held, so its
    /// buffer is not freed and reused for another value: the same buffer is
    /// the same names, as a list's entries are never written in place), and
    /// its names once asked twice.
    mutable State m_listedValue;
    mutable std::unordered_set<std::string> m_listedNames;
    mutable bool m_listedNamesGathered = false;
    int m_wiringBatches = 0;
    HeldWiring m_held;
};
