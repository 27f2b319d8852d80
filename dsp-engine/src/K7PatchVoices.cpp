/*
 * Keeps the voices of a patch in a singly linked list, newest first, and holds it to a polyphony
 * limit and to limits per mute group. Starting a voice first stops surplus members of its mute
 * group, then at most one steal candidate, and only then links the new voice at the head. The
 * limits and the count are relaxed atomics, but the list is plain pointers without a lock, so
 * calls that walk or change it must not overlap.
 */
#include "K7Engine/K7PatchVoices.h"

#include "K7Engine/K7VoiceManager.h"
#include "K7Engine/K7VoiceUser.h"

#include <algorithm>

K7PatchVoices::K7PatchVoices(K7VoiceManager* voiceManager) : m_voiceManager(voiceManager)
{
    for (auto& limit : m_muteGroupLimits)
        limit.store(1, std::memory_order_relaxed);
}

K7PatchVoices::~K7PatchVoices() = default;

void K7PatchVoices::setMaxPolyphony(int voices)
{
    m_maxPolyphony.store(std::max(0, voices), std::memory_order_relaxed);
}

void K7PatchVoices::setMuteGroupLimit(int group, int limit)
{
    if (group < 1 || group > MuteGroups)
        return;
    m_muteGroupLimits[group - 1].store(std::clamp(limit, 1, MaxMuteGroupLimit),
                                       std::memory_order_relaxed);
}

int K7PatchVoices::muteGroupLimit(int group) const
{
    if (group < 1 || group > MuteGroups)
        return 0;
    return m_muteGroupLimits[group - 1].load(std::memory_order_relaxed);
}

void K7PatchVoices::stop(K7Voice* voice)
{
    if (voice->owner)
        voice->owner->stealVoice(voice, nullptr);
    else
        removeVoice(voice);
}

int K7PatchVoices::assignVoice(K7Voice* voice, int muteGroup)
{
    const int step = priorityStep();
    // A voice is assigned once, right after it was started; the newest voice
    // is the only one a repeated call can meet without walking the list.
    if (!voice || voice == m_voices)
        return step;

    if (muteGroup < 1 || muteGroup > MuteGroups)
        muteGroup = 0;
    if (muteGroup) {
        // The new voice takes one place itself: with a limit of 3, the two newest older members
        // stay and the rest are stopped.
        const int keep = muteGroupLimit(muteGroup) - 1;
        int kept = 0;
        for (K7Voice* v = m_voices; v;) {
            // Stopping may unlink v: step on first.
            K7Voice* next = v->nextOfPatch;
            if (v->muteGroup == muteGroup && v->stealLevel < K7Voice::FreshStealLevel) {
                if (kept < keep)
                    ++kept;
                else
                    stop(v);
            }
            v = next;
        }
    }
    voice->muteGroup = muteGroup;

    const int count = m_voiceCount.load(std::memory_order_relaxed) + 1;
    m_voiceCount.store(count, std::memory_order_relaxed);
    const int limit = maxPolyphony();
    // The count already includes the new voice but the list does not, so the search cannot pick
    // the voice being started.
    if (limit > 0 && count > limit) {
        if (K7Voice* candidate = K7VoiceManager::findStealCandidate(m_voices, true))
            stop(candidate);
    }

    voice->nextOfPatch = m_voices;
    m_voices = voice;
    return step;
}

void K7PatchVoices::removeVoice(K7Voice* voice)
{
    if (!voice)
        return;
    K7Voice** link = &m_voices;
    while (*link && *link != voice)
        link = &(*link)->nextOfPatch;
    // A voice that is not in the list leaves the count alone, so a second removal does not lower
    // it again.
    if (!*link)
        return;
    *link = voice->nextOfPatch;
    voice->nextOfPatch = nullptr;
    m_voiceCount.store(m_voiceCount.load(std::memory_order_relaxed) - 1,
                       std::memory_order_relaxed);
}
