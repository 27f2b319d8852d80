#pragma once
// The shared groove of a patch: 16 timing offsets, one per sixteenth of a
// bar (in beats, positive = later, each within +-1/3 beat), and a depth that
// scales them. It makes no sound and takes no MIDI.
//
// What the sequencers of a patch use of it: the patch answers "mgrv" with
// this part's scaled groove (64 bytes, data id ScaledGroove), on any thread
// (K7Patch). Whenever the scaled groove changes, the part hands "nwgr" to
// its instance, which passes it to every part of its patches: a sequencer
// then asks its patch for "mgrv" again.
//
// The template comes from five presets, from the user's edits (a step
// pushed early or late pushes its neighbours so that the sixteenths keep
// their order), from a stored row, or from the slice timing of a loop.
//
// Threads: the template is written on the control thread (data messages);
// the depth may change on any thread (a parameter). The scaled groove is
// computed from both when asked, into a buffer of the asking thread, so the
// audio thread reads it without lock or allocation while the control thread
// edits: the template sits behind a sequence counter, and a read that
// overlapped an edit tries again a few times (each value is read whole, so
// the worst case is one block with a mix of the old and the new groove).

#include "K7Engine/K7Part.h"

#include <atomic>
#include <cstdint>
#include <string>

class K7Patch;

class KillerMasterGroove : public K7Part
{
public:
    static constexpr int Steps = 16;
    /// The largest offset of a step, in beats.
    static constexpr float MaxOffset = 0.33333334f;

    enum Parameter { AccentDepth = 0, GrooveDepth = 1, AccentPattern = 4, GroovePattern = 5, AccentName = 6,
                     GrooveName = 7, ParameterCount = 8 };
    /// Data ids besides the rows.
    enum DataId { Template = 9, ScaledGroove = 10, SliceTiming = 11, Preset = 12, Edit = 14 };
    enum PresetId { Swing16 = 0, Swing8 = 1, Swing4 = 2, LaidBack = 3, Ahead = 4, PresetCount = 5 };

    /// An edit of the template (data id Edit, 20 bytes).
    struct EditCommand
    {
        enum Mode : int32_t { Set = 0, Drag = 1 };
        enum Flags : int32_t { AllSteps = 1, Fine = 2, ToZero = 4 };
        int32_t mode = Set;
        int32_t step = 0;
        int32_t flags = 0;
        float value = 0.0f;
        float unused = 0.0f;
    };
    static_assert(sizeof(EditCommand) == 20, "edit command layout");

    KillerMasterGroove(qel::INode* parent, qvStreamInfo* info);
    ~KillerMasterGroove() override;

    /// Any thread: stores the value; a depth change tells the listener
    /// "updt" and the instance "nwgr".
    void setParameter(int index, float value) override;
    /// Control thread. False for what the part cannot use (the part is then
    /// unchanged): a template with a value out of range or not a number
    /// (read byte-reversed too), a slice block shorter than its slices, an
    /// unknown preset, an edit of a step outside the bar.
    bool setData(int id, const void* data, int length) override;
    /// The scaled groove (ScaledGroove) on any thread, into the calling
    /// thread's buffer; the rest on the control thread.
    const void* getData(int id, int& length) override;

    /// Any thread: the scaled groove, (depth - 0.5) x 2 x the template.
    void scaledGroove(float* steps) const;
    /// Control thread: the template.
    void grooveTemplate(float* steps) const;
    const std::string& grooveName() const { return m_grooveName; }

private:
    /// Publishes a new template, then announces the change.
    void storeTemplate(const float* steps);
    void announce();
    bool applyEdit(const EditCommand& edit);
    bool applySliceTiming(const uint8_t* block, int length);
    void markModified();

    /// Null when the part was created outside a patch.
    K7Patch* const m_patch;
    std::atomic<float> m_template[Steps];
    /// Odd while the template is being written (seqlock).
    std::atomic<uint32_t> m_version{0};
    /// The template when a single step was last set: drags are relative
    /// to it (control thread).
    float m_editBase[Steps] = {};
    float m_answer[Steps] = {};
    std::string m_accentName;
    std::string m_grooveName;
    bool m_modified = false;
};

/// Pushes the steps that follow a late step (or precede an early one) so
/// that no sixteenth moves past its neighbour: a step at c > 0 raises each
/// of the next four steps j = i + k to at least c - 0.25 k, one at c < 0
/// lowers each of the previous four to at most c + 0.25 k (around the bar,
/// step by step from 0 with the values already changed). `spared` (-1:
/// none) is left as it is.
void k7PushGrooveNeighbours(float* steps, int spared);
