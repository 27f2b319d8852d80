#pragma once
// Where a personality's host goes when its controller goes: it is told to
// end (Quit: its objects go, what they do on destruction runs) and given
// the bound to do so, while what it still sends to the device's output
// ports reaches them; a host that is not gone by then is ended, with one
// warning. Nothing of the controller is reached any more.
//
// When the program quits, whatever is still ending is waited for together,
// at most until the latest of their bounds (so quitting waits at most one
// bound), and then ended.
//
// GUI thread.

#include <memory>
#include <vector>

namespace qel::Tactilink {

class PersonalityLink;
namespace Scripted {
class MidiBytesSink;
}

namespace PersonalityReaper {

/// Takes `link` (finalized was sent); `ports`: the senders to the device's
/// output ports, in order.
void take(std::unique_ptr<PersonalityLink> link, std::vector<std::shared_ptr<Scripted::MidiBytesSink>> ports);
/// Hosts still ending.
int ending();

} // namespace PersonalityReaper
} // namespace qel::Tactilink
