#include "PlexaPhraseCommands.h"

#include "K7Base/k7Random.h"

#include <algorithm>

namespace {

enum class Action : uint8_t {
    None,
    /// Variation `argument` (0..3: A..D).
    Variation,
    NextVariation,
    RandomVariation,
    /// Preset row `argument`.
    Preset,
    RandomPreset,
    /// `argument` octaves.
    Octave,
    /// `argument` octaves more (within -3..+3).
    OctaveStep,
    /// -1, 0 or +1 octave, drawn.
    RandomOctave,
    /// `argument` percent of the written velocity.
    VelocityPercent,
    /// `argument` more velocity (within -112..+112).
    VelocityStep,
    Humanise,
    NoHumanise,
    /// Everything as written.
    Reset,
};

struct Command
{
    Action action;
    int16_t argument;
};

// Code to action, from 0x24 (C1 as a key) on.
constexpr Command kCommands[PlexaPhraseCommands::CodeCount] = {
    {Action::Variation, 0},         // 0x24 variation A
    {Action::Variation, 1},         // 0x25 variation B
    {Action::Variation, 2},         // 0x26 variation C
    {Action::Variation, 3},         // 0x27 variation D
    {Action::NextVariation, 0},     // 0x28 the next variation (D goes back to A)
    {Action::RandomVariation, 0},   // 0x29 a variation drawn
    {Action::None, 0},              // 0x2A
    {Action::None, 0},              // 0x2B
    {Action::Preset, 0},            // 0x2C preset 0: as written
    {Action::Preset, 1},            // 0x2D preset 1
    {Action::Preset, 2},            // 0x2E preset 2
    {Action::Preset, 3},            // 0x2F preset 3
    {Action::Preset, 4},            // 0x30 preset 4
    {Action::Preset, 5},            // 0x31 preset 5
    {Action::Preset, 6},            // 0x32 preset 6
    {Action::Preset, 7},            // 0x33 preset 7
    {Action::Preset, 8},            // 0x34 preset 8
    {Action::Preset, 9},            // 0x35 preset 9
    {Action::RandomPreset, 0},      // 0x36 a preset drawn
    {Action::None, 0},              // 0x37
    {Action::Octave, -2},           // 0x38 two octaves down
    {Action::Octave, -1},           // 0x39 one octave down
    {Action::Octave, 0},            // 0x3A as written
    {Action::Octave, 1},            // 0x3B one octave up
    {Action::Octave, 2},            // 0x3C two octaves up
    {Action::OctaveStep, 1},        // 0x3D an octave higher than now
    {Action::OctaveStep, -1},       // 0x3E an octave lower than now
    {Action::RandomOctave, 0},      // 0x3F an octave drawn: -1, 0 or +1
    {Action::VelocityPercent, 25},  // 0x40 velocity 25 % of the written
    {Action::VelocityPercent, 50},  // 0x41 50 %
    {Action::VelocityPercent, 75},  // 0x42 75 %
    {Action::VelocityPercent, 100}, // 0x43 100 %
    {Action::VelocityPercent, 125}, // 0x44 125 %
    {Action::VelocityPercent, 150}, // 0x45 150 %
    {Action::VelocityPercent, 175}, // 0x46 175 %
    {Action::VelocityPercent, 200}, // 0x47 200 %
    {Action::VelocityStep, 16},     // 0x48 velocity 16 higher than now
    {Action::VelocityStep, -16},    // 0x49 velocity 16 lower than now
    {Action::Humanise, 0},          // 0x4A each note's velocity moves by a random -12..+12
    {Action::NoHumanise, 0},        // 0x4B velocities as computed again
    {Action::None, 0},              // 0x4C
    {Action::None, 0},              // 0x4D
    {Action::None, 0},              // 0x4E
    {Action::None, 0},              // 0x4F
    {Action::Reset, 0},             // 0x50 variation A, preset 0, no octave, velocity as written
    {Action::None, 0},              // 0x51
    {Action::None, 0},              // 0x52
    {Action::None, 0},              // 0x53
    {Action::None, 0},              // 0x54
    {Action::None, 0},              // 0x55
    {Action::None, 0},              // 0x56
    {Action::None, 0},              // 0x57
    {Action::None, 0},              // 0x58
    {Action::None, 0},              // 0x59
    {Action::None, 0},              // 0x5A
    {Action::None, 0},              // 0x5B
    {Action::None, 0},              // 0x5C
    {Action::None, 0},              // 0x5D
    {Action::None, 0},              // 0x5E
    {Action::None, 0},              // 0x5F
};

// Velocity factors for the four steps of a unit.
constexpr float kPresets[PlexaPhraseCommands::PresetCount][PlexaPhraseCommands::PresetSteps] = {
    {1.0f, 1.0f, 1.0f, 1.0f},    // 0 as written
    {1.0f, 0.5f, 0.75f, 0.5f},   // 1 strong on the beat, medium on the half
    {0.5f, 1.0f, 0.5f, 1.0f},    // 2 off-beat accents
    {1.0f, 0.6f, 0.6f, 0.6f},    // 3 the first step accented
    {0.6f, 0.6f, 1.0f, 0.6f},    // 4 the third step accented
    {1.0f, 0.0f, 1.0f, 0.0f},    // 5 eighths: the second and fourth steps silent
    {1.0f, 0.0f, 0.0f, 0.0f},    // 6 quarters: the first step alone
    {0.0f, 1.0f, 0.0f, 1.0f},    // 7 the off-beats alone
    {1.0f, 1.0f, 0.0f, 1.0f},    // 8 a gap on the third step
    {1.0f, 0.8f, 0.6f, 0.4f},    // 9 fading through the unit
};

constexpr int kMaxOctave = 3;
constexpr int kMaxVelocityOffset = 112;
constexpr int kHumaniseSpread = 12;
/// Events on channels 2..5 (zero-based 1..4) belong to variations A..D.
constexpr int kFirstVariationChannel = 1;

} // namespace

