#pragma once
// The base of the instrument modules: the module base with the one entry
// point every instrument renders through.
//
// process is final. It checks the call (both output channels and at least
// one frame, else nothing happens), reads the flags (a null flags word as
// none), takes over outputs nothing has written yet (ClearOutputs: silence
// where the input is silent), guarantees a usable sample rate, and then
// calls the module's render step once with the two output channels of the
// segment, starting at its first frame. A module adds its sound into them
// and answers whether it produced any; the base then clears the
// output-silent flag. Modules never repeat these opening lines.
//
// The sample rate a module reads (sampleRate()) is always a positive, finite
// number: the stream's rate once prepare saw one, 44.1 kHz before.
//
// Parameter rows belong to the instance. A module whose rows show another
// type as its settings change (a time in seconds or in note values, a list
// that follows another row) gives its rows to setInstanceRows and answers
// currentType; each instance then hands out its own rows, so that asking
// one instance never changes what another's row shows. A module with a
// fixed table uses initParameters as any module does.
//
// Threads: process and prepare run on the audio thread (prepare also while
// no audio runs); the rate is read only there. getParameterDescriptor runs on
// the control thread.

#include "K7Engine/qvDSP.h"

#include <vector>

class K7Instrument : public qvDSP
{
public:
    /// The rate used until a stream gives a usable one.
    static constexpr float FallbackSampleRate = 44100.0f;

    /// Builds the module base and takes the rate of `streamInfo` when it has
    /// a usable one.
    K7Instrument(qel::INode* parent, qvStreamInfo* streamInfo);
    ~K7Instrument() override;

    /// Audio thread. The one entry point (see the class comment).
    void process(float** in, float** out, int frames, unsigned* flags, int offset) final;
    /// Keeps the stream's rate when it is a positive, finite number, then the
    /// base keeps the information. Modules that override it call this first.
    bool prepare(qvStreamInfo* info) override;

    float sampleRate() const { return m_sampleRate; }

    /// The instance's row with the type it shows now (currentType), valid as
    /// long as the instance; a fixed table's row as it is; null outside.
    /// Control thread.
    const ParameterDescriptor* getParameterDescriptor(int index) const final;

protected:
    /// One segment of output: `frames` (at least 1) frames of `left` and
    /// `right`, which start at the segment's first frame. `input` is the
    /// input channels of the call as the host gave them (null when it gave
    /// none), for modules that play their input. Add the module's sound;
    /// answer whether it produced any.
    struct Block
    {
        float* left;
        float* right;
        int frames;
        float* const* input;
        /// The segment's place in the host's block, for timing only.
        int offset;
    };
    virtual bool render(const Block& block) = 0;

    /// From the module's constructor: `rows` become this instance's table
    /// (each index field set to its place), the first `automatable` of them
    /// assignable; the values start at their defaults.
    void setInstanceRows(std::vector<ParameterDescriptor> rows, int automatable);
    /// The type row `index` shows now, when it follows the instance's
    /// settings; null keeps the row's own. Control thread.
    virtual const qvParameterType* currentType(int index) const;
    /// For rows whose label and default follow the settings as well as
    /// their type: brings `row` up to date in place; the base leaves it.
    /// Control thread.
    virtual void currentRow(int index, ParameterDescriptor& row) const;

private:
    float m_sampleRate = FallbackSampleRate;
    mutable std::vector<ParameterDescriptor> m_rows;
};
