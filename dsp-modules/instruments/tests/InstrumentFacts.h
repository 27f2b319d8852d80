#pragma once
// What the contract suite needs to know of each instrument type beyond the
// contract itself: one row per type. A type joins the suite by being
// registered and by getting its row here; a type without a row fails the
// suite, so that no instrument is checked against another's facts.

namespace k7instrumenttest {
class InstrumentRig;
}

namespace instrumenttest {

struct InstrumentFacts
{
    const char* type;
    /// Voices that sound at once at the type's default settings: notes
    /// beyond it steal. 0: the type keeps no voices in the pool (it plays
    /// its held notes itself).
    int polyphony;
    /// After a note-off the output falls silent within this time.
    double tailSeconds;
    /// After All Sound Off (CC 120) the output falls silent within this time.
    double cutSeconds;
    /// A note that sounds at the default settings, at velocity 100.
    int referenceNote;
    /// Its fundamental in Hz; 0 for a type without a pitch of its own.
    double referenceHz;
    /// The largest second difference allowed while voices are stolen, for
    /// notes at the reference level (a steal that clicks shows as a step
    /// far above the tones' own).
    float stealClickBound;
    /// What the suite sets before it plays (null: nothing), so that the
    /// type's notes alone are heard.
    void (*setUp)(k7instrumenttest::InstrumentRig& rig) = nullptr;
};

/// The row of a type; null when it has none.
const InstrumentFacts* instrumentFacts(const char* type);

} // namespace instrumenttest
