#include "qelAutoUpdate/VersionCompare.h"

#include <QStringList>

namespace qelVersion {

namespace {

/// The end of the run of characters from `from` that `inRun` accepts.
template <class Accept>
int runEnd(const QString& text, int from, Accept inRun)
{
    int end = from;
    while (end < text.size() && inRun(text.at(end)))
        ++end;
    return end;
}

/// A run of decimal digits of any script; an empty run reads 0.
qint64 digitValue(const QString& text, int from, int to)
{
    qint64 value = 0;
    for (int k = from; k < to; ++k)
        value = value * 10 + text.at(k).digitValue();
    return value;
}

Order sign(qint64 difference)
{
    return difference < 0 ? Older : difference > 0 ? Newer : Equal;
}

/// A number that is no decimal digit (a superscript, a Roman numeral) has
/// no order among digits; on either side it makes the parts not comparable.
bool hasOtherNumber(const QString& text)
{
    for (const QChar c : text)
        if (c.isNumber() && !c.isDigit())
            return true;
    return false;
}

} // namespace

Order compareVersionComponent(const QString& xIn, const QString& yIn)
{
    if (hasOtherNumber(xIn) || hasOtherNumber(yIn))
        return NotComparable;
    const QString x = xIn.isEmpty() ? QStringLiteral("0") : xIn;
    const QString y = yIn.isEmpty() ? QStringLiteral("0") : yIn;
    int i = 0;
    int j = 0;
    auto isDigit = [](QChar c) { return c.isDigit(); };
    auto isLetter = [](QChar c) { return c.isLetter(); };
    while (i < x.size()) {
        const QChar c = x.at(i);
        if (c.isDigit()) {
            const int xEnd = runEnd(x, i, isDigit);
            const int yEnd = runEnd(y, j, isDigit);
            if (xEnd - i > kMaxDigits || yEnd - j > kMaxDigits)
                return NotComparable;
            const Order order = sign(digitValue(x, i, xEnd) - digitValue(y, j, yEnd));
            i = xEnd;
            j = yEnd;
            if (order != Equal)
                return order;
        } else if (c.isLetter()) {
            const int xEnd = runEnd(x, i, isLetter);
            const int yEnd = runEnd(y, j, isLetter);
            const int order = QString::localeAwareCompare(x.mid(i, xEnd - i), y.mid(j, yEnd - j));
            i = xEnd;
            j = yEnd;
            if (order != 0)
                return sign(order);
        } else {
            // Neither a letter nor a number: the rest is not compared.
            break;
        }
    }
    if (i < x.size())
        return NotComparable;
    if (j < y.size())
        return Older;
    return Equal;
}

Order compareVersions(const QString& candidate, const QString& running)
{
    const QStringList candidateParts = candidate.split('.', Qt::KeepEmptyParts);
    const QStringList runningParts = running.split('.', Qt::KeepEmptyParts);
    const bool candidateLonger = candidateParts.size() >= runningParts.size();
    const QStringList& longer = candidateLonger ? candidateParts : runningParts;
    const QStringList& shorter = candidateLonger ? runningParts : candidateParts;
    for (int k = 0; k < longer.size(); ++k) {
        const Order order = compareVersionComponent(longer.at(k), shorter.value(k, QStringLiteral("0")));
        if (order == NotComparable)
            return NotComparable;
        if (order != Equal)
            return candidateLonger ? order : Order(-order);
    }
    return Equal;
}

} // namespace qelVersion
