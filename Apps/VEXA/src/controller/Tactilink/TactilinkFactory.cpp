#include "controller/Tactilink/TactilinkFactory.h"

#include "controller/Tactilink/EffectParameterLists.h"
#include "controller/Tactilink/LinkParts.h"
#include "controller/Tactilink/MappingFolder.h"
#include "controller/Tactilink/PersonalityFolder.h"
#include "controller/Tactilink/PersonalityLauncher.h"
#include "controller/Tactilink/PersonalityLink.h"
#include "controller/Tactilink/PersonalityProcess.h"
#include "controller/Tactilink/TactilinkLearnableController.h"
#include "controller/Tactilink/TactilinkScriptedController.h"

#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

using qel::Tactilink::PersonalityLink;
using qel::Tactilink::PersonalityFolder::shown;

namespace {

using Clock = std::chrono::steady_clock;

const QString kLearnablePattern = QStringLiteral("MIDI Learnable Controller");

QString quoted(const QString& text)
{
    return QLatin1Char('"') + shown(text) + QLatin1Char('"');
}

QString inParentheses(const QString& text)
{
    return QLatin1Char('(') + shown(text) + QLatin1Char(')');
}

} // namespace

/// The folder being listed, then its documents being tried, and the
/// personalities they have given so far.
struct TactilinkFactory::Loading
{
    /// The listing, while it is made (on the launcher thread).
    std::shared_ptr<void> listing;
    QStringList paths;
    int next = 0;
    /// The hosts being started, and those trying, with the index of their
    /// document.
    std::vector<std::pair<int, std::shared_ptr<void>>> starting;
    std::vector<std::pair<int, std::unique_ptr<PersonalityLink>>> trying;
    /// The usable personalities known so far, as the table keeps them (the
    /// later document of a pattern wins), and the index of the document
    /// each came from: the table once every document is tried.
    Table known;
    std::map<QString, int> knownFrom;
};

/// A controller asked for and not made yet.
struct TactilinkFactory::Request
{
    /// The caller's hold on it: gone, the request is dropped.
    std::weak_ptr<void> caller;
    qel::INode* parent = nullptr;
    QString name;
    StateMap* map = nullptr;
    qel::refptr<qelIdentifiedDevice> device;
    QString deviceName;
    Made made;
    /// When it was asked: while the table loads, it waits for it until
    /// kTableWait later.
    std::chrono::steady_clock::time_point asked;
    /// Matching: the next pattern of the table to try (the table only
    /// grows while it matches; a new load, or the end of one, starts it
    /// afresh).
    bool matching = false;
    Table::const_iterator next;
    /// What it was matched to; whether on part of the table (it is matched
    /// again once the table is whole); what its device has from an earlier
    /// match (the same choice again hands nothing over).
    Choice choice;
    bool onPart = false;
    std::optional<Choice> had;
    /// Making: the chosen personality's host, while it is started and
    /// once it is.
    std::shared_ptr<void> starting;
    std::unique_ptr<PersonalityLink> link;
};

TactilinkFactory::TactilinkFactory(qel::INode* parent, StateMap* map, UndoManager* undoManager)
    : StateNode(parent, "TactilinkFactory", map, true), m_bound(PersonalityLink::kDefaultBound),
      m_undoManager(undoManager), m_events(std::make_unique<QObject>())
{
    m_knobParameters = addState("KnobParameters", StringListTranslator::createInitialState(-1, 0, {}), 0);
    m_reverbParameters = addState("ReverbParameters", StringListTranslator::createInitialState(-1, 0, {}), 0);
    m_drumPadMappingSupported = addState("AutomaticDrumPadMappingSupported",
                                         TwoStateTranslator::createInitialState(false, false, "Off", "On"), 0);
    m_currentBankSize = addState("CurrentTactilinkBankSize", IntegerTranslator::createInitialState(0, 0, INT_MAX), 0);
    m_currentBankPosition =
        addState("CurrentTactilinkBankPosition", IntegerTranslator::createInitialState(0, 0, INT_MAX), 0);
    m_effectLists = std::make_unique<qel::Tactilink::EffectParameterLists>(map, m_knobParameters.get(),
                                                                           m_reverbParameters.get());
    m_matching = new QTimer(m_events.get());
    m_matching->setSingleShot(true);
    m_matching->setInterval(0);
    QObject::connect(m_matching, &QTimer::timeout, m_events.get(), [this] { matchRequests(); });
    m_starting = new QTimer(m_events.get());
    m_starting->setSingleShot(true);
    m_starting->setInterval(0);
    QObject::connect(m_starting, &QTimer::timeout, m_events.get(), [this] {
        if (m_loading)
            tryMore();
    });
}

