/*
 * Sorts MIDI port identifiers into devices by comparing and searching their names. devices() runs
 * the passes in order and gives each one only the ports that earlier passes did not use. The
 * guessing passes compare pairs of names, reduce the results to the most specific ones and wrap
 * each in a temporary description, so known and guessed devices go through the same detectDevices.
 * That method opens the ports and appends them to the shared device list, which is looked up by
 * display name across all passes.
 */
#include "qelDeviceIdentifier/midiDeviceIdentifier.h"

#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceIdentifier/qelIdentifiedMidiPorts.h"
#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/qelDeviceManager.h"

#include <QDebug>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

using Names = midiDeviceIdentifier::Names;

// Guessed descriptions store their name under this key too, which lets midiMatch treat them like
// entries of the list.
constexpr char kPatternProperty[] = "driverNamePattern";
// Where the name after "Midi::In::" or "Midi::Out::" is looked for: the
// first "::" at or after this position ends the kind prefix.
constexpr size_t kKindSeparatorFrom = 7;

bool midiBeginsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

/// The port name without its kind prefix.
std::string midiPortName(const std::string& id)
{
    // Starting at 7 skips the "::" after "Midi". In "Midi::In::Keys" the separator is found at 8
    // and in "Midi::Out::Keys" at 9, and both give "Keys".
    const size_t separator = id.find("::", kKindSeparatorFrom);
    return separator == std::string::npos ? id : id.substr(separator + 2);
}

/// Where the text after a unit number ("2- ", "- ") begins, when `name` is,
/// in its entirety, digits (possibly none), `dash` and any text; npos
/// otherwise.
size_t midiAfterUnitNumber(const std::string& name, const std::string& dash)
{
    // For "2- Keys" and the dash "- " the digits end at 1 and the result is 3; "- Keys" gives 2. A
    // name that is empty or all digits has no dash to find and gives npos.
    const size_t digits = name.find_first_not_of("0123456789");
    if (digits == std::string::npos || name.compare(digits, dash.size(), dash) != 0)
        return std::string::npos;
    return digits + dash.size();
}

/// A further unit of a device: a number that is not 0.
bool midiIsFurtherUnit(const std::string& name, size_t numberEnd)
{
    // Compared digit by digit, so that no number is too long to read.
    return name.find_first_not_of('0') < numberEnd;
}

/// The key count ("25", "32", "49", "61", "88") `text` begins with, or empty.
std::string midiKeyCount(const std::string& text)
{
    for (const char* count : {"25", "32", "49", "61", "88"})
        if (midiBeginsWith(text, count))
            return count;
    return {};
}

/// A port name made comparable: no kind prefix, no unit number, and for a
/// further "MIDIIN" port the device name in its parentheses.
std::string midiComparableName(const std::string& id)
{
    std::string name = midiPortName(id);
    const size_t afterNumber = midiAfterUnitNumber(name, "- ");
    if (afterNumber != std::string::npos)
        name.erase(0, afterNumber);
    // "MIDIIN2 (Keys Pro)" becomes "Keys Pro". Without parentheses the whole name stays, and a
    // closing one before the opening one leaves an empty name, which yields no guess.
    if (midiBeginsWith(name, "MIDIIN")) {
        const size_t open = name.find('(');
        const size_t close = name.rfind(')');
        const size_t from = open == std::string::npos ? 0 : open + 1;
        const size_t to = close == std::string::npos ? name.size() : close;
        name = to > from ? name.substr(from, to - from) : std::string();
    }
    return name;
}

void midiYieldCleaned(std::string name, Names& yielded)
{
    // A common part made only of generic words, such as "USB MIDI", is cleaned down to nothing and
    // must not become a device name.
    midiDeviceIdentifier::cleanDeviceName(name);
    if (!name.empty())
        yielded.push_back(std::move(name));
}

/// The sorted names of `all` that are not among `used` (each counted once).
Names midiUnused(Names all, Names used)
{
    // set_difference needs both ranges sorted. As a result the later passes see the ports in name
    // order, not in the manager's order.
    std::sort(all.begin(), all.end());
    std::sort(used.begin(), used.end());
    Names rest;
    std::set_difference(all.begin(), all.end(), used.begin(), used.end(), std::back_inserter(rest));
    return rest;
}

