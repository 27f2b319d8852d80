/*
 * Rebuilds the knob and reverb path lists whenever an observed state changes. A notification leads
 * to refresh(), which reads the current channel, renews the set of observed slots and effect child
 * lists, computes both lists and writes those that differ. The observed set has to be renewed each
 * time because the paths depend on the channel and on which effect sits in each slot. Without a
 * state map the object stays inert and returns empty lists.
 */
#include "controller/Tactilink/EffectParameterLists.h"

#include "controller/Tactilink/DeviceValueRules.h"
#include "controller/Tactilink/StatePaths.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"

#include <algorithm>

namespace qel::Tactilink {

namespace {

constexpr char kCurrentChannel[] = "/Client/Mixer/CurrentStandardMixerChannelID";
/// A channel's insert-effect slots (slot 1 holds its instrument).
constexpr int kFirstEffectSlot = 2;
constexpr int kLastEffectSlot = 7;
/// Each auxiliary channel takes two sends from every instrument channel.
constexpr int kSendsPerAuxiliary = 2;
/// The switch every node lists for itself: on while states are copied in.
const QString kNodeCloning = QStringLiteral("IsCloning");

std::string channelState(const QString& channel, const QString& state)
{
    return StatePath::MixerPrefix + channel.toStdString() + '/' + state.toStdString();
}

std::string effectDsp(const QString& effect)
{
    return StatePath::InstrumentsPrefix + effect.toStdString() + "/DSP";
}

// A missing list, or one whose translator is of another kind, counts as having no children.
QStringList childNames(const Property* list)
{
    auto* children = list ? qobject_cast<ChildListTranslator*>(list->translator()) : nullptr;
    return children ? children->children() : QStringList();
}

} // namespace

EffectParameterLists::EffectParameterLists(StateMap* map, Property* knobs, Property* reverbs)
    : m_map(map), m_knobs(knobs), m_reverbs(reverbs)
{
    if (!m_map)
        return;
    m_currentChannel = m_map->getProperty(kCurrentChannel);
    m_currentChannel->addObserver(this, false);
    refresh();
}

// The properties hold a plain pointer to this observer and can outlive it, so each registration is
// taken back. The current channel is null when there was no map.
EffectParameterLists::~EffectParameterLists()
{
    if (m_currentChannel)
        m_currentChannel->removeObserver(this);
    for (const qel::refptr<Property>& property : m_watched)
        property->removeObserver(this);
}

// Which property changed does not matter, as refresh() works everything out anew.
void EffectParameterLists::translatorChanged(Property*, Translator*)
{
    refresh();
}

void EffectParameterLists::stateChanged(Property*)
{
    refresh();
}

void EffectParameterLists::watch(const std::string& path, std::vector<qel::refptr<Property>>& watched)
{
    qel::refptr<Property> property = m_map->getProperty(path.c_str());
    property->addObserver(this, false);
    watched.push_back(std::move(property));
}

void EffectParameterLists::refresh()
{
    // The work below can notify this observer again before it is done. Such a nested call is
    // dropped, not queued, which prevents endless recursion.
    if (!m_map || m_refreshing)
        return;
    m_refreshing = true;
    const QString channel = controllers::text(m_currentChannel.get());
    // The new watch first; then the old one ends but for what is in both
    // (a property is observed once, however often it is asked).
    std::vector<qel::refptr<Property>> watched;
    if (!channel.isEmpty())
        for (int slot = kFirstEffectSlot; slot <= kLastEffectSlot; ++slot) {
            watch(channelState(channel, QStringLiteral("Instrument%1").arg(slot)), watched);
            // Reads the slot that watch() has just appended, so this must come before the effect's
            // own list is added.
            const QString effect = controllers::text(watched.back().get());
            if (!effect.isEmpty())
                watch(effectDsp(effect) + "/children", watched);
        }
    // If only the effect in slot 3 changes, the slots stay observed and just the old effect's
    // child list is released. With no current channel the new set is empty and every old entry is
    // released.
    for (const qel::refptr<Property>& old : m_watched)
        if (std::find(watched.begin(), watched.end(), old) == watched.end())
            old->removeObserver(this);
    m_watched.swap(watched);

    const QStringList knobs = knobParameters(channel);
    // The comparison includes order, so the same parameters in a different sequence are written
    // again.
    if (controllers::entries(m_knobs.get()) != knobs)
        controllers::setEntries(m_knobs.get(), knobs);
    const QStringList reverbs = reverbParameters(channel);
    if (controllers::entries(m_reverbs.get()) != reverbs)
        controllers::setEntries(m_reverbs.get(), reverbs);
    m_refreshing = false;
}

QStringList EffectParameterLists::knobParameters(const QString& channel)
{
    QStringList paths;
    if (!m_map || channel.isEmpty())
        return paths;
    for (int slot = kFirstEffectSlot; slot <= kLastEffectSlot; ++slot) {
        const QString effect =
            controllers::text(m_map->property(channelState(channel, QStringLiteral("Instrument%1").arg(slot))).get());
        if (effect.isEmpty())
            continue;
        const std::string dsp = effectDsp(effect);
        for (const QString& name : childNames(m_map->property(dsp + "/children").get())) {
            // Being a switch, this state would pass the boundKind() test below, so it has to be
            // left out by name.
            if (name == kNodeCloning)
                continue;
            const std::string path = dsp + '/' + name.toStdString();
            // The same classification that DeviceValueRules branches on, so a path is listed only
            // if those rules know its kind.
            if (boundKind(m_map->property(path).get()) != BoundKind::Other)
                paths << QString::fromStdString(path);
        }
    }
    return paths;
}

QStringList EffectParameterLists::reverbParameters(const QString& channel)
{
    QStringList paths;
    if (!m_map || channel.isEmpty())
        return paths;
    // Has no fixed upper limit: it ends at the first auxiliary that adds no path. If AUX1 has both
    // sends, AUX2 only the first and AUX3 none, the result is three paths, and an AUX4 would not
    // be looked at.
    for (int auxiliary = 1;; ++auxiliary) {
        const int before = paths.size();
        for (int send = 1; send <= kSendsPerAuxiliary; ++send) {
            const std::string path = channelState(channel, QStringLiteral("AUX%1-%2").arg(auxiliary).arg(send));
            if (boundKind(m_map->property(path).get()) != BoundKind::Other)
                paths << QString::fromStdString(path);
        }
        if (paths.size() == before)
            return paths;
    }
}

} // namespace qel::Tactilink
