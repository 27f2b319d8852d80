#pragma once
// The base of the clips that play through an instrument: it holds the
// instrument's event processor and the trimmed start of the content, and
// loops the content over the clip's length. A kind renders its content for
// a range of content-loop beats (renderContent); this class maps the clip
// beats that the play-state machine hands it onto the content loop and ends
// the sounding notes where the content wraps.
//
// Threads: the processor is replaced on the audio thread (setProcessor
// posts the change), so the audio thread alone reads it; startBeat and
// endBeat are written by the GUI thread and read by the audio thread as
// single atomic values.

#include "dsp/VEXAClip.h"

#include "qelBase/Refcounted.h"

#include <atomic>

class AudioEventProcessor;

class VEXAMusicClip : public VEXAClip
{
public:
    explicit VEXAMusicClip(VEXAConductor* conductor);
    ~VEXAMusicClip() override;

    /// Audio thread.
    void renderRange(double from, double to, double blockOffset) override;
    /// GUI thread: the content beat that is the clip's beat 0, and where the
    /// content ends (kept for the controllers).
    void setStartBeat(double beats) override;
    void setEndBeat(double beats) override;
    double getStartBeat() const { return m_startBeat.load(std::memory_order_relaxed); }
    double getEndBeat() const { return m_endBeat.load(std::memory_order_relaxed); }

    /// GUI thread: the processor of the clip's instrument, taken over at the
    /// start of the next block. A kind may refuse some (see acceptsProcessor).
    void setProcessor(AudioEventProcessor* processor);
    /// Audio thread: the processor in use, no reference added.
    AudioEventProcessor* processor() const { return m_processor.get(); }
    /// Audio thread, or before the clip plays: replaces it at once.
    void setProcessorNow(AudioEventProcessor* processor);

protected:
    /// Renders content beats [from, to) starting blockOffset beats into the
    /// block.
    virtual void renderContent(double from, double to, double blockOffset) = 0;
    virtual bool acceptsProcessor(AudioEventProcessor* processor) const;

private:
    qel::refptr<AudioEventProcessor> m_processor;
    std::atomic<double> m_startBeat{0.0};
    std::atomic<double> m_endBeat{0.0};
};
