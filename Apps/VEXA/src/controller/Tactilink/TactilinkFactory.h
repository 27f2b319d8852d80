#pragma once
// The program's keyboard-controller factory: it decides, for each MIDI
// device the host identifies, how the device is driven.
//
// Personalities are QML documents (root: a Keyboard) in the sub-folders of
// the personality folder, one level deep; files beside the sub-folders or
// deeper are not personalities (they are named in a warning). Each is tried
// once at start, every one in a host of its own at the same time
// (PersonalityLink), so trying them all takes at most the script bound: a
// document that does not load (or crashes or holds its host), whose root is
// no Keyboard, or whose deviceNameRegExp is empty or invalid is skipped
// with a warning naming the file. The table keeps one file per pattern (the
// later file in name order wins) and is ordered by pattern text (UTF-16
// code units).
//
// A device whose whole name (qelIdentifiedDevice::name) one of the patterns
// matches gets a TactilinkScriptedController running that personality; the
// first pattern in table order wins (".*" sorts before "Keys.*"). A
// personality that can no longer be made a Keyboard at that time (its file
// gone or broken since start) gives the device no controller, with a
// warning. Any other device gets a TactilinkLearnableController running the
// personality stored under "MIDI Learnable Controller", which reads what was
// learned for the device before from the mapping folder; without that
// personality, the plain controller.
//
// Each controller's personality runs in a host of its own, started when the
// controller is made (read afresh from its file then); the factory waits at
// most the script bound for the host to make it. The factory's node
// "TactilinkFactory"
// under the client holds the five states the personalities, the controller
// functions and the user interface share; they start afresh in every run
// (a saved value does not survive). Its two effect lists follow the current
// channel's effects and sends (EffectParameterLists).
//
// GUI thread.

#include "controller/KeyboardControllerFactory.h"
#include "controller/Tactilink/NamePattern.h"

#include "StateMap/StateNode.h"

#include <QString>

#include <chrono>
#include <map>
#include <memory>

class UndoManager;
namespace qel::Tactilink {
class EffectParameterLists;
class MappingFolder;
class PersonalityLink;
} // namespace qel::Tactilink

class TactilinkFactory : public KeyboardControllerFactory, public StateNode
{
public:
    /// One loaded personality.
    struct Personality
    {
        QString path;
        qel::Tactilink::NamePattern pattern;
    };
    /// By deviceNameRegExp, in ascending order of the pattern text.
    using Table = std::map<QString, Personality>;

    /// The node "TactilinkFactory" under `parent` (the client) with its
    /// states; `undoManager` (not owned, may be null) goes to every
    /// scripted controller.
    TactilinkFactory(qel::INode* parent, StateMap* map, UndoManager* undoManager);
    ~TactilinkFactory() override;

    /// Replaces the table by the personalities of `folder` (a local folder
    /// or a "vfs:" one); an empty name loads none.
    void loadPersonalities(const QString& folder);
    /// Tries the document at `path` and records it in `table`; false when
    /// it is no usable personality (logged).
    bool checkAndStorePersonality(const QString& path, Table& table);
    const Table& personalities() const { return m_personalities; }

    /// How long a personality's host may take to answer (to make the
    /// document, or any later call) before it is ended.
    void setScriptBound(std::chrono::milliseconds bound) { m_bound = bound; }
    std::chrono::milliseconds scriptBound() const { return m_bound; }
    /// A host started for the document at `path` and told to make it (not
    /// waited for); null, with `error` saying why, when there is none.
    std::unique_ptr<qel::Tactilink::PersonalityLink> startPersonality(const QString& path, QString* error) const;

    /// A scripted controller when a pattern matches the device's name, else
    /// the plain controller; null without a device, or when the matching
    /// personality can no longer be made.
    qel::refptr<MIDIKeyboardController> createController(qel::INode* parent, const QString& name, StateMap* map,
                                                          qelIdentifiedDevice* device) override;
    /// The controller running the personality stored under `pattern`; null
    /// when it cannot be made.
    qel::refptr<MIDIKeyboardController> createScriptedController(const QString& pattern, qel::INode* parent,
                                                                  const QString& name, StateMap* map,
                                                                  qelIdentifiedDevice* device);

    /// The controller of a device no personality names, running the
    /// personality stored under `pattern`, with the device's learned
    /// mapping; null when it cannot be made.
    qel::refptr<MIDIKeyboardController> createLearnableController(const QString& pattern, qel::INode* parent,
                                                                   const QString& name, StateMap* map,
                                                                   qelIdentifiedDevice* device);
    /// Where learned mappings are loaded from and saved to (null: nowhere).
    void setMappingFolder(std::shared_ptr<const qel::Tactilink::MappingFolder> folder)
    {
        m_mappingFolder = std::move(folder);
    }

private:
    /// Tries the documents at `paths`, all at once, and records those that
    /// are usable personalities in `table`; the others are logged.
    void checkAndStore(const QStringList& paths, Table& table);
    /// The host that made the personality stored under `pattern`; null
    /// (logged) when it can no longer be made.
    std::unique_ptr<qel::Tactilink::PersonalityLink> linkFor(const QString& pattern) const;

    qel::refptr<Property> m_knobParameters;
    qel::refptr<Property> m_reverbParameters;
    qel::refptr<Property> m_currentBankSize;
    qel::refptr<Property> m_currentBankPosition;
    qel::refptr<Property> m_drumPadMappingSupported;
    Table m_personalities;
    std::chrono::milliseconds m_bound;
    UndoManager* m_undoManager;
    std::shared_ptr<const qel::Tactilink::MappingFolder> m_mappingFolder;
    std::unique_ptr<qel::Tactilink::EffectParameterLists> m_effectLists;
};
