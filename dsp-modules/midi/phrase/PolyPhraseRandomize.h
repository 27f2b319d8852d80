#pragma once
// The phrase sequencer's pattern randomiser: its settings (depth and five
// switches) and one randomisation of a phrase pattern in place.
//
// A randomisation splits the phrase's notes into chords and single-note
// voices, rebuilds each voice from two bar-long templates (a rhythm and a
// pitch contour chosen near the voice's own density, lengths, range and
// movement, the further away the deeper the setting), mixes the voice with
// its rebuild, puts the chord notes back on the new rhythm and keeps the
// notes in the key the phrase was found to be in (a scale the depth may
// widen or narrow). A per-note pass then varies level, cutoff, decay and
// pan. Pitches stay within the pattern's range 0..79; controller events
// are kept as they were.
//
// Every random draw comes from the calling thread's engine generator
// (k7Random), so seeding it repeats a randomisation exactly. Control
// thread; the object keeps nothing between calls but its settings and
// what the last call detected.

#include "phrase/PhrasePattern.h"

#include "K7Midi/PatternModels.h"

#include <vector>

class PolyPhraseRandomize : public SequencerRandomizeSettings<5>
{
public:
    /// The switches, in the order of the module's parameters.
    enum Option { Phrase = 0, Level = 1, Cutoff = 2, Decay = 3, Pan = 4, OptionCount = 5 };
    static constexpr int RhythmTemplates = 22;
    static constexpr int PitchTemplates = 32;
    static constexpr int Scales = 14;
    /// The highest pitch the pattern holds.
    static constexpr int HighestPitch = 79;

    PolyPhraseRandomize();

    /// The key the last generation found the phrase in.
    int detectedRoot() const { return m_root; }
    int detectedScale() const { return m_scale; }

    /// Randomises the pattern in place: the generation when Phrase is on,
    /// then the per-note pass.
    void randomizePattern(PhrasePattern& pattern);

    /// Whether pitch class `pc` (0..11, from the root) belongs to scale n.
    static bool inScale(int scale, int pc);
    /// A pitch moved onto scale `scale` over `root`: the nearest member,
    /// upward first; folded into 0..79.
    static int snapPitch(int pitch, int root, int scale);
    /// The first (scale, root) with the fewest notes off it.
    static void detectKey(const std::vector<PhraseEvent>& notes, int& root, int& scale);

private:
    using Notes = std::vector<PhraseEvent>;
    struct Features
    {
        float density = 0.0f;
        float meanLength = 0.0f;
        float movement = 0.0f;
        float range = 0.0f;
    };

    void generate(Notes& notes);
    void regenerate(Notes& voice) const;
    int rhythmChoice(const Notes& voice, float x) const;
    int pitchChoice(const Notes& voice, float x) const;
    /// The template nearest the voice by two features, ranked; the rank
    /// taken is `reach` of the way down.
    int nearestTemplate(const Notes& voice, float Features::*first, float Features::*second, int count,
                        float reach) const;
    Notes templatePhrase(int rhythm, int pitch) const;
    Notes mutate(const Notes& source, const Notes& pool, float x) const;
    void perNotePass(Notes& notes) const;
    Features measure(const Notes& notes, float loopEnd) const;

    Features m_features[PitchTemplates];
    PhraseEvent m_defaultNote;
    float m_loopStart = 0.0f;
    float m_loopEnd = 8.0f;
    int m_root = 0;
    int m_scale = 13;
};
