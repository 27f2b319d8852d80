/*
 * Works out which state map paths a row of knobs drives and what each knob is called.
 * propertyPaths and namePaths answer in parallel: a position in one belongs to the same position
 * in the other, so an unused place is kept as an empty path rather than dropped. The answers are
 * computed anew on each call, from the map's current state or from the fixed rows below, and no
 * result is cached here.
 */
#include "controller/Tactilink/KnobFunctions.h"

#include "controller/Tactilink/StatePaths.h"

#include <QCoreApplication>

#include <iterator>

namespace TactilinkPath = qel::Tactilink::StatePath;

namespace knobfunctions {

// Must match the context literal in the QT_TRANSLATE_NOOP marks below, or the lookup misses their
// translations; the macro marks text for extraction and translates nothing itself.
constexpr char kProcessorContext[] = "MIDI processor parameters";
constexpr char kEffectContext[] = "Effect parameter name";
/// "FXReverb"'s places in the knob list; -1: not from the knob list.
constexpr int kFxReverbKnobIndexes[qelFxReverbKnobsFunction::PlaceCount] = {0, 1, -1, -1, 2, 3, -1, -1};
/// The places of the two reverb parameters, and their names.
constexpr int kFxReverbReverbPlaces[] = {3, 7};
constexpr const char* kFxReverbReverbNames[] = {QT_TRANSLATE_NOOP("Effect parameter name", "Reverb 1"),
                                                QT_TRANSLATE_NOOP("Effect parameter name", "Reverb 2")};
/// Shown on a place of "FXReverb" that drives nothing.
constexpr char kEmptyPlace[] = "   -    ";

// The functions keep a reference to their row, so the rows must outlive them, as constants at
// namespace scope do.
const qelProcessorKnobsFunction::Row kChordRow = {
    {"/Client/MIDIProcessor/Chord/Humanize", QT_TRANSLATE_NOOP("MIDI processor parameters", "Feel")},
    {"/Client/MIDIProcessor/Chord/Speed", QT_TRANSLATE_NOOP("MIDI processor parameters", "Speed")},
    {"/Client/MIDIProcessor/Chord/Voicing", QT_TRANSLATE_NOOP("MIDI processor parameters", "Spread")},
    {"/Client/MIDIProcessor/Chord/Transpose", QT_TRANSLATE_NOOP("MIDI processor parameters", "Octave")},
};
const qelProcessorKnobsFunction::Row kPhraseRow = {
    {"/Client/MIDIProcessor/Player/Humanize", QT_TRANSLATE_NOOP("MIDI processor parameters", "Feel")},
    {"/Client/MIDIProcessor/Player/Speed", QT_TRANSLATE_NOOP("MIDI processor parameters", "Speed")},
    {"/Client/MIDIProcessor/Player/Intensity", QT_TRANSLATE_NOOP("MIDI processor parameters", "Intensity")},
    {"/Client/MIDIProcessor/Player/VelocityResponse", QT_TRANSLATE_NOOP("MIDI processor parameters", "Velocity")},
};
// The arpeggiator has three knobs; a row of four starts at its second.
const qelProcessorKnobsFunction::Row kArpRow = {
    {nullptr, nullptr},
    {"/Client/MIDIProcessor/Arp/Rate", QT_TRANSLATE_NOOP("MIDI processor parameters", "Speed")},
    {"/Client/MIDIProcessor/Arp/Mode", QT_TRANSLATE_NOOP("MIDI processor parameters", "Type")},
    {"/Client/MIDIProcessor/Arp/Octaves", QT_TRANSLATE_NOOP("MIDI processor parameters", "Octave")},
};

} // namespace knobfunctions


std::string qelSmartKnobsFunction::currentInstrumentPath() const
{
    // A preview takes precedence, and the edited clip is then not consulted at all.
    if (!stringAt(TactilinkPath::PreviewInstrumentXml).empty())
        return TactilinkPath::PreviewInstrument;
    std::string clip;
    if (!readString(TactilinkPath::EditClip, &clip) || clip.empty())
        return {};
    std::string instrument;
    if (!readString(TactilinkPath::ClipsPrefix + clip + "/InstrumentId", &instrument))
        return {};
    return TactilinkPath::InstrumentsPrefix + instrument;
}

// Appends the knob number to the given state name: for "ParamText" the six paths end in
// "/DSP/ParamText0" to "/DSP/ParamText5". Without an instrument the result is an empty list, not
// six empty paths.
qelMidiControllerFunction::Paths qelSmartKnobsFunction::knobPaths(const char* state) const
{
    const std::string instrument = currentInstrumentPath();
    if (instrument.empty())
        return {};
    Paths paths;
    for (int knob = 0; knob < KnobCount; ++knob)
        paths.push_back(instrument + "/DSP/" + state + std::to_string(knob));
    return paths;
}

qelProcessorKnobsFunction::qelProcessorKnobsFunction(StateMap* map, int32_t bankSize, const Row& row)
    : qelMidiControllerFunction(map, bankSize), m_row(row)
{
}

