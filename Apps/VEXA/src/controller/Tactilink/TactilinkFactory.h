#pragma once
// The program's keyboard-controller factory: it decides, for each MIDI
// device the host identifies, how the device is driven.
//
// Personalities are QML documents (root: a Keyboard) in the sub-folders of
// the personality folder, one level deep; files beside the sub-folders or
// deeper are not personalities (they are named in a warning). Each is tried
// once at start: a document that does not load, whose root is no Keyboard,
// or whose deviceNameRegExp is empty or invalid is skipped with a warning
// naming the file. The table keeps one file per pattern (the later file in
// name order wins) and is ordered by pattern text (UTF-16 code units).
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
// All personalities run in one confined QML engine (no file or network
// access, bounded scripts: ConfinedQmlEngine), shared with the controllers (it
// lives until the factory and the last controller are gone), each in a child
// context of the engine's root context. The factory's node "TactilinkFactory"
// under the client holds the five states the personalities, the controller
// functions and the user interface share; they start afresh in every run
// (a saved value does not survive). Its two effect lists follow the current
// channel's effects and sends (EffectParameterLists).
//
// GUI thread (the engine's).

#include "controller/KeyboardControllerFactory.h"
#include "controller/Tactilink/NamePattern.h"

#include "StateMap/StateNode.h"

#include <QString>

#include <map>
#include <memory>

class ConfinedQmlEngine;
class QQmlContext;
class QQmlEngine;
class UndoManager;
namespace qel::Tactilink {
class EffectParameterLists;
class MappingFolder;
namespace Scripted {
class Keyboard;
}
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

    QQmlEngine* engine() const;

private:
    /// The root of the document at `path` made in `context`; null (and
    /// `error` says why) when it is no Keyboard.
    std::unique_ptr<qel::Tactilink::Scripted::Keyboard> instantiate(const QString& path, QQmlContext* context,
                                                                     QString* error) const;
    /// The root of the personality stored under `pattern`, made in
    /// `context`; null (logged) when it can no longer be made.
    std::unique_ptr<qel::Tactilink::Scripted::Keyboard> rootFor(const QString& pattern, QQmlContext* context) const;

    qel::refptr<Property> m_knobParameters;
    qel::refptr<Property> m_reverbParameters;
    qel::refptr<Property> m_currentBankSize;
    qel::refptr<Property> m_currentBankPosition;
    qel::refptr<Property> m_drumPadMappingSupported;
    Table m_personalities;
    std::shared_ptr<ConfinedQmlEngine> m_engine;
    UndoManager* m_undoManager;
    std::shared_ptr<const qel::Tactilink::MappingFolder> m_mappingFolder;
    std::unique_ptr<qel::Tactilink::EffectParameterLists> m_effectLists;
};
