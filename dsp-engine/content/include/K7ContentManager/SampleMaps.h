#pragma once
// Sample maps read from files: SFZ text maps (".sfz") and HALion programs
// (".fxp"). A map is a content item whose zones point at samples that it
// loads, shared, through the same content manager; each zone holds one use
// of its sample until the map is destroyed. A map keeps no file data.
//
// Built on the control thread inside content::load; afterwards read only.

#include "K7Samples/Sample.h"

#include <cstdint>
#include <vector>

class content;

/// The zones of a map, kept in a list sorted by lowKey x 128 + lowVelocity
/// (a zone goes after those with an equal value).
class ZonedSampleMap : public SampleMap
{
public:
    ~ZonedSampleMap() override;

    /// The first zone with lowKey <= key <= highKey and lowVelocity <=
    /// velocity <= highVelocity, or null.
    SampleZone* zoneFor(int key, int velocity) override;

    /// The furthest a zone's tune reaches either way, in semitones: as far
    /// as one key can lie from another. Maps clamp what their files say.
    static constexpr float kMaxTune = 127.0f;

    /// The first zone of the list (follow SampleZone::next), null for none.
    SampleZone* zones() const { return m_zones; }
    int zoneCount() const;

protected:
    explicit ZonedSampleMap(const char* path);
    /// Called once, by the constructor: takes the zones (allocated with new,
    /// in file order) and the uses of their samples, and links them in the
    /// list's order: a stable sort, so zones with an equal value keep their
    /// file order.
    void setZones(std::vector<SampleZone*> zones);

private:
    SampleZone* m_zones = nullptr;
};

/// An SFZ map. Opcodes read: sample, key, lokey, hikey, pitch_keycenter,
/// lovel, hivel, transpose, tune, volume and pitch_keytrack, under the
/// headers <group> and <region>; others are skipped. Sample paths are
/// relative to the map's folder unless absolute. Keys and velocities are
/// limited to 0..127.
class SampleMapSFZ : public ZonedSampleMap
{
public:
    /// Parses size bytes of text (allocated with new[]; freed here) and loads
    /// each region's sample through manager. Regions whose sample does not
    /// load as a Sample are skipped.
    SampleMapSFZ(const char* path, char* text, int32_t size, content* manager);
};

/// A HALion program in an ".fxp" file. Each sample record becomes a zone;
/// every field is read only inside its record, and a zone whose fields lie
/// outside it is dropped, as are zones with a highest velocity of 0, a gain
/// of 0 or less, or no sample that loads.
class SampleMapHalion : public ZonedSampleMap
{
public:
    /// Parses the file's bytes (allocated with new[]; freed here).
    SampleMapHalion(const char* path, char* bytes, int32_t size, content* manager);

    /// Records whose version is below this keep their fields far into the
    /// record; later versions right after the sample path.
    static constexpr uint32_t kCompactVersion = 4111;
};
