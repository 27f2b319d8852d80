#pragma once
// The program's keyboard-controller factory: it decides, for each MIDI
// device the host identifies, how the device is driven.
//
// Personalities are QML documents (root: a Keyboard) in the sub-folders of
// the personality folder, one level deep, read as PersonalityFolder says
// (regular files only, size-bounded, nothing followed out of the folder;
// anything refused, and documents beside the sub-folders or deeper, is
// named in a warning). Each is tried once at start in a host of its own
// (PersonalityLink), kHostsAtOnce at a time, and the GUI thread waits for
// none of them: the folder is listed (one budget of entries for the whole
// folder), the documents are read and the hosts' processes started and
// ended on the launcher thread (PersonalityLauncher), loadPersonalities
// returns at once, and the table is filled once every document has
// answered or run out of the script bound. A
// document that does not load (or crashes or holds its host), whose root
// is no Keyboard, or whose deviceNameRegExp is empty or invalid is skipped
// with a warning naming the file. The table keeps one file per pattern
// (the later file in name order wins) and is ordered by pattern text
// (UTF-16 code units). Without the host program nothing is tried, and that
// is said once.
//
// A device whose whole name (qelIdentifiedDevice::name) one of the patterns
// matches gets a TactilinkScriptedController running that personality; the
// first pattern in table order wins (".*" sorts before "Keys.*"). A match
// that runs past NamePattern's bound counts as none, with one warning for
// the pattern. A personality that can no longer be made a Keyboard at that
// time (its file gone or broken since start) gives the device no
// controller, with a warning. Any other device gets a
// TactilinkLearnableController running the personality stored under "MIDI
// Learnable Controller", which reads what was learned for the device
// before from the mapping folder; without that personality, the plain
// controller.
//
// The client asks through requestController, which holds the GUI thread
// no more than loading does: a device asked for while the table loads
// waits for it kTableWait at most, then is matched on the personalities
// known by then (a pattern is known only once a host has made its
// document, so no order of loading could serve a device first, and a
// folder of thousands takes minutes); the patterns are matched in slices
// of the event loop (at
// most kSlice of matching at a time, as hosts are started while loading);
// the chosen personality's host is started on the launcher thread (its
// document read afresh) and the controller made once the host has made it,
// at most the script bound later; a request let go meanwhile (its device
// gone) ends that host. A device matched on part of the table is matched
// again once the table is whole (or once its controller is made, when the
// table became whole meanwhile), while its caller still holds the request:
// when that choice differs (its own personality is known by then) the
// caller is handed the whole table's controller, made the same way, to
// replace the one it has (when that one cannot be made, the device keeps
// what it has, with a warning); a device matched on the whole table is
// never matched again. createController and its two kinds do the same but
// read the document, start the host and wait for it on the calling thread
// (tools, tests).
//
// The factory's node "TactilinkFactory" under the client holds the five
// states the personalities, the controller functions and the user
// interface share; they start afresh in every run (a saved value does not
// survive). Its two effect lists follow the current channel's effects and
// sends (EffectParameterLists).
//
// GUI thread.

#include "controller/KeyboardControllerFactory.h"
#include "controller/Tactilink/NamePattern.h"
#include "controller/Tactilink/PersonalityLink.h"

#include "StateMap/StateNode.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QObject;
class QTimer;
class UndoManager;
namespace qel::Tactilink {
class EffectParameterLists;
class MappingFolder;
} // namespace qel::Tactilink

class TactilinkFactory : public KeyboardControllerFactory, public StateNode
{
public:
    /// Hosts trying documents at once while the personalities load.
    static constexpr int kHostsAtOnce = 16;
    /// What the GUI thread does for the personalities in one pass of the
    /// event loop at most: matching, starting hosts (one at least).
    static constexpr std::chrono::milliseconds kSlice{10};
    /// How long a device asked for while the table loads waits for the
    /// whole table: a folder that loads within it (a few dozen
    /// personalities) serves every device as a full table does, and a device
    /// of a larger one has its controller within two seconds of appearing
    /// (the wait, and a host making its personality).
    static constexpr std::chrono::milliseconds kTableWait{1000};

