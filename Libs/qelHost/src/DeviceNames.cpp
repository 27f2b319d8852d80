/*
 * Orders, matches and words audio device names for the host's lists. Sorting puts default entries
 * first, matching decides whether an output and an input belong to one device, and wording makes
 * the text shown for an output. The functions keep no state.
 */
#include "qelHost/DeviceNames.h"

#include "qelDeviceManager/DeviceIds.h"

namespace qelDeviceNames {

/// The other name a default device may be listed under.
constexpr char DefaultEntry[] = "Default";
/// A bracketed group that names no device of its own.
constexpr char RealNameGroup[] = "(realname)";

bool defaultFirstLess(const std::string& a, const std::string& b)
{
    const auto isDefault = [](const std::string& s) { return s == qelDeviceIds::AudioDefault || s == DefaultEntry; };
    // Testing b first makes two default entries equivalent, which the strict ordering of std::sort
    // needs.
    if (isDefault(b))
        return false;
    return isDefault(a) || a < b;
}

bool isSameDevice(const std::string& output, const std::string& input)
{
    const size_t outAmp = output.find('&');
    const size_t inAmp = input.find('&');
    // With "&" in both names, only the text from the first "&" on counts: "Out&7" matches "In&7".
    if (outAmp != std::string::npos && inAmp != std::string::npos)
        return output.compare(outAmp, std::string::npos, input, inAmp, std::string::npos) == 0;
    if (outAmp != std::string::npos || inAmp != std::string::npos)
        return false;

    const size_t outOpen = output.rfind('(');
    const size_t inOpen = input.rfind('(');
    if (outOpen == std::string::npos || inOpen == std::string::npos)
        return output == input;
    const size_t outClose = output.rfind(')');
    const size_t inClose = input.rfind(')');
    // A ")" before the last "(" closes no group: the name then has none,
    // as when it lacks the ")".
    const bool outGroup = outClose != std::string::npos && outClose > outOpen;
    const bool inGroup = inClose != std::string::npos && inClose > inOpen;
    if (outGroup && inGroup) {
        // The group is compared with its brackets: "Speakers (Card A)" matches "Microphone (Card
        // A)". A "(realname)" group on one side only is a mismatch.
        const std::string outText = output.substr(outOpen, outClose - outOpen + 1);
        const std::string inText = input.substr(inOpen, inClose - inOpen + 1);
        if (outText != RealNameGroup && inText != RealNameGroup)
            return outText == inText;
        if (outText != inText)
            return false;
    }
    // Reached when both groups are "(realname)" or one is unclosed; the text before the last "("
    // then decides.
    return output.compare(0, outOpen, input, 0, inOpen) == 0;
}

std::string outputWords(const std::string& name, const std::string& id, const std::string& displayName,
                        const std::string& described)
{
    if (!described.empty())
        return described;
    if (id == qelDeviceIds::AudioDefault) {
        const bool named = !displayName.empty() && displayName != id;
        return named ? "System default output (" + displayName + ")" : "System default output";
    }
    // Only the text after the last "::" is kept: "A::B::Main" becomes "Main".
    const size_t separator = name.rfind("::");
    return separator == std::string::npos ? name : name.substr(separator + 2);
}

} // namespace qelDeviceNames