/// The description whose "midi" pattern occurs in `port`, and that pattern.
const qelDeviceDescription* midiMatch(const std::string& port, const midiDeviceIdentifier::Descriptions& descriptions,
                                      std::string& pattern)
{
    // List order decides between several matching descriptions. The search covers the full
    // identifier and is case-sensitive; an empty pattern is skipped because it would occur in
    // every port.
    for (const auto& description : descriptions) {
        const auto& sets = description->classProperties();
        const auto midiSet = sets.find(qelDeviceDescription::Midi);
        if (midiSet == sets.end())
            continue;
        const auto found = midiSet->second.find(kPatternProperty);
        if (found == midiSet->second.end() || found->second.empty() || port.find(found->second) == std::string::npos)
            continue;
        pattern = found->second;
        return description.get();
    }
    return nullptr;
}

/// A further numbered unit keeps its number: "2- " and the real name.
std::string midiDisplayName(const std::string& port, const std::string& realName)
{
    const std::string name = midiPortName(port);
    // For "2- Keys" afterNumber is 3, and taking off the "- " leaves the end of the digits, 1. The
    // digit 2 lies before it, so the unit keeps its prefix. "0- Keys" and "- Keys" have no nonzero
    // digit there and get the plain real name, thus joining the first unit.
    const size_t afterNumber = midiAfterUnitNumber(name, "- ");
    if (afterNumber == std::string::npos || !midiIsFurtherUnit(name, afterNumber - 2))
        return realName;
    return name.substr(0, afterNumber) + realName;
}

std::string midiShortName(const std::string& port, const std::string& realName, const std::string& pattern)
{
    // The order matters: "Midi::In::MIDIIN2 (Keys)" must give "MIDIIN2 (Keys)", not "Keys)", so
    // that the further ports of a device stay distinct. The pattern helps when the real name does
    // not occur in the port; detectDevices passes one that does occur, so its calls end here at
    // the latest.
    for (const std::string& from : {std::string("MIDIIN"), std::string("MIDIOUT"), realName, pattern}) {
        const size_t at = from.empty() ? std::string::npos : port.find(from);
        if (at != std::string::npos)
            return port.substr(at);
    }
    return port;
}

/// Node of the tree that keeps the most specific guessed names.
struct MidiNameNode
{
    // Each child's key begins with its parent's key and is longer.
    std::string key;
    std::vector<std::unique_ptr<MidiNameNode>> children;
};

// A name counts as a prefix of itself, so this also finds a node whose key equals the name.
MidiNameNode* midiFirstPrefixOf(const std::vector<std::unique_ptr<MidiNameNode>>& nodes, const std::string& name)
{
    for (const auto& node : nodes)
        if (midiBeginsWith(name, node->key.c_str()))
            return node.get();
    return nullptr;
}

void midiCollectLeaves(const MidiNameNode& node, Names& leaves)
{
    // A node with children is a less specific guess and is left out in favour of what lies below
    // it.
    if (node.children.empty()) {
        leaves.push_back(node.key);
        return;
    }
    for (const auto& child : node.children)
        midiCollectLeaves(*child, leaves);
}

} // namespace

midiDeviceIdentifier::midiDeviceIdentifier(qelDeviceManager* manager, Descriptions descriptions)
    : m_manager(manager), m_descriptions(std::move(descriptions))
{
}

midiDeviceIdentifier::Devices midiDeviceIdentifier::devices()
{
    Devices devices;
    if (!m_manager)
        return devices;
    Names names = m_manager->midiDeviceIds();
    // The system's software synthesizer is no device of the user's.
    const auto synth = std::find_if(names.begin(), names.end(), [](const std::string& name) {
        return name.find("Microsoft") != std::string::npos && name.find("Synth") != std::string::npos;
    });
    if (synth != names.end())
        names.erase(synth);
    // No MIDI port at all: nothing to identify, and nothing the user could
    // be warned of.
    if (names.empty())
        return devices;

    const Names usedKnown = detectDevices(names, m_descriptions, devices);
    // The list is shared by the passes, so this and the later warnings appear only while no pass
    // so far has found a device.
    if (devices.empty())
        qWarning().noquote() << "MIDI Device Identifier: No known devices were found!";
    const Names rest = midiUnused(names, usedKnown);
    if (rest.empty())
        return devices;
    const Names usedInputs = detectUnknownDevices(rest, groupDeviceNames(rest, Ports::InputsOnly), devices);
    if (devices.empty())
        qWarning().noquote() << "MIDI Device Identifier: No unknown devices that could be used were found!";
    // Mostly outputs and inputs without a partner can be left by now; comparing both kinds lets an
    // input and an output of the same name form a pair.
    const Names rest2 = midiUnused(rest, usedInputs);
    if (rest2.empty())
        return devices;
    detectUnknownDevices(rest2, groupDeviceNames(rest2, Ports::All), devices);
    if (devices.empty())
        qWarning().noquote() << "MIDI Device Identifier: No unknown devices that are 'midi in only' were found!";
    return devices;
}