qelMidiControllerFunction::Paths qelProcessorKnobsFunction::propertyPaths() const
{
    Paths paths;
    // A null path becomes an empty string, so the arpeggiator's row gives an empty place, then
    // Rate, Mode and Octaves, with Rate on the second knob.
    for (const ProcessorKnob& knob : m_row)
        paths.emplace_back(knob.path ? knob.path : "");
    return paths;
}

qelMidiControllerFunction::Paths qelProcessorKnobsFunction::namePaths() const
{
    Paths paths;
    // Looked up at each call, so a translator installed later is taken into account. A place
    // without a key gets a plain empty name.
    for (const ProcessorKnob& knob : m_row)
        paths.push_back(knob.nameKey ? staticText(QCoreApplication::translate(knobfunctions::kProcessorContext, knob.nameKey))
                                     : std::string());
    return paths;
}

qelCompKnobsFunction::qelCompKnobsFunction(StateMap* map, int32_t bankSize)
    : qelProcessorKnobsFunction(map, bankSize, knobfunctions::kChordRow)
{
}

qelPhraseKnobsFunction::qelPhraseKnobsFunction(StateMap* map, int32_t bankSize)
    : qelProcessorKnobsFunction(map, bankSize, knobfunctions::kPhraseRow)
{
}

qelArpKnobsFunction::qelArpKnobsFunction(StateMap* map, int32_t bankSize)
    : qelProcessorKnobsFunction(map, bankSize, knobfunctions::kArpRow)
{
}

QString qel::Tactilink::effectParameterName(const std::string& path)
{
    // A path ending in "/Drive" gives the key "Drive". Qt returns the key itself when it finds no
    // translation, so the knob still has a name.
    const size_t slash = path.rfind('/');
    const std::string key = slash == std::string::npos ? path : path.substr(slash + 1);
    return QCoreApplication::translate(knobfunctions::kEffectContext, key.c_str());
}

qelMidiControllerFunction::Paths qelFxKnobsFunction::propertyPaths() const
{
    Paths entries;
    readList(TactilinkPath::KnobParameters, &entries);
    return entries;
}

qelMidiControllerFunction::Paths qelFxKnobsFunction::namePaths() const
{
    Paths names;
    for (const std::string& entry : propertyPaths())
        names.push_back(staticText(qel::Tactilink::effectParameterName(entry)));
    return names;
}

qelMidiControllerFunction::Paths qelReverbKnobsFunction::propertyPaths() const
{
    Paths entries;
    readList(TactilinkPath::ReverbParameters, &entries);
    return entries;
}

qelMidiControllerFunction::Paths qelReverbKnobsFunction::namePaths() const
{
    const QString word = QCoreApplication::translate(knobfunctions::kEffectContext, "Reverb");
    Paths names;
    const size_t count = propertyPaths().size();
    // The number of parameters matters here, not their paths: two entries are numbered 0 and 1,
    // whereas qelFxReverbKnobsFunction names its pair 1 and 2.
    for (size_t k = 0; k < count; ++k)
        names.push_back(staticText(QStringLiteral("%1 %2").arg(word).arg(k)));
    return names;
}

qelFxReverbKnobsFunction::Places qelFxReverbKnobsFunction::places() const
{
    Paths knobs;
    // Without the knob list no places are given, even if there are reverb parameters.
    if (!readList(TactilinkPath::KnobParameters, &knobs))
        return {};
    Places places;
    for (const int index : knobfunctions::kFxReverbKnobIndexes) {
        // Both a reserved -1 and an index past the end of a short list leave the place empty: with
        // three knob parameters, index 3 at place 5 shows the dash.
        if (index >= 0 && size_t(index) < knobs.size()) {
            places.values.push_back(knobs[size_t(index)]);
            places.names.push_back(staticText(qel::Tactilink::effectParameterName(knobs[size_t(index)])));
        } else {
            places.values.emplace_back();
            places.names.push_back(staticText(QString::fromLatin1(knobfunctions::kEmptyPlace)));
        }
    }
    Paths reverbs;
    // Both reverb parameters are placed or neither: with a single one, places 3 and 7 keep the
    // dash. The loop above has already filled all eight places, so writing by index stays within
    // bounds.
    if (readList(TactilinkPath::ReverbParameters, &reverbs) && reverbs.size() >= 2)
        for (size_t k = 0; k < std::size(knobfunctions::kFxReverbReverbPlaces); ++k) {
            const auto place = size_t(knobfunctions::kFxReverbReverbPlaces[k]);
            places.values[place] = reverbs[k];
            places.names[place] = staticText(QCoreApplication::translate(knobfunctions::kEffectContext, knobfunctions::kFxReverbReverbNames[k]));
        }
    // With four knob and two reverb parameters the order is knob 0, knob 1, empty, reverb 0, then
    // knob 2, knob 3, empty, reverb 1.
    return places;
}