TactilinkFactory::~TactilinkFactory()
{
    // The hosts end before what answers them goes.
    m_requests.clear();
    m_matchedOnPart.clear();
    m_loading.reset();
}

// -- Loading --------------------------------------------------------------------------------

void TactilinkFactory::loadPersonalities(const QString& folder)
{
    // An earlier load's hosts end; requests match the new table once it is
    // filled.
    m_loading.reset();
    m_personalities.clear();
    for (const std::unique_ptr<Request>& request : m_requests)
        request->matching = false;
    if (folder.isEmpty()) {
        tableIsWhole();
        return;
    }
    if (!QDir(folder).exists()) {
        // A folder the user named is worth a warning; content that ships no
        // personalities is not something the user can act on.
        if (folder.startsWith(QLatin1String("vfs:")))
            qInfo().noquote() << "No personality folder at" << shown(folder);
        else
            qWarning().noquote() << "No personality folder at" << shown(folder);
        tableIsWhole();
        return;
    }
    const QString program = hostProgram();
    if (!QFileInfo(program).isExecutable()) {
        // Said once, not once for every document that cannot run.
        qWarning().noquote() << QStringLiteral("Personalities run in the program %1, which is missing; no "
                                               "personality of %2 is loaded")
                                    .arg(shown(program), shown(folder));
        tableIsWhole();
        return;
    }
    m_loading = std::make_unique<Loading>();
    // Listed off this thread: a folder of any size holds the window for
    // nothing.
    m_loading->listing = qel::Tactilink::PersonalityLauncher::list(
        folder, [this](const QStringList& documents) { listed(documents); });
    scheduleMatching();
}

void TactilinkFactory::listed(const QStringList& documents)
{
    m_loading->listing.reset();
    m_loading->paths = documents;
    tryMore();
}

void TactilinkFactory::tryMore()
{
    Loading& loading = *m_loading;
    if (loading.listing)
        return;
    const Clock::time_point until = Clock::now() + kSlice;
    while (int(loading.starting.size() + loading.trying.size()) < kHostsAtOnce &&
           loading.next < loading.paths.size()) {
        if (Clock::now() >= until) {
            // The window's turn; the next hosts in the next pass.
            m_starting->start();
            return;
        }
        const int index = loading.next++;
        loading.starting.emplace_back(
            index, startPersonalityLater(loading.paths[index],
                                         [this, index](std::unique_ptr<PersonalityLink> link, const QString& error) {
                                             started(index, std::move(link), error);
                                         }));
    }
    if (!loading.starting.empty() || !loading.trying.empty())
        return;
    // All tried.
    m_personalities = std::move(loading.known);
    m_loading.reset();
    tableIsWhole();
}

void TactilinkFactory::found(int index, std::optional<std::pair<QString, Personality>> personality)
{
    if (!personality)
        return;
    const auto [from, first] = m_loading->knownFrom.emplace(personality->first, index);
    if (!first && from->second > index)
        return;
    from->second = index;
    // In place: a request walking the known table keeps its place.
    m_loading->known.insert_or_assign(personality->first, std::move(personality->second));
}

void TactilinkFactory::started(int index, std::unique_ptr<PersonalityLink> link, const QString& error)
{
    auto& starting = m_loading->starting;
    const auto it = std::find_if(starting.begin(), starting.end(), [index](const auto& s) { return s.first == index; });
    if (it != starting.end())
        starting.erase(it);
    if (!link) {
        found(index, personalityIn(m_loading->paths[index], nullptr, error));
        tryMore();
        return;
    }
    PersonalityLink* host = link.get();
    QObject::connect(host, &PersonalityLink::creationSettled, m_events.get(), [this, host] { tried(host); });
    host->awaitCreated();
    m_loading->trying.emplace_back(index, std::move(link));
}

void TactilinkFactory::tried(PersonalityLink* host)
{
    if (!m_loading)
        return;
    auto& trying = m_loading->trying;
    const auto it = std::find_if(trying.begin(), trying.end(), [host](const auto& t) { return t.second.get() == host; });
    if (it == trying.end())
        return;
    const int index = it->first;
    const std::unique_ptr<PersonalityLink> link = std::move(it->second);
    trying.erase(it);
    QString error;
    const bool made = link->takeCreated(&error);
    found(index, personalityIn(m_loading->paths[index], made ? link.get() : nullptr, error));
    tryMore();
}