midiDeviceIdentifier::Names midiDeviceIdentifier::detectDevices(const Names& portNames,
                                                                 const Descriptions& descriptions, Devices& devices)
{
    Names used;
    for (const std::string& port : portNames) {
        std::string pattern;
        const qelDeviceDescription* description = midiMatch(port, descriptions, pattern);
        if (!description)
            continue;
        const std::string& realName = description->realName();
        const std::string displayName = midiDisplayName(port, realName);
        const std::string shortName = midiShortName(port, realName, pattern);
        const bool output = midiBeginsWith(port, qelDeviceIds::MidiOut);
        qel::refptr<qelMidiInDevice> in;
        qel::refptr<qelMidiOutDevice> out;
        if (output) {
            if (qelMidiOutDevice* device = m_manager ? m_manager->createMidiOutDevice(port) : nullptr)
                out = new qelIdentifiedMidiOutPort(shortName, device);
        } else if (qelMidiInDevice* device = m_manager ? m_manager->createMidiInDevice(port) : nullptr) {
            in = new qelIdentifiedMidiInPort(shortName, device);
        }
        // A port that cannot be opened still counts as used.
        used.push_back(port);
        if (!in && !out)
            continue;

        // The search includes devices of earlier passes, so a guessed port whose display name
        // equals that of a known device joins it. The properties stay those of the description
        // that created the device.
        auto owner = std::find_if(devices.begin(), devices.end(),
                                  [&displayName](const auto& d) { return d->displayName() == displayName; });
        if (owner == devices.end()) {
            qDebug().noquote() << "MIDI Device Identifier found device: " + QString::fromStdString(realName) + " ("
                    + QString::fromStdString(displayName) + ")";
            // Numbered units share the real name and differ only in the display name, which is why
            // the latter is the key.
            qel::refptr<qelIdentifiedDevice> made(new qelIdentifiedDevice(realName, displayName));
            made->setInfo(description->info());
            made->setClassProperties(description->classProperties());
            devices.push_back(made);
            // push_back may reallocate the vector, which would leave the old iterator invalid.
            owner = devices.end() - 1;
        }
        if (out)
            (*owner)->midiOutPorts().push_back(out);
        else
            (*owner)->midiInPorts().push_back(in);
    }
    return used;
}

midiDeviceIdentifier::Names midiDeviceIdentifier::candidateDeviceNames(const Names& portNames, Ports ports)
{
    Names list;
    for (const std::string& name : portNames)
        if (ports == Ports::All || !midiBeginsWith(name, qelDeviceIds::MidiOut))
            list.push_back(name);

    Names yielded;
    // Guesses come only from pairs, so a port alone in the list yields none. Equal identifiers are
    // passed over, but "Midi::In::Keys" and "Midi::Out::Keys" differ and have all of "Keys" in
    // common.
    for (size_t i = 0; i < list.size(); ++i) {
        for (size_t j = i + 1; j < list.size(); ++j) {
            if (list[i] == list[j])
                continue;
            const std::string a = midiComparableName(list[i]);
            const std::string b = midiComparableName(list[j]);
            // The four-iterator form stops at the end of the shorter name, so names of different
            // length are fine.
            const auto common = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
            std::string prefix(a.begin(), common.first);
            if (prefix.empty())
                continue;
            // Two sizes of one keyboard range ("Keys 49", "Keys 61") are two
            // devices, not one "Keys".
            const std::string countA = midiKeyCount(std::string(common.first, a.end()));
            const std::string countB = midiKeyCount(std::string(common.second, b.end()));
            // "Keys 49" and "Keys 61" share "Keys ": the first guess is "Keys 49", and the prefix
            // then becomes "Keys 61" for the second. This relies on the key counts all starting
            // with different digits; two counts with the same first digit would lose it to the
            // common part and not be recognised.
            if (!countA.empty() && !countB.empty() && countA != countB) {
                midiYieldCleaned(prefix + countA, yielded);
                prefix += countB;
            }
            midiYieldCleaned(prefix, yielded);
        }
    }
    // unique removes neighbours only, so the sort has to come first.
    std::sort(yielded.begin(), yielded.end());
    yielded.erase(std::unique(yielded.begin(), yielded.end()), yielded.end());
    return yielded;
}

