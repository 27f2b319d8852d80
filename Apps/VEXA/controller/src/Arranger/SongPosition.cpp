/*
 * Turns a song position in quarter notes into the "bar.beat" text, and writes that text only when
 * the bar or beat differs from the pair last written.
 */
#include "Arranger/SongPosition.h"

#include "Support/PropertyValues.h"

#include "StateMap/Property.h"

#include <QString>

#include <algorithm>
#include <cmath>

namespace {

/// Beat values this close below a beat line count as on it: the position
/// is a sum of block lengths in doubles.
constexpr double kOnTheLine = 1e-9;

} // namespace

BarsAndBeats barsAndBeatsAt(double beats, double barLength, double numerator)
{
    if (!(barLength > 0.0) || !(numerator > 0.0) || !std::isfinite(barLength) || !std::isfinite(numerator)) {
        barLength = 4.0;
        numerator = 4.0;
    }
    if (!(beats > 0.0) || !std::isfinite(beats))
        return {};
    const double bars = std::floor(beats / barLength + kOnTheLine);
    const double intoBar = std::max(0.0, beats - bars * barLength);
    // One beat lasts barLength / numerator quarter notes. In 6/8, with a bar of 3.0 and 6 beats,
    // position 4.0 is 1.0 into the second bar; 1.0 / 0.5 gives 2, so the result is 2.3.
    const double beat = std::floor(intoBar / (barLength / numerator) + kOnTheLine);
    BarsAndBeats at;
    at.bar = int(std::min(bars, 1e9)) + 1;
    // The tolerance can round up to a beat past the bar's end; the cap keeps the last beat.
    at.beat = int(std::min(beat, numerator - 1.0)) + 1;
    return at;
}

SongPositionReadout::SongPositionReadout(Property* text) : m_text(text)
{
    write(m_shown);
}

void SongPositionReadout::show(double beats, double barLength, double numerator, bool playing)
{
    const BarsAndBeats at = playing ? barsAndBeatsAt(beats, barLength, numerator) : BarsAndBeats{};
    if (at.bar != m_shown.bar || at.beat != m_shown.beat)
        write(at);
}

void SongPositionReadout::write(BarsAndBeats shown)
{
    m_shown = shown;
    controllers::setText(m_text.get(), QStringLiteral("%1.%2").arg(shown.bar).arg(shown.beat));
}
