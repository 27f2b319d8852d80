#pragma once
// The base of the plug-in's stereo DSPs (the insert effects, the master
// limiter, the metronome): one entry for prepare and one for process that
// check what every one of them needs, then hand over to the DSP's own step.
//
// prepare takes only a stream with a usable rate (positive and finite); any
// other leaves the DSP unprepared and answers false. An unprepared DSP (also
// before its first prepare) leaves the flags alone and writes nothing, unless
// it has a fallback of its own (renderUnprepared: the master limiter clamps).
//
// process renders a segment of a block into two outputs from index 0 (the
// caller's pointers already stand at the segment's first frame; `offset`
// says where that frame lies in the block, for timing only). The channel
// counts are not read: the DSPs are stereo. A call without both outputs or
// without frames does nothing. A DSP that reads its input gets in[0] and
// in[1] (in[0] for a missing in[1]); without any input its outputs are
// cleared and serve as a silent input, processed in place.
//
// None of them takes MIDI, patches or content: midi answers true, setPatch
// leaves the "Patch" state alone, and stream changes are ignored unless a
// DSP overrides streamInfoChanged.
//
// Threads: as vexaDSP (prepare and process on the audio thread).

#include "vexaDSPAPI/vexaDSP.h"

class ZadarudovoDSP : public vexaDSP
{
public:
    /// Whether render reads the input.
    enum class Input { Read, Ignored };

    ZadarudovoDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                  qvStreamInfo* info, Input input);
    ~ZadarudovoDSP() override;

    bool prepare(qvStreamInfo* info) final;
    void process(int nIn, float** in, int nOut, float** out, int frames, unsigned* flags, int offset) final;
    void streamInfoChanged(int flags, double value) override;
    bool midi(const unsigned char* message) final;
    void setPatch(const QString& patch) final;

protected:
    /// GUI thread: a state's value as its controller interface gives it
    /// (0..1; on/off as 1/0), limited to 0..1; `fallback` for a state that
    /// has no such value (a NaN included).
    static float controllerValue(Property* state, float fallback);

    /// Audio thread: the DSP's preparation for a stream with a usable rate.
    virtual bool prepareStream(qvStreamInfo* info) = 0;
    /// Audio thread, once prepared: `frames` (> 0) frames of in[0..1] (null
    /// for Input::Ignored) into out[0..1]; `flags` is the host's word, or a
    /// local one.
    virtual void render(float** in, float** out, int frames, unsigned& flags, int offset) = 0;
    /// Audio thread, while not prepared: as render, without flags or state
    /// that prepare sets up. The base writes nothing.
    virtual void renderUnprepared(float** in, float** out, int frames);

private:
    Input m_input;
    bool m_prepared = false;
};