    /// One loaded personality.
    struct Personality
    {
        QString path;
        qel::Tactilink::NamePattern pattern;
        /// Its match ran past the bound once (and that was said).
        mutable bool toldCostly = false;
    };
    /// By deviceNameRegExp, in ascending order of the pattern text.
    using Table = std::map<QString, Personality>;

    /// The node "TactilinkFactory" under `parent` (the client) with its
    /// states; `undoManager` (not owned, may be null) goes to every
    /// scripted controller.
    TactilinkFactory(qel::INode* parent, StateMap* map, UndoManager* undoManager);
    ~TactilinkFactory() override;

    /// Starts replacing the table by the personalities of `folder` (a local
    /// folder or a "vfs:" one; an empty name loads none) and returns: the
    /// table is empty until every document is tried.
    void loadPersonalities(const QString& folder);
    /// Whether documents are still being tried.
    bool isLoading() const { return m_loading != nullptr; }
    const Table& personalities() const { return m_personalities; }

    /// How long a personality's host may take to answer (to make the
    /// document, or any later call) before it is ended.
    void setScriptBound(std::chrono::milliseconds bound) { m_bound = bound; }
    std::chrono::milliseconds scriptBound() const { return m_bound; }
    /// The host program personalities run in (empty: the one beside the
    /// program, PersonalityProcess::hostProgram()).
    void setHostProgram(const QString& program) { m_hostProgram = program; }
    QString hostProgram() const;
    /// A host started for the document at `path` and told to make it (not
    /// waited for); null, with `error` saying why, when there is none.
    std::unique_ptr<qel::Tactilink::PersonalityLink> startPersonality(const QString& path, QString* error) const;
    /// The same with the document read and the host's process started off
    /// this thread: `started` comes from the event loop unless the hold
    /// returned is let go before.
    std::shared_ptr<void> startPersonalityLater(const QString& path,
                                                qel::Tactilink::PersonalityLink::Started started) const;

    /// What createController makes, made in the background (see above).
    std::shared_ptr<void> requestController(qel::INode* parent, const QString& name, StateMap* map,
                                            qelIdentifiedDevice* device, Made made) override;
    /// A scripted controller when a pattern matches the device's name, else
    /// the plain controller; null without a device, or when the matching
    /// personality can no longer be made. Waits for the host.
    qel::refptr<MIDIKeyboardController> createController(qel::INode* parent, const QString& name, StateMap* map,
                                                          qelIdentifiedDevice* device) override;
    /// The controller running the personality stored under `pattern`; null
    /// when it cannot be made. Waits for the host.
    qel::refptr<MIDIKeyboardController> createScriptedController(const QString& pattern, qel::INode* parent,
                                                                  const QString& name, StateMap* map,
                                                                  qelIdentifiedDevice* device);

    /// The controller of a device no personality names, running the
    /// personality stored under `pattern`, with the device's learned
    /// mapping; null when it cannot be made. Waits for the host.
    qel::refptr<MIDIKeyboardController> createLearnableController(const QString& pattern, qel::INode* parent,
                                                                   const QString& name, StateMap* map,
                                                                   qelIdentifiedDevice* device);
    /// Where learned mappings are loaded from and saved to (null: nowhere).
    void setMappingFolder(std::shared_ptr<const qel::Tactilink::MappingFolder> folder)
    {
        m_mappingFolder = std::move(folder);
    }

private:
    struct Loading;
    struct Request;
    /// The personality a device is given, or none.
    struct Choice
    {
        /// Empty: the plain controller (or none, without a device).
        QString pattern;
        QString path;
        bool learnable = false;
        bool operator==(const Choice& other) const
        {
            return pattern == other.pattern && path == other.path && learnable == other.learnable;
        }
    };
    using Requests = std::list<std::unique_ptr<Request>>;

