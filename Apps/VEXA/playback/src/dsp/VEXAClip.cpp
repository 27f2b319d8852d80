#include "dsp/VEXAClip.h"

#include "dsp/VEXAConductor.h"
#include "dsp/ClipControllerFace.h"
#include "dsp/VEXACompoundClip.h"

#include "K7Engine/qvStreamInfo.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

/// How far before a frame a beat still lands on that frame, in frames. A
/// beat exactly on a frame (a note, the loop end, a bar line) reaches the
/// clip as a difference of song positions, each rounded to a double: it
/// comes out a few units in the last place before or after the frame.
/// Plain truncation put a hair before on the frame before: notes a frame
/// early, and, in a block ending on the loop end, the next pass's first note
/// in that block's last frame, which a bounce or a stop ending there then
/// started. The song position is counted from whole frames (the conductor),
/// so that error does not grow with playing time: after three hours it is
/// still below 1e-5 frames (the clip timing test measures it), where a
/// position summed block by block was 0.028 frames off. The lead is far too
/// small to hear.
constexpr double kGridLeadFrames = 1.0 / 64.0;

/// Beats from `beats` to the next multiple of `bar`; 0 on a bar line, also
/// one up to `lead` beats back (it lands on the same frame), and for a bar
/// of no length, which has no lines to wait for.
double clipBeatsToNextBar(double beats, double bar, double lead)
{
    if (!(bar > 0.0))
        return 0.0;
    const double past = std::fmod(beats, bar);
    if (past >= 0.0 && past < lead)
        return 0.0;
    double d = bar - past;
    if (d >= bar)
        d -= bar;
    return d;
}

} // namespace

VEXAClip::VEXAClip(VEXAConductor* conductor) : m_conductor(conductor) {}

VEXAClip::~VEXAClip() = default;

// -- Audio thread -----------------------------------------------------------------

void VEXAClip::process(int, float**, int, float**, int frames, unsigned*, int)
{
    const qvStreamInfo* info = m_conductor->getStreamInfo();
    const double span = frames * info->beatsPerSample();
    switch (getPlayState()) {
    case ClipPlayState::Stop:
        break;
    case ClipPlayState::StopImmediately:
        silence(0);
        setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
        break;
    case ClipPlayState::PlayCued:
        processCued(info->position(), span);
        // A start of a stopped transport moved the position: read it anew.
        processPending(info->position(), span);
        break;
    case ClipPlayState::PlayPending:
        processPending(info->position(), span);
        break;
    case ClipPlayState::Play:
        processPlaying(info->position(), span, frames);
        break;
    case ClipPlayState::StopPending:
        processStopPending(info->position(), span);
        break;
    }
}

void VEXAClip::processCued(double position, double)
{
    m_holdsPlayCount = true;
    if (m_conductor->startPlayback(0.0f))
        m_playStart = m_conductor->getStreamInfo()->position();
    else
        m_playStart =
            position + clipBeatsToNextBar(position, m_conductor->getStreamInfo()->barLength(), gridLead());
    setPlayState(ClipPlayState::PlayPending, PlayStateChange::Direct);
}

void VEXAClip::processPending(double position, double span)
{
    if (position + span < m_playStart)
        return;
    if (m_loopedLength > 0.0) {
        const double d = m_playStart - position;
        renderRange(m_playPositionOffset, m_playPositionOffset + span - d, d);
    }
    setPlayState(ClipPlayState::Play, PlayStateChange::Direct);
}

void VEXAClip::processPlaying(double position, double span, int)
{
    const double loop = m_loopedLength;
    if (!(loop > 0.0))
        return;
    const double a = std::fmod(position - m_playStart + m_playPositionOffset, loop);
    const double e = a + span;
    renderRange(a, std::min(e, loop), 0.0);
    if (e >= loop)
        silence(frameOf(loop - a));
    if (e > loop)
        renderRange(0.0, e - loop, loop - a);
}

void VEXAClip::processStopPending(double position, double span)
{
    const double loop = m_loopedLength;
    if (!(loop > 0.0)) {
        silence(0);
        setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
        return;
    }
    const double a = std::fmod(position - m_playStart + m_playPositionOffset, loop);
    const double e = a + span;
    const double stopAt =
        std::min(a + clipBeatsToNextBar(a, m_conductor->getStreamInfo()->barLength(), gridLead()), loop);
    renderRange(a, std::min(stopAt, e), 0.0);
    if (stopAt <= e) {
        silence(frameOf(stopAt - a));
        setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
    }
}