std::optional<std::pair<QString, TactilinkFactory::Personality>>
TactilinkFactory::personalityIn(const QString& path, PersonalityLink* link, const QString& error) const
{
    if (!link) {
        qWarning().noquote() << "Failed to load personality at:" << shown(path) << ": Error:" << inParentheses(error);
        return std::nullopt;
    }
    qDebug().noquote() << "Successfully loaded personality at:" << shown(path);
    // The root's deviceNameRegExp, as it was once made.
    const std::vector<qel::Tactilink::Link::Field>& fields =
        qel::Tactilink::Link::personalityFields(qel::Tactilink::Link::PartKind::Root);
    const auto at = std::find(fields.begin(), fields.end(), qel::Tactilink::Link::Field::DeviceNameRegExp);
    const QString pattern = link->parts().front().fields[size_t(at - fields.begin())].text;
    if (pattern.isEmpty()) {
        qWarning().noquote() << "Personality doesn't contain regular expression for device name. Use "
                                "deviceNameRegExp property in"
                             << shown(path);
        return std::nullopt;
    }
    qel::Tactilink::NamePattern compiled(pattern);
    if (!compiled.isValid()) {
        qWarning().noquote() << "Personality's deviceNameRegExp" << quoted(pattern)
                             << "is no valid regular expression; skipped:" << shown(path);
        return std::nullopt;
    }
    return std::make_pair(pattern, Personality{path, std::move(compiled)});
}

QString TactilinkFactory::hostProgram() const
{
    if (!m_hostProgram.isEmpty())
        return m_hostProgram;
    // Found once: the program's own file does not move while it runs.
    static const QString besideTheProgram = qel::Tactilink::PersonalityProcess::hostProgram();
    return besideTheProgram;
}

std::unique_ptr<PersonalityLink> TactilinkFactory::startPersonality(const QString& path, QString* error) const
{
    // Read afresh every time: a device made later runs the document as it
    // is then (or none, when it is gone).
    QByteArray source;
    if (!qel::Tactilink::PersonalityFolder::read(path, &source, error))
        return nullptr;
    // A personality is code from outside the program (a device maker's, a
    // download): it runs in a host of its own.
    return PersonalityLink::start(path, source, m_bound, error, hostProgram());
}

std::shared_ptr<void> TactilinkFactory::startPersonalityLater(const QString& path,
                                                              PersonalityLink::Started started) const
{
    // Read afresh there, as startPersonality does here.
    return PersonalityLink::startLater(path, m_bound, hostProgram(), std::move(started));
}

// -- Controllers ----------------------------------------------------------------------------

bool TactilinkFactory::matches(const Table::value_type& entry, const QString& deviceName) const
{
    const auto& [pattern, personality] = entry;
    switch (personality.pattern.match(deviceName)) {
    case qel::Tactilink::NamePattern::Outcome::Match:
        return true;
    case qel::Tactilink::NamePattern::Outcome::NoMatch:
        return false;
    case qel::Tactilink::NamePattern::Outcome::TooCostly:
        break;
    }
    if (!std::exchange(personality.toldCostly, true))
        qWarning().noquote() << QStringLiteral("Personality's deviceNameRegExp %1 in %2 takes too long to match "
                                               "the device %3; it is taken as no match")
                                    .arg(quoted(pattern), shown(personality.path), quoted(deviceName));
    return false;
}

QString TactilinkFactory::patternFor(const QString& deviceName, bool* learnable) const
{
    *learnable = false;
    for (const auto& entry : m_personalities)
        if (matches(entry, deviceName))
            return entry.first;
    *learnable = m_personalities.count(kLearnablePattern) > 0;
    return *learnable ? kLearnablePattern : QString();
}

std::shared_ptr<void> TactilinkFactory::requestController(qel::INode* parent, const QString& name, StateMap* map,
                                                          qelIdentifiedDevice* device, Made made)
{
    std::shared_ptr<void> hold = std::make_shared<char>(0);
    auto request = std::make_unique<Request>();
    request->caller = hold;
    request->parent = parent;
    request->name = name;
    request->map = map;
    request->device = device;
    request->deviceName = device ? QString::fromStdString(device->name()) : QString();
    request->made = std::move(made);
    request->asked = Clock::now();
    m_requests.push_back(std::move(request));
    scheduleMatching();
    return hold;
}

const TactilinkFactory::Table& TactilinkFactory::knownTable() const
{
    return m_loading ? m_loading->known : m_personalities;
}

