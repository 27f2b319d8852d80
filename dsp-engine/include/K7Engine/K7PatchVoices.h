#pragma once
// The voice bookkeeping of one patch: the patch's voices (newest first),
// their count, the patch's maximum polyphony, its priority step and the
// limits of its eight mute groups. The patch derives from this class, so
// K7Patch::assignVoice and K7Patch::removeVoice are these operations, and a
// voice user's init takes the patch.
//
// Threads: assignVoice and removeVoice run on the audio thread (voice
// starts, steals and frees). The settings are written by parameter changes
// on any thread and read per voice start (relaxed atomics).

#include <atomic>

class K7Voice;
class K7VoiceManager;

class K7PatchVoices
{
public:
    static constexpr int MuteGroups = 8;
    static constexpr int MaxMuteGroupLimit = 32;

    explicit K7PatchVoices(K7VoiceManager* voiceManager = nullptr);
    ~K7PatchVoices();
    K7PatchVoices(const K7PatchVoices&) = delete;
    K7PatchVoices& operator=(const K7PatchVoices&) = delete;

    K7VoiceManager* voiceManager() const { return m_voiceManager; }
    /// Before any voice is assigned.
    void setVoiceManager(K7VoiceManager* voiceManager) { m_voiceManager = voiceManager; }

    /// Audio thread. A voice that was just started joins the patch:
    /// - mute group 1..8 with limit n: of the patch's established voices of
    ///   that group (steal level below the fresh level), newest first, the
    ///   first n - 1 are kept and every further one is stopped through its
    ///   owner's stealVoice, so with the new voice the group holds at most n;
    /// - the count rises; when the maximum polyphony is set and exceeded, the
    ///   age-weighted steal candidate from the patch's newest voice is
    ///   stopped the same way;
    /// - the voice goes to the head of the patch's list.
    /// Answers the priority step. A voice is assigned once (a null voice, or
    /// the patch's newest voice again, changes nothing).
    int assignVoice(K7Voice* voice, int muteGroup);
    /// Audio thread. Unlinks the voice and lowers the count; a voice that is
    /// not on the list changes nothing.
    void removeVoice(K7Voice* voice);

    /// 0 "Any", else the number of voices (32 to begin with, the patch
    /// parameter's default).
    void setMaxPolyphony(int voices);
    int maxPolyphony() const { return m_maxPolyphony.load(std::memory_order_relaxed); }
    /// The step of the patch's priority list (0 Low, 1 Normal, 2 High).
    void setPriorityStep(int step) { m_priorityStep.store(step, std::memory_order_relaxed); }
    int priorityStep() const { return m_priorityStep.load(std::memory_order_relaxed); }
    /// group 1..8, limit limited to 1..32 (1 to begin with, the parameter
    /// default); other groups are ignored.
    void setMuteGroupLimit(int group, int limit);
    /// The limit of group 1..8; 0 for any other group.
    int muteGroupLimit(int group) const;

    /// Any thread (a snapshot).
    int patchVoiceCount() const { return m_voiceCount.load(std::memory_order_relaxed); }
    /// Audio thread: the newest voice of the patch.
    K7Voice* firstVoice() const { return m_voices; }

private:
    void stop(K7Voice* voice);

    K7VoiceManager* m_voiceManager;
    K7Voice* m_voices = nullptr;
    std::atomic<int> m_voiceCount{0};
    std::atomic<int> m_maxPolyphony{32};
    std::atomic<int> m_priorityStep{1};
    std::atomic<int> m_muteGroupLimits[MuteGroups];
};
