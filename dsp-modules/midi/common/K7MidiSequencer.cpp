/*
 * Keeps a pattern playing along with the host: stream changes become host moves, the position
 * advances at the end of each block, and notes can pass through a retrigger window. The rates that
 * turn frames into beats are refreshed before the hooks that may read them. While the instance is
 * being told something, a flag keeps a stream change that arrives meanwhile from moving a running
 * pattern.
 */
#include "K7Midi/K7MidiSequencer.h"

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"

#include <cmath>
#include <cstring>

namespace {

// A note-off the retrigger window sends to end a key: velocity 0x80 marks
// it as the sequencer's own, not a key let go.
constexpr uint8_t kGuardOffVelocity = 0x80;

} // namespace

K7MidiSequencer::K7MidiSequencer(qel::INode* parent, qvStreamInfo* info, double speed)
    : K7MidiPartArp(parent, info), m_speed(speed)
{
}

K7MidiSequencer::~K7MidiSequencer() = default;

void K7MidiSequencer::streamInfoChanged(int flags, double jump)
{
    // The old rate is read before refreshRates overwrites it; otherwise tempoChanged would compare
    // the new value with itself.
    const double beatsPerSample = m_rates.beatsPerSample;
    refreshRates();
    streamChanged();
    HostMove move;
    move.started = (flags & qelPlugin::TransportStarted) != 0;
    move.jumped = std::fabs(jump) > 0.01;
    move.tempoChanged = m_rates.beatsPerSample != beatsPerSample;
    if (flags & qelPlugin::TransportStopped) {
        m_hostRunning = false;
        hostStopped();
        stopPlaying();
    } else if (move.started) {
        m_hostRunning = true;
    }
    if (m_running && !m_announcing)
        followHost(move);
    publishShown();
}

void K7MidiSequencer::followHost(const HostMove& move)
{
    if (move.started || move.jumped)
        resyncToSong();
}

void K7MidiSequencer::finishBlock(const K7MidiBlock& block)
{
    blockEnded(block.frames);
    if (m_running)
        advance(block.frames * m_rates.beatsPerSample);
    // The guard ages in seconds, without the pattern speed, and also while nothing runs.
    m_guard.age(float(double(block.frames) / m_rates.sampleRate));
    publishShown();
}

void K7MidiSequencer::onQueuePrepare()
{
    refreshRates();
    streamChanged();
    formatPrepared();
    stopPlaying();
}

void K7MidiSequencer::refreshRates()
{
    m_rates.take(streamInfo(), m_speed);
}

void K7MidiSequencer::setSpeed(double speed)
{
    m_speed = speed;
    refreshRates();
}

bool K7MidiSequencer::changeSpeed(double speed)
{
    if (speed == m_speed)
        return false;
    setSpeed(speed);
    return true;
}

// Song beats count from the bar origin and are scaled by the speed: position 10 with origin 8 at
// speed 2 gives 4. Without stream info the song counts as 0.
double K7MidiSequencer::songSyncedPosition(SequencerSync sync, double loopStart, double loopLength, double current,
                                           bool restart) const
{
    const qvStreamInfo* info = streamInfo();
    const double song = info ? (info->getPosition() - info->getBarOrigin()) * m_speed : 0.0;
    return syncedPatternPosition(sync, song, m_rates.bar, loopStart, loopLength, current, restart);
}

void K7MidiSequencer::silence()
{
    queueControl(K7QueueCommand::Clear);
    const K7EngineEvent allOff(0xB0, 0x7B, 0x00);
    send(allOff.bytes);
}

// With a key still down only the flag is set, and the caller has to stop at the release; the flag
// is not cleared here.
void K7MidiSequencer::stopUnlessHeld(int keysHeld, bool& stopAtRelease)
{
    if (keysHeld > 0)
        stopAtRelease = true;
    else
        stopPlaying();
}

int K7MidiSequencer::laneStepOf(const uint8_t* event, int lanes, K7NoteEvent& step)
{
    const int lane = k7IdOf(event);
    if (event[0] != uint8_t(K7MidiKind::Note) || lane < 0 || lane >= lanes)
        return -1;
    // Copied bytewise, as the event bytes need not be aligned for the struct; step stays untouched
    // when -1 is returned.
    std::memcpy(&step, event, sizeof step);
    return lane;
}

bool K7MidiSequencer::endsAllNotes(const uint8_t* event)
{
    return (event[0] & 0xF0) == 0xB0 && (event[1] == 120 || event[1] == 123);
}

// A new trigger sends the note and a repeat of the same value sends nothing. Another value within
// the window first ends the key, then strikes again if asked. The offset is in seconds, like the
// guard's ages.
RetriggerGuard::Result K7MidiSequencer::sendGuarded(float offset, int32_t guardKey, int32_t value,
                                                    const uint8_t* note, uint8_t key, Restrike restrike)
{
    const RetriggerGuard::Result result = m_guard.check(offset, guardKey, value);
    switch (result) {
    case RetriggerGuard::NewTrigger:
        send(note);
        break;
    case RetriggerGuard::OtherValue: {
        const K7EngineEvent off(0x80, key, kGuardOffVelocity);
        send(off.bytes);
        if (restrike == Restrike::Yes)
            send(note);
        break;
    }
    case RetriggerGuard::SameAgain:
        break;
    }
    return result;
}

void K7MidiSequencer::announce(uint32_t code, const void* data, int length)
{
    m_announcing = true;
    tellInstance(code, data, length);
    m_announcing = false;
}

void K7MidiSequencer::announcePlaying(bool playing)
{
    const uint8_t on = playing ? 1 : 0;
    announce(qvFourCC("play"), &on, 1);
}

void K7MidiSequencer::announceStartAt(double position)
{
    const float at = float(position);
    announce(qvFourCC("strt"), &at, int(sizeof at));
}