    /// The folder's documents are listed.
    void listed(const QStringList& documents);
    /// Starts hosts for the next documents while fewer than kHostsAtOnce
    /// start or try (for kSlice at most, again later); fills the table once
    /// none is left.
    void tryMore();
    /// The host of the document at `index` has started (`link`) or not.
    void started(int index, std::unique_ptr<qel::Tactilink::PersonalityLink> link, const QString& error);
    /// A document's host has settled its making.
    void tried(qel::Tactilink::PersonalityLink* link);
    /// The document at `index` gave `personality` (or none).
    void found(int index, std::optional<std::pair<QString, Personality>> personality);
    /// The personality `link` made from `path` (or failed to, with
    /// `error`), by its pattern; none, with a warning, when it is no usable
    /// one.
    std::optional<std::pair<QString, Personality>> personalityIn(const QString& path,
                                                                 qel::Tactilink::PersonalityLink* link,
                                                                 const QString& error) const;
    /// Whether `entry`'s pattern matches `deviceName` (a match that runs
    /// past its bound does not, said once).
    bool matches(const Table::value_type& entry, const QString& deviceName) const;
    /// The pattern a device of `deviceName` gets a personality of, or
    /// empty; `learnable` when it is the learnable one.
    QString patternFor(const QString& deviceName, bool* learnable) const;
    /// The table requests match: the one loaded, or while one loads what is
    /// known of it.
    const Table& knownTable() const;
    /// The table is whole (loaded, or none to load): requests match it,
    /// those matched on part of it again.
    void tableIsWhole();
    /// Whether `request` still waits for the table that loads.
    bool waitsForTable(const Request& request, std::chrono::steady_clock::time_point now) const;
    /// Matches waiting requests for at most kSlice, again later while
    /// some wait.
    void matchRequests();
    void scheduleMatching();
    /// A request's host has started (`link`) or not.
    void requestStarted(Request* request, std::unique_ptr<qel::Tactilink::PersonalityLink> link,
                        const QString& error);
    /// A request's host has settled its making.
    void requestMade(Request* request);
    /// `request`'s place while its caller still waits for it; else end(),
    /// the request dropped if its caller went.
    Requests::iterator stillAsked(Request* request);
    /// Hands the request at `it` its controller, and settles it.
    void finish(Requests::iterator it, qel::refptr<MIDIKeyboardController> controller);
    /// The personality chosen for the request at `it` cannot be made
    /// (`error`): its device gets no controller, or, when this was to
    /// replace the one it has, keeps that.
    void failed(Requests::iterator it, const QString& path, const QString& error);
    /// Forgets the request at `it`, or keeps it (with what its device has)
    /// to be matched again once the table is whole, when it was matched on
    /// part of it (at once, when the table became whole meanwhile).
    void settle(Requests::iterator it);
    /// The controller running the personality `link` has made.
    qel::refptr<MIDIKeyboardController> controllerOf(std::unique_ptr<qel::Tactilink::PersonalityLink> link,
                                                     bool learnable, qel::INode* parent, const QString& name,
                                                     StateMap* map, qelIdentifiedDevice* device);
    /// The host that made the personality stored under `pattern`; null
    /// (logged) when it can no longer be made.
    std::unique_ptr<qel::Tactilink::PersonalityLink> linkFor(const QString& pattern) const;
    /// Says the personality cannot be made, and whether the device `keeps`
    /// the controller it has or gets none.
    void warnGone(const QString& pattern, const QString& path, const QString& error, bool keeps) const;

    qel::refptr<Property> m_knobParameters;
    qel::refptr<Property> m_reverbParameters;
    qel::refptr<Property> m_currentBankSize;
    qel::refptr<Property> m_currentBankPosition;
    qel::refptr<Property> m_drumPadMappingSupported;
    Table m_personalities;
    std::chrono::milliseconds m_bound;
    QString m_hostProgram;
    UndoManager* m_undoManager;
    std::shared_ptr<const qel::Tactilink::MappingFolder> m_mappingFolder;
    std::unique_ptr<qel::Tactilink::EffectParameterLists> m_effectLists;
    /// Where the hosts' answers and the matching's turns arrive.
    std::unique_ptr<QObject> m_events;
    QTimer* m_matching = nullptr;
    QTimer* m_starting = nullptr;
    std::unique_ptr<Loading> m_loading;
    Requests m_requests;
    /// Requests answered from part of the table, while their callers may
    /// still hold them.
    Requests m_matchedOnPart;
};