void TactilinkFactory::tableIsWhole()
{
    // Those that matched on what was known match the whole table now; a
    // device given a controller from part of it is matched again, and gets
    // the whole table's when that differs.
    for (const std::unique_ptr<Request>& request : m_requests)
        request->matching = false;
    for (auto it = m_matchedOnPart.begin(); it != m_matchedOnPart.end();) {
        if ((*it)->caller.expired()) {
            it = m_matchedOnPart.erase(it);
            continue;
        }
        (*it)->onPart = false;
        m_requests.splice(m_requests.end(), m_matchedOnPart, it++);
    }
    scheduleMatching();
}

bool TactilinkFactory::waitsForTable(const Request& request, Clock::time_point now) const
{
    return m_loading && !request.matching && now < request.asked + kTableWait;
}

void TactilinkFactory::scheduleMatching()
{
    // The soonest a request can be matched: at once, or once its wait for
    // the table is over.
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> soonest;
    for (const std::unique_ptr<Request>& request : m_requests) {
        if (request->starting || request->link)
            continue;
        const Clock::time_point due = waitsForTable(*request, now) ? request->asked + kTableWait : now;
        soonest = soonest ? std::min(*soonest, due) : due;
    }
    if (!soonest)
        return;
    const int ms = int(std::chrono::ceil<std::chrono::milliseconds>(*soonest - now).count());
    if (!m_matching->isActive() || m_matching->remainingTime() > ms)
        m_matching->start(ms);
}

void TactilinkFactory::matchRequests()
{
    const Clock::time_point until = Clock::now() + kSlice;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        Request& request = **it;
        if (request.caller.expired()) {
            it = m_requests.erase(it);
            continue;
        }
        if (request.starting || request.link) {
            ++it;
            continue;
        }
        if (!request.device) {
            finish(it++, nullptr);
            continue;
        }
        if (waitsForTable(request, Clock::now())) {
            ++it;
            continue;
        }
        const Table& table = knownTable();
        if (!request.matching) {
            request.matching = true;
            request.next = table.begin();
        }
        for (; request.next != table.end(); ++request.next) {
            if (Clock::now() >= until) {
                // The window's turn; the rest in the next pass.
                m_matching->start(0);
                return;
            }
            if (matches(*request.next, request.deviceName))
                break;
        }
        Choice& choice = request.choice;
        choice = Choice();
        if (request.next != table.end()) {
            choice.pattern = request.next->first;
        } else if (table.count(kLearnablePattern)) {
            choice.pattern = kLearnablePattern;
            choice.learnable = true;
        }
        if (!choice.pattern.isEmpty())
            choice.path = table.at(choice.pattern).path;
        request.onPart = m_loading != nullptr;
        if (request.had && *request.had == choice) {
            // Matched as before: the device keeps what it has.
            settle(it++);
            continue;
        }
        if (choice.pattern.isEmpty()) {
            finish(it++, KeyboardControllerFactory::createController(request.parent, request.name, request.map,
                                                                     request.device.get()));
            continue;
        }
        Request* waiting = &request;
        request.starting =
            startPersonalityLater(choice.path, [this, waiting](std::unique_ptr<PersonalityLink> link,
                                                               const QString& error) {
                requestStarted(waiting, std::move(link), error);
            });
        ++it;
    }
    // Those still waiting for the table.
    scheduleMatching();
}

TactilinkFactory::Requests::iterator TactilinkFactory::stillAsked(Request* request)
{
    const auto it = std::find_if(m_requests.begin(), m_requests.end(),
                                 [request](const auto& held) { return held.get() == request; });
    if (it == m_requests.end() || !request->caller.expired())
        return it;
    m_requests.erase(it);
    return m_requests.end();
}

void TactilinkFactory::requestStarted(Request* request, std::unique_ptr<PersonalityLink> link, const QString& error)
{
    const auto it = stillAsked(request);
    if (it == m_requests.end())
        return;
    if (!link) {
        failed(it, request->choice.path, error);
        return;
    }
    request->link = std::move(link);
    QObject::connect(request->link.get(), &PersonalityLink::creationSettled, m_events.get(),
                     [this, request] { requestMade(request); });
    request->link->awaitCreated();
}

void TactilinkFactory::requestMade(Request* request)
{
    const auto it = stillAsked(request);
    if (it == m_requests.end())
        return;
    QString error;
    if (!request->link->takeCreated(&error)) {
        failed(it, request->link->document(), error);
        return;
    }
    finish(it, controllerOf(std::move(request->link), request->choice.learnable, request->parent, request->name,
                            request->map, request->device.get()));
}