bool PlexaPhraseCommands::isCommand(const uint8_t message[3])
{
    return message[0] == CommandStatus && message[1] >= FirstCode && message[1] <= LastCode;
}

void PlexaPhraseCommands::apply(int code, K7Rand15& random)
{
    if (code < FirstCode || code > LastCode)
        return;
    const Command& command = kCommands[code - FirstCode];
    State& s = m_state;
    switch (command.action) {
    case Action::None:
        break;
    case Action::Variation:
        s.variation = command.argument;
        break;
    case Action::NextVariation:
        s.variation = (s.variation + 1) % VariationCount;
        break;
    case Action::RandomVariation:
        s.variation = random.next() % VariationCount;
        break;
    case Action::Preset:
        s.preset = command.argument;
        break;
    case Action::RandomPreset:
        s.preset = random.next() % PresetCount;
        break;
    case Action::Octave:
        s.octave = command.argument;
        break;
    case Action::OctaveStep:
        s.octave = std::clamp(s.octave + command.argument, -kMaxOctave, kMaxOctave);
        break;
    case Action::RandomOctave:
        s.octave = random.next() % 3 - 1;
        break;
    case Action::VelocityPercent:
        s.velocityPercent = command.argument;
        break;
    case Action::VelocityStep:
        s.velocityOffset = std::clamp(s.velocityOffset + command.argument, -kMaxVelocityOffset, kMaxVelocityOffset);
        break;
    case Action::Humanise:
        s.humanise = true;
        break;
    case Action::NoHumanise:
        s.humanise = false;
        break;
    case Action::Reset:
        s = State{};
        break;
    }
}

bool PlexaPhraseCommands::sounds(int channel) const
{
    const int variation = channel - kFirstVariationChannel;
    return variation < 0 || variation >= VariationCount || variation == m_state.variation;
}

int PlexaPhraseCommands::velocity(int velocity, int step, K7Rand15& random) const
{
    const float factor = kPresets[m_state.preset][step & (PresetSteps - 1)];
    if (factor <= 0.0f)
        return 0;
    int v = velocity * m_state.velocityPercent / 100 + m_state.velocityOffset;
    if (m_state.humanise)
        v += random.next() % (2 * kHumaniseSpread + 1) - kHumaniseSpread;
    v = std::clamp(v, 1, 127);
    return std::clamp(int(float(v) * factor), 1, 127);
}
