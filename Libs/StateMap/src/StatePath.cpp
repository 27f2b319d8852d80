/*
 * Splits slash-separated paths at either end, ignoring one trailing slash.
 */
#include "StateMap/StatePath.h"

namespace qel::statepath {

QString lastComponent(const QString& path)
{
    QString p = path;
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

// Consumes the component it returns: "/a/b/c" gives "a" and leaves "/b/c", so repeated calls walk
// down until the path is empty.
QString firstComponent(QString& path)
{
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int slash = path.indexOf(QLatin1Char('/'));
    if (slash > 0) {
        const QString first = path.left(slash);
        path.remove(0, slash);
        return first;
    }
    const QString whole = path;
    path.clear();
    return whole;
}

} // namespace qel::statepath