void TactilinkFactory::finish(Requests::iterator it, qel::refptr<MIDIKeyboardController> controller)
{
    Request& request = **it;
    const Made made = request.made;
    request.had = request.choice;
    settle(it);
    made(std::move(controller));
}

void TactilinkFactory::failed(Requests::iterator it, const QString& path, const QString& error)
{
    Request& request = **it;
    if (!request.had) {
        warnGone(request.choice.pattern, path, error, false);
        finish(it, nullptr);
        return;
    }
    // A replacement: the controller the device has works, and stays.
    warnGone(request.choice.pattern, path, error, true);
    settle(it);
}

void TactilinkFactory::settle(Requests::iterator it)
{
    Request& request = **it;
    if (!request.onPart) {
        m_requests.erase(it);
        return;
    }
    // Kept as its device has it (its host, if any, is the controller's
    // now, or ended), for the whole table.
    request.starting.reset();
    request.link.reset();
    request.matching = false;
    if (!m_loading) {
        // The table became whole while it was made: matched on it now.
        request.onPart = false;
        scheduleMatching();
        return;
    }
    m_matchedOnPart.remove_if([](const std::unique_ptr<Request>& kept) { return kept->caller.expired(); });
    m_matchedOnPart.splice(m_matchedOnPart.end(), m_requests, it);
}

qel::refptr<MIDIKeyboardController> TactilinkFactory::controllerOf(std::unique_ptr<PersonalityLink> link,
                                                                   bool learnable, qel::INode* parent,
                                                                   const QString& name, StateMap* map,
                                                                   qelIdentifiedDevice* device)
{
    MIDIKeyboardController* controller = nullptr;
    if (learnable) {
        auto* made = new TactilinkLearnableController(parent, name, map, device, std::move(link), m_mappingFolder);
        made->setUndoManager(m_undoManager);
        controller = made;
    } else {
        auto* made = new TactilinkScriptedController(parent, name, map, device, std::move(link));
        made->setUndoManager(m_undoManager);
        controller = made;
    }
    return qel::refptr<MIDIKeyboardController>(controller);
}

qel::refptr<MIDIKeyboardController> TactilinkFactory::createController(qel::INode* parent, const QString& name,
                                                                       StateMap* map, qelIdentifiedDevice* device)
{
    if (!device)
        return nullptr;
    bool learnable = false;
    const QString pattern = patternFor(QString::fromStdString(device->name()), &learnable);
    if (pattern.isEmpty())
        return KeyboardControllerFactory::createController(parent, name, map, device);
    return learnable ? createLearnableController(pattern, parent, name, map, device)
                     : createScriptedController(pattern, parent, name, map, device);
}

qel::refptr<MIDIKeyboardController> TactilinkFactory::createScriptedController(const QString& pattern,
                                                                               qel::INode* parent,
                                                                               const QString& name, StateMap* map,
                                                                               qelIdentifiedDevice* device)
{
    std::unique_ptr<PersonalityLink> link = linkFor(pattern);
    return link ? controllerOf(std::move(link), false, parent, name, map, device) : nullptr;
}

qel::refptr<MIDIKeyboardController> TactilinkFactory::createLearnableController(const QString& pattern,
                                                                               qel::INode* parent,
                                                                               const QString& name, StateMap* map,
                                                                               qelIdentifiedDevice* device)
{
    std::unique_ptr<PersonalityLink> link = linkFor(pattern);
    return link ? controllerOf(std::move(link), true, parent, name, map, device) : nullptr;
}

std::unique_ptr<PersonalityLink> TactilinkFactory::linkFor(const QString& pattern) const
{
    const auto found = m_personalities.find(pattern);
    const QString path = found == m_personalities.end() ? QString() : found->second.path;
    QString error;
    std::unique_ptr<PersonalityLink> link = startPersonality(path, &error);
    if (link && link->waitCreated(&error))
        return link;
    warnGone(pattern, path, error, false);
    return nullptr;
}

void TactilinkFactory::warnGone(const QString& pattern, const QString& path, const QString& error,
                                bool keeps) const
{
    qWarning().noquote() << "The personality" << shown(path) << "for the pattern" << quoted(pattern)
                         << (keeps ? "can no longer be made; the device keeps the controller it has:"
                                   : "can no longer be made; the device gets no controller:")
                         << inParentheses(error);
}
