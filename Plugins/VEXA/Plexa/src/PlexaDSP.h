#pragma once
// The Plexa DSP object: what the program creates for an instrument of type
// "Plexa". It owns one synth engine and its content, turns the host's calls
// into engine calls, publishes six performance knobs as states, filters the
// MIDI the engine sees and takes the DC offset out of its output.
//
// States below the node, for knob i = 0..5: "Param<i>" (normalised, observed,
// kept from a loaded session) drives the engine global the knob maps to;
// "ParamName<i>" and "ParamText<i>" show the patch's knob name and the
// value's text. Plus "Patch", the loaded patch's name. A knob the engine
// moved itself (a phrase, a mapped controller) shows on its "Param<i>" after
// the next idle.
//
// Threads: creation, setContent, setPatch, idle and the knob observer run on
// the main thread; prepare, streamInfoChanged, process and midi on the audio
// thread. They meet only in the engine, whose hand-over keeps them apart.

#include "PlexaDcBlocker.h"
#include "PlexaMidiFilter.h"

#include "vexaDSPAPI/vexaDSP.h"

#include <QStringList>

#include <memory>

class QVPlexa;
class QVPlexaContent;

class PlexaDSP : public vexaDSP
{
public:
    static constexpr int KnobCount = 6;
    /// The engine global each knob drives.
    static constexpr int KnobGlobals[KnobCount] = {14, 15, 103, 105, 107, 109};

    PlexaDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info);
    ~PlexaDSP() override;

    /// Also while the node's parent (the instrument) is restoring.
    bool isRestoring() const override;
    /// The content's housekeeping, then the engine's: what the audio thread
    /// handed back is freed and the oldest unloaded content released. Then
    /// the knob states take the knob globals the engine holds.
    void idle() override;
    /// Sizes the engine for the stream's rate and block size; false (and
    /// silence) for a rate at or below 0 or none.
    bool prepare(qvStreamInfo* info) override;
    void streamInfoChanged(int flags, double value) override;
    /// Renders channels 0 and 1 from index 0 and takes out their DC.
    void process(int nIn, float** in, int nOut, float** out, int frames, unsigned* flags, int offset) override;
    /// Through the MIDI filter; always true.
    bool midi(const unsigned char* message) override;
    /// Once the patch's content is loaded and every change fits the next
    /// block (QVPlexa::isSettled).
    bool isReady() const override;
    /// Opens a content location; remembered only once it opened.
    /// A location that yields no content is refused with one warning
    /// naming the instrument, the location and why.
    void setContent(const QString& location) override;
    /// Loads the patch of that name from the content; "Patch" then shows
    /// the patch that is really loaded.
    void setPatch(const QString& patch) override;
    /// A knob's "Param" changed: its global follows, and its text.
    void stateChanged(Property* property) override;

    /// The patch's knob names into "ParamName<i>".
    void updateParamNames();
    /// The engine's knob globals into the "Param<i>" values and defaults.
    void updateParamValues();
    /// The engine's knob globals into the "Param<i>" values that differ.
    void followKnobs();
    /// Loads program `program` of patch bank `bank`; false, with the old
    /// patch kept, when the content has no such patch or it does not load.
    bool loadBankProgram(int bank, int program);
    /// Every program name of the content's patch banks.
    void rebuildPatchList();
    /// A whole scale/octave tuning SysEx of `length` bytes (the three-byte
    /// midi cannot carry one): the engine takes its offsets when it
    /// addresses channel 1. Audio thread.
    bool applyScaleTuning(const uint8_t* sysex, size_t length);
    const QStringList& patchList() const { return m_patchList; }
    /// What the loaded patch's sounding Sample elements ask for and the
    /// content does not have, one "<kind folder><bank>.<entry>" each (the
    /// other elements play on without it); empty when nothing is missing.
    QStringList missingContent();

    QVPlexa& engine() { return *m_engine; }
    PlexaMidiFilter& midiFilter() { return m_midiFilter; }
    Property* knobProperty(int knob) const { return m_param[knob].get(); }
    Property* knobNameProperty(int knob) const { return m_paramName[knob].get(); }
    Property* knobTextProperty(int knob) const { return m_paramText[knob].get(); }

private:
    /// The display name of the instrument this synth plays in, else its
    /// node's path.
    QString instrumentName() const;

    std::unique_ptr<QVPlexaContent> m_content;
    std::unique_ptr<QVPlexa> m_engine;
    qvStreamInfo* m_stream;
    PlexaDcBlocker m_dcBlocker;
    PlexaMidiFilter m_midiFilter;
    qel::refptr<Property> m_param[KnobCount];
    qel::refptr<Property> m_paramName[KnobCount];
    qel::refptr<Property> m_paramText[KnobCount];
    QStringList m_patchList;
    QString m_currentPatch;
    QString m_contentLocation;
};