midiDeviceIdentifier::Names midiDeviceIdentifier::groupDeviceNames(const Names& portNames, Ports ports)
{
    Names candidates = candidateDeviceNames(portNames, ports);
    // Shorter names go in first, so a prefix is already in the tree when a longer name looks for
    // its parent. The stable sort keeps names of equal length in alphabetical order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });

    std::vector<std::unique_ptr<MidiNameNode>> roots;
    for (const std::string& name : candidates) {
        MidiNameNode* node = midiFirstPrefixOf(roots, name);
        if (!node) {
            roots.push_back(std::make_unique<MidiNameNode>(MidiNameNode{name, {}}));
            continue;
        }
        // Goes down to the deepest prefix. With "Keys", "Pads" and "Keys Pro", the last lands
        // below "Keys", and the leaves are "Keys Pro" and "Pads".
        while (MidiNameNode* child = midiFirstPrefixOf(node->children, name))
            node = child;
        // Only a child can equal the name here: the node reached is a
        // proper prefix of it or the name itself.
        if (node->key != name)
            node->children.push_back(std::make_unique<MidiNameNode>(MidiNameNode{name, {}}));
    }
    Names leaves;
    for (const auto& root : roots)
        midiCollectLeaves(*root, leaves);
    return leaves;
}

midiDeviceIdentifier::Names midiDeviceIdentifier::detectUnknownDevices(const Names& portNames,
                                                                        const Names& deviceNames, Devices& devices)
{
    // The guessed name serves as both real name and pattern. The numbers are 0 and the info set is
    // empty, since nothing is known of the hardware; the order of deviceNames decides when a port
    // contains several guesses.
    Descriptions guessed;
    for (const std::string& name : deviceNames)
        guessed.push_back(qel::refptr<qelDeviceDescription>(new qelDeviceDescription(
            0, 0, qelDeviceDescription::Midi, qelDeviceDescription::Usb, name, true, {},
            {{qelDeviceDescription::Midi, {{kPatternProperty, name}}}})));
    return detectDevices(portNames, guessed, devices);
}

void midiDeviceIdentifier::cleanDeviceName(std::string& name)
{
    boost::algorithm::trim(name);
    // Tested with "-" alone because trimming turns a bare "2- " into "2-". That has no "- " left,
    // so the name is cleared and gives no guess, as does "2-Keys"; "2- Keys" becomes "Keys".
    if (midiAfterUnitNumber(name, "-") != std::string::npos) {
        const size_t dash = name.find("- ");
        if (dash == std::string::npos) {
            name.clear();
            return;
        }
        name.erase(0, dash + 2);
    }
    // The upper-case copy is cut and trimmed along with the name, so that its length remains valid
    // for cutting the name.
    std::string upper = boost::algorithm::to_upper_copy(name);
    // "Keys USB MIDI IN" shrinks to "Keys", but "Keys MIDI USB" stops at "Keys MIDI", as MIDI was
    // tested before USB was cut. The ending need not be a separate word: "Violin" becomes "Viol",
    // which still occurs in the port name.
    for (const char* suffix : {"IN", "OUT", "MIDI", "USB"}) {
        if (!boost::algorithm::ends_with(upper, suffix))
            continue;
        const size_t cut = upper.size() - std::char_traits<char>::length(suffix);
        name.resize(cut);
        upper.resize(cut);
        boost::algorithm::trim(name);
        boost::algorithm::trim(upper);
    }
}
