#pragma once
// What the readers of a song's items refused, gathered for the user.
//
// A song names files (instrument files, an instrument's content, audio
// clips' files) that may turn out to be no file a reader takes: a FIFO, a
// device, a file that does not parse. Each reader goes on without the item
// and says why in one warning, through refuse(): the warning goes to the
// log as ever and, while a RefusalGathering lives, into it too, so that the
// song's open can tell the user once, in the window, what it did not read.
//
// Gatherings nest: the innermost one gathers. One mutex guards which one
// that is and every gathering's list: readers warn from any thread (an
// engine's loader, a file reader), the gathering's owner reads its list on
// its own.

#include <QString>
#include <QStringList>

namespace qel {

/// Any thread: warns `text` (as the reader words it) and keeps it for the
/// gathering that lives, if any.
void refuse(const QString& text);

/// Keeps what is refused from its making to its end, from any thread.
class RefusalGathering
{
public:
    /// At most this many are kept (a song may name thousands of items); the
    /// rest are only counted.
    static constexpr int kMaxKept = 20;

    RefusalGathering();
    ~RefusalGathering();
    RefusalGathering(const RefusalGathering&) = delete;
    RefusalGathering& operator=(const RefusalGathering&) = delete;

    /// What was refused so far, each text once, in order.
    QStringList refusals() const;
    /// How many refusals more came than are kept (a repeat of a kept one
    /// not counted).
    int more() const;

private:
    RefusalGathering* m_outer = nullptr;
    QStringList m_kept;
    int m_more = 0;

    friend void refuse(const QString& text);
};

} // namespace qel
