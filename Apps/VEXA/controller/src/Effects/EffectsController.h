#pragma once
// The insert effects of the standard mixer channels. An insert effect is an
// instrument node of the Instruments node whose id stands in one of a
// channel's effect slots, "/Client/Mixer/<channel>/Instrument<n>" with n from
// 2 to 7 (slot 1 holds the channel's instrument and is never touched here),
// each with its "Bypass<n>". The QML effect list counts positions from 0:
// position p is slot p + 2.
//
// The add and remove requests ("/Client/Instruments/CreateEffectWithPath",
// "RemoveEffect", "RemoveEffectButPreserveOrder") and the reorder slot act on
// the current standard channel ("/Client/Mixer/CurrentStandardMixerChannelID"),
// each as one undo step; every request returns to "" after its step. The
// instrument requests (InstrumentManager) use the whole-channel services
// inside their own steps.
//
// GUI thread only (the state map's owner thread); the channel nodes hand
// slot changes on to the audio thread.

#include "Support/Controller.h"

#include <QObject>
#include <QString>
#include <QStringList>

class InstrumentControllerManager;
class MixerController;

class EffectsController : public QObject, public Controller
{
    Q_OBJECT
public:
    /// The first and last effect slot of a standard channel.
    static constexpr int FirstEffectSlot = 2;
    static constexpr int LastEffectSlot = 7;

    EffectsController(StateMap* map, UndoManager* undoManager, InstrumentControllerManager* instruments,
                      MixerController* mixer);
    ~EffectsController() override;

    void stateChanged(Property* property) override;

    /// A new effect from the instrument file `path` in the first empty
    /// effect slot of the current standard channel; nothing when all are
    /// taken.
    void createEffectWithPath(const QString& path);
    /// Releases the effect `id` of the current standard channel; the effects
    /// behind it move up, or with `preserveOrder` its slot stays empty.
    void removeEffect(const QString& id, bool preserveOrder);
    /// Empties every effect slot of `channel` ("" for the current standard
    /// channel), releasing the effects with `releaseEffects`.
    void removeAllEffects(const QString& channel, bool releaseEffects);
    /// Every send of `channel` back to its default level (no undo step of
    /// its own).
    void resetAuxSends(const QString& channel);
    /// New effects in `target` with the parameter values of those in
    /// `source`'s slots, with their bypass values and all send levels (no
    /// undo step of its own).
    void copyEffects(const QString& source, const QString& target);
    /// copyEffects between the channels that hold the two instruments.
    void copyInstrumentEffects(const QString& sourceInstrument, const QString& targetInstrument);
    /// Moves slot `from` to slot `to` of the current standard channel, the
    /// slots between shifting by one, bypass values with their effects.
    void moveSlot(int from, int to);

    /// The parameters of the effect (or instrument) `effectId` a user sets:
    /// the states its DSP node lists ("/Client/Instruments/<id>/DSP/<name>")
    /// that hold a continuous value, an on/off switch or a list, in the
    /// node's order; not the node's own bookkeeping, its child nodes or its
    /// texts. Empty while it has no DSP node.
    Q_INVOKABLE QStringList parameterNames(const QString& effectId) const;

public slots:
    /// Moves the effect at position `indexFrom` to `indexTo` (0 to 5) as one
    /// undo step; positions outside that range change nothing.
    void onReorderEffects(int indexFrom, int indexTo);

private:
    QString currentChannel() const;
    /// "/Client/Mixer/<channel>/<state>".
    qel::refptr<Property> channelState(const QString& channel, const QString& state) const;
    int auxCount() const;

    qel::refptr<InstrumentControllerManager> m_instruments;
    qel::refptr<MixerController> m_mixer;
    qel::refptr<Property> m_createEffectWithPath;
    qel::refptr<Property> m_removeEffect;
    qel::refptr<Property> m_removeEffectButPreserveOrder;
    qel::refptr<Property> m_currentStandardChannel;
};
