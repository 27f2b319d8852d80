#pragma once
// What a long step of loading the state tree reports to: a subtree restored
// from a state file (StateDeSerializer::restoreNode) and the refresh that
// ends a load (StateMap::refreshAll); the write of a state file
// (StateSerializer) reports to it too. The step tells its handler of every
// piece it has done; a handler that lets the program's events run when it
// hears one (the session's, on a time budget) keeps the window answering
// however large the file. Work done inside one piece that may itself be long
// (a child factory making the nodes of a long list, an observer making a box
// for each of them) tells the same handler through StateMap::loadStep, with
// how far it is when it counts its pieces.
//
// A handler may ask the step to stop (stopped()), when the program is ending:
// the step and the work inside it leave the rest undone, and the tree stays
// half loaded. Nothing but the program's end may follow a stopped load.
//
// The map's owner thread.

#include <QString>

#include <cstdint>

class LoadProgress
{
public:
    LoadProgress() = default;
    virtual ~LoadProgress();
    LoadProgress(const LoadProgress&) = delete;
    LoadProgress& operator=(const LoadProgress&) = delete;

    /// A piece of the step is done: `step` is its share of the whole (0 for
    /// work whose share nobody counts). The base ignores it.
    virtual void progress(float step, const QString& text);
    /// A piece of work inside one piece of the step, which counts its own:
    /// `done` of `total` (an observer making a box for each of a list's
    /// entries). The base hears it as progress(0).
    virtual void progressWithin(int64_t done, int64_t total);
    /// The step is to end now, with the rest undone. The base never asks it.
    virtual bool stopped() const;

    /// Active when total exceeds both position and 0: a restore then counts
    /// its nodes against it rather than setting it anew.
    void setPosition(float position) { m_position = position; }
    void setTotal(float total) { m_total = total; }
    float position() const { return m_position; }
    float total() const { return m_total; }
    bool isActive() const { return m_total > m_position && m_total > 0.0f; }

private:
    float m_position = 1.0f;
    float m_total = -1.0f;
};