void VEXAClip::renderRange(double from, double, double)
{
    m_playheadBeat.store(m_length == 0.0 ? -1.0f : float(from), std::memory_order_relaxed);
}

void VEXAClip::silence(int) {}

void VEXAClip::transportChanged(int, double) {}

bool VEXAClip::prepare(qvStreamInfo*)
{
    return true;
}

void VEXAClip::setPlayState(ClipPlayState state, PlayStateChange change)
{
    if (change == PlayStateChange::Posted) {
        qel::refptr<VEXAClip> self(this);
        m_conductor->postToAudioThread([self, state] { self->setPlayState(state, PlayStateChange::Direct); });
        return;
    }
    // Only the start this clip took is given back (see the header).
    if (state == ClipPlayState::Stop && m_holdsPlayCount) {
        m_holdsPlayCount = false;
        m_conductor->stopPlayback();
    }
    m_playState.store(uint8_t(state), std::memory_order_release);
}

void VEXAClip::setPlayPositionOffset(double beats)
{
    m_playPositionOffset = beats;
}

void VEXAClip::parentOffsetChanged() {}

void VEXAClip::setStartBeat(double) {}

void VEXAClip::setEndBeat(double) {}

double VEXAClip::landingFrame(double beats, double beatsPerSample)
{
    if (!(beatsPerSample > 0.0))
        return 0.0;
    return std::floor(beats / beatsPerSample + kGridLeadFrames);
}

double VEXAClip::gridLead() const
{
    return kGridLeadFrames * m_conductor->getStreamInfo()->beatsPerSample();
}

int VEXAClip::frameOf(double beats) const
{
    const double frame = landingFrame(beats, m_conductor->getStreamInfo()->beatsPerSample());
    if (!(frame >= -1.0))
        return -1;
    return frame > double(INT_MAX) ? INT_MAX : int(frame);
}

// A walk up passes kMostNesting clips at most, this one included: the
// clip it reaches there counts as the root.

double VEXAClip::getAbsolutePosition() const
{
    return absolutePositionAt(1);
}

double VEXAClip::absolutePositionAt(int depth) const
{
    // Added from the top down.
    const qel::refptr<VEXACompoundClip> parent =
        depth < kMostNesting ? m_parent.lock() : qel::refptr<VEXACompoundClip>();
    return parent ? parent->absolutePositionAt(depth + 1) + m_position : 0.0;
}

double VEXAClip::getRootLoopLength() const
{
    return rootLoopLengthAt(1);
}

double VEXAClip::rootLoopLengthAt(int depth) const
{
    const qel::refptr<VEXACompoundClip> parent =
        depth < kMostNesting ? m_parent.lock() : qel::refptr<VEXACompoundClip>();
    return parent ? parent->rootLoopLengthAt(depth + 1) : m_loopedLength;
}

void VEXAClip::setParent(VEXACompoundClip* parent)
{
    m_parent = qel::weakptr<VEXACompoundClip>(parent);
    prepare(m_conductor->getStreamInfo());
}

// -- GUI thread -------------------------------------------------------------------

void VEXAClip::postSetPosition(double beats)
{
    qel::refptr<VEXAClip> self(this);
    m_conductor->postToAudioThread([self, beats] { self->setPosition(beats); });
}

void VEXAClip::postSetLength(double beats)
{
    qel::refptr<VEXAClip> self(this);
    m_conductor->postToAudioThread([self, beats] { self->setLength(beats); });
}

void VEXAClip::postSetLoopedLength(double beats)
{
    qel::refptr<VEXAClip> self(this);
    m_conductor->postToAudioThread([self, beats] { self->setLoopedLength(beats); });
}

void VEXAClip::postSetMute(bool mute)
{
    qel::refptr<VEXAClip> self(this);
    m_conductor->postToAudioThread([self, mute] { self->setMute(mute); });
}

void VEXAClip::postSetPlayPositionOffset(double beats)
{
    qel::refptr<VEXAClip> self(this);
    m_conductor->postToAudioThread([self, beats] { self->setPlayPositionOffset(beats); });
}

void VEXAClip::setController(ClipControllerFace* controller)
{
    m_controller = qel::weakptr<ClipControllerFace>(controller);
}

qel::refptr<ClipControllerFace> VEXAClip::controller() const
{
    return m_controller.lock();
}
