#pragma once
// The progress of a session's read or write, which both of the session
// controller's source files drive.
//
// GUI thread only.

#include "Session/SessionController.h"

#include <QString>

#include <algorithm>
#include <cstdint>

/// Shows the progress dialog and turns Busy on. The operation goes in
/// stages, each a part of the bar with its own text: a stage's steps fill
/// its part (a restore's nodes, a write's entries, then its bytes on the
/// disk); work inside one step that counts its own pieces (the boxes made
/// for a song's clips) fills a part of what is left of the stage
/// (progressWithin); a publication that no counted step came before (the
/// read of the file, the refresh that tells a song's states, the disk's
/// sync) moves the bar a little towards the stage's end, so that the
/// dialog shows the work going on. The
/// events run at the first step, then at the first step once kEventsEveryMs,
/// or as long as they took the last time when that is longer (at most
/// kMostWorkMs), have passed since they last ran; the progress is published
/// with them, at most every kPublishEveryMs. A close followed by an open
/// is one operation: the close is its first stage, and the open's stages
/// share the rest of the bar (beginPart).
class SessionController::SessionProgressHandler : public StateNode::ProgressHandler
{
public:
    /// What the operation begins with, which the dialog's title names.
    enum class First { Other, Close };
    /// The bar empty, told as `text` until the first stage begins.
    SessionProgressHandler(SessionController* controller, const QString& text, First first = First::Other)
        : m_controller(controller), m_text(text)
    {
        // Before Busy, whose change lets the events run: the dialog is
        // there for the first of them, titled for what it shows (the close
        // says so itself once it begins, and again when it ends).
        if (first == First::Close)
            m_controller->setClosingSession(true);
        m_controller->setShowProgressDialog(true);
        m_controller->setProgress(0.0f, text);
        m_controller->setBusyState(true);
    }
    /// The stage before is over: the bar stands at its end. The steps from
    /// here fill it on up to `end`, told as `text`.
    void beginStage(const QString& text, float end)
    {
        m_text = text;
        m_shown = std::max(m_shown, m_to);
        m_from = m_shown;
        m_to = std::max(m_partFrom + (m_partTo - m_partFrom) * end, m_shown);
        m_counted = 0.0f;
        m_countedAtPublish = 0.0f;
        m_withinTotal = 0;
        m_withinDone = 0;
        // A new text shows at once: the dialog never names a stage that is
        // over.
        if (text != m_controller->progressStatus())
            m_controller->setProgress(m_shown, m_text);
    }
    void progress(float step, const QString&) override
    {
        m_counted += step;
        const qint64 began = m_controller->clockMs();
        if (m_eventsRan && began - m_eventsEndedAt < m_workMs)
            return;
        publish(began);
        // The progress dialog repaints, the idle pass runs, and what the
        // user does meets the guards now, while the dialog says why.
        letEventsRun();
        m_eventsRan = true;
        // Counted from the end of the events: the operation goes on for at
        // least as long as they took before they run again, so that
        // however long a frame takes to draw on a busy machine, the work
        // keeps half of the time.
        m_eventsEndedAt = m_controller->clockMs();
        m_workMs = std::clamp(m_eventsEndedAt - began, kEventsEveryMs, kMostWorkMs);
    }
    /// Work inside one step that counts its own pieces (the boxes a scene
    /// makes for the clips a refresh told it of): `done` of `total` fill
    /// kWithinShare of what is left of the stage, as far as they are done,
    /// where the bar would only creep; then as progress().
    void progressWithin(int64_t done, int64_t total) override
    {
        if (total != m_withinTotal || done < m_withinDone) {
            // Another such piece of work: from where the bar stands.
            m_withinFrom = std::max(m_shown, m_from + (m_to - m_from) * std::min(m_counted, 1.0f));
            m_withinTo = m_withinFrom + (m_to - m_withinFrom) * kWithinShare;
            m_withinTotal = total;
        }
        m_withinDone = done;
        progress(0.0f, QString());
    }
    /// Steps done that let no events run (the events run elsewhere: the loop
    /// that waits for the disk); publish() shows them.
    void count(float step) { m_counted += step; }
    /// What the stage under way is told as.
    const QString& text() const { return m_text; }
    /// The stages from here (their ends from 0 to 1) fill the bar from
    /// `from` to `to`.
    void beginPart(float from, float to)
    {
        m_partFrom = from;
        m_partTo = to;
    }
    /// Publishes the progress when it is due (the events run elsewhere: the
    /// loops that wait for the file to be read or written).
    void publish() { publish(m_controller->clockMs()); }
    /// A read, a write or a close stops once the program is quitting
    /// (stopOpening).
    bool stopped() const override { return m_controller->m_quitting; }

private:
    /// Publishes the progress when it is due at `now`.
    void publish(qint64 now)
    {
        if (m_published && now - m_publishedAt < kPublishEveryMs)
            return;
        m_published = true;
        m_publishedAt = now;
        const float counted = m_from + (m_to - m_from) * std::min(m_counted, 1.0f);
        const float within = m_withinTotal > 0 ? m_withinFrom + (m_withinTo - m_withinFrom) *
                                                                    float(std::min(m_withinDone, m_withinTotal)) /
                                                                    float(m_withinTotal)
                                               : 0.0f;
        // Nothing counted since the last time: a bit of what is left.
        if (m_counted == m_countedAtPublish && within <= m_shown)
            m_shown += (m_to - m_shown) * kCreep;
        m_countedAtPublish = m_counted;
        m_shown = std::max({m_shown, counted, within});
        m_controller->setProgress(m_shown, m_text);
    }

    /// The share of what is left of a stage an uncounted publication moves
    /// the bar by.
    static constexpr float kCreep = 1.0f / 32.0f;
    /// The share of what is left of a stage that work counting its own
    /// pieces inside one of its steps fills (progressWithin).
    static constexpr float kWithinShare = 0.5f;

    SessionController* const m_controller;
    QString m_text;
    float m_from = 0.0f;
    float m_to = 0.0f;
    /// The part of the bar the stages fill (beginPart).
    float m_partFrom = 0.0f;
    float m_partTo = 1.0f;
    /// The stage's counted steps, 1 for all of them.
    float m_counted = 0.0f;
    float m_countedAtPublish = 0.0f;
    /// The work inside a step that counts its own pieces: how far it is, and
    /// the part of the bar it fills.
    int64_t m_withinDone = 0;
    int64_t m_withinTotal = 0;
    float m_withinFrom = 0.0f;
    float m_withinTo = 0.0f;
    /// The value published last.
    float m_shown = 0.0f;
    bool m_eventsRan = false;
    qint64 m_eventsEndedAt = 0;
    /// How long the work goes on before the events run again.
    qint64 m_workMs = kEventsEveryMs;
    bool m_published = false;
    qint64 m_publishedAt = 0;
};
