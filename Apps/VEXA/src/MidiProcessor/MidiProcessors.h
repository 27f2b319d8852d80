#pragma once
// The three MIDI processors the processor control can create, each a node
// under "/Client/MIDIProcessor":
// - VEXAChordProcessor ("Chord", module ChordProcessor): chord patterns from
//   ".cps" files in the category folders of "/vfs:/Phrases/ChordProcessor/";
// - VEXAPhrasePlayer ("Player", module PolyPhraseSeq): phrases from ".pps"
//   files in the category folders of "/vfs:/Phrases/PhrasePlayer/";
// - VEXAArpeggiator ("Arp", module Arpeggiator): no pattern files.
// Each publishes its settings as states, drives the module's parameters from
// them and from the song's scale ("/Client/Conductor/ScaleType" and
// "ScaleRoot"), and the two pattern processors pick the edited instrument's
// default category and pattern from its attributes.
//
// Pattern names come only from the folder listing: a Category or Patterns
// text restored from a session that is not an entry of its folder selects
// nothing, so a path is never built from an outside text. A pattern file
// that could not be opened can be loaded again.
//
// Threads: GUI thread, except the pattern model's callback (any thread; it
// only stores the index, which idleWork publishes).

#include "MidiProcessor/MIDIProcessor.h"

#include <QString>
#include <QStringList>

#include <atomic>

class AbstractMultiPatternModel;

/// What the chord processor and the phrase player share: the category and
/// pattern lists, pattern loading and the instrument defaults.
class PatternProcessor : public MIDIProcessor
{
public:
    /// Speed entries "Half", "Normal", "Double" to module parameter 2.
    static float speedValue(int index, int entries) { return float(entries - index) * 0.25f; }

    ~PatternProcessor() override;

    void applyInstrumentDefaults() override;
    void idleWork() override;
    void stateChanged(Property* property) override;

    /// The value of `name` among the attributes of the edited (or previewed)
    /// instrument, "" when there is none.
    static QString instrumentAttribute(StateMap* map, const QString& name);

    const QString& currentCategory() const { return m_currentCategory; }
    const QString& lastLoadedPath() const { return m_lastLoadedPath; }

    /// What differs between the two pattern processors.
    struct Traits
    {
        const char* baseFolder;          // with a closing "/"
        const char* extension;           // ".cps" or ".pps"
        int patternModelData;            // the module's pattern-set model
        int resetOnLoadParameter;        // set to its default before a load
        const char* categoryAttribute;   // instrument attribute of the default category
        const char* patternAttribute;    // ... and of the default pattern
        bool selectFirstWhenMissing;     // a default not in the list selects entry 0
    };

protected:
    PatternProcessor(VEXAConductor* conductor, qel::INode* parent, const std::string& name, StateMap* map,
                     const char* patchXml, const Traits& traits);

    /// Registers with the module's pattern model, when it has one, and
    /// creates "CurrentPatternIndex". First step of createStates.
    void createPatternIndexState();
    /// Creates "Category" and "Patterns".
    void createPatternStates();
    /// After a pattern file went into the module: the class's own settings
    /// go back into the module.
    virtual void patternLoaded() = 0;

private:
    static void patternModelChanged(void* user, int32_t what);
    void categoryChanged();
    void patternsChanged();
    void loadPattern(const QString& path);
    /// Entries of `folder`: sub-folders, or the files with the extension
    /// taken off.
    QStringList listFolder(const QString& folder, bool categories) const;

    const Traits m_traits;
    qel::refptr<Property> m_currentPatternIndex;
    qel::refptr<Property> m_category;
    qel::refptr<Property> m_patterns;
    QString m_lastLoadedPath;
    QString m_currentCategory;
    AbstractMultiPatternModel* m_patternModel = nullptr;
    /// The playing pattern as the model last reported it (-1: no report
    /// since the last idle).
    std::atomic<int32_t> m_reportedPattern{-1};
};

class VEXAChordProcessor : public PatternProcessor
{
public:
    static constexpr const char* NodeName = "Chord";
    static const char PatchXml[];

    VEXAChordProcessor(VEXAConductor* conductor, qel::INode* parent, const std::string& name, StateMap* map);
    void stateChanged(Property* property) override;

    /// Voicing entries "Octaves Only" .. "Ultra Wide" to module parameter 9.
    static float voicingValue(int index, int entries) { return float(entries - 1 - index) / float(entries - 1); }

private:
    void createStates() override;
    void patternLoaded() override;

    qel::refptr<Property> m_voicing;
    qel::refptr<Property> m_speed;
    float m_scaleRootValue = 0.0f;
    float m_scaleTypeValue = 0.0f;
};

class VEXAPhrasePlayer : public PatternProcessor
{
public:
    static constexpr const char* NodeName = "Player";
    static const char PatchXml[];

    VEXAPhrasePlayer(VEXAConductor* conductor, qel::INode* parent, const std::string& name, StateMap* map);
    void stateChanged(Property* property) override;

    bool scaleAllowed() const { return m_scaleAllowed; }

private:
    void createStates() override;
    void patternLoaded() override;
    void applyScale(bool honourAllowed);

    qel::refptr<Property> m_speed;
    qel::refptr<Property> m_scaleCorrectionState;
    int m_scaleValue = 0;
    int m_scaleTypeIndex = 0;
    int m_scaleRootIndex = 0;
    bool m_scaleCorrection = true;
    bool m_scaleAllowed = false;
};

class VEXAArpeggiator : public MIDIProcessor
{
public:
    static constexpr const char* NodeName = "Arp";
    static const char PatchXml[];

    VEXAArpeggiator(VEXAConductor* conductor, qel::INode* parent, const std::string& name, StateMap* map);
    void stateChanged(Property* property) override;

    /// The scale correction the modules take: 0 for none, else type + 2 x
    /// root + 1 (1..24), sent as value / 24.
    static int scaleValue(bool correction, int type, int root) { return correction ? type + 2 * root + 1 : 0; }

private:
    void createStates() override;
    void applyScale();

    qel::refptr<Property> m_scaleCorrectionState;
    int m_scaleValue = 0;
    int m_scaleTypeIndex = 0;
    int m_scaleRootIndex = 0;
    bool m_scaleCorrection = true;
};
