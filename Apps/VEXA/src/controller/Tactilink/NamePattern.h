#pragma once
// How personalities pick devices and ports by name: a regular expression
// (Qt's syntax, case-sensitive) that must match the whole name, so "Keys"
// picks "Keys" but not "Keys 49". An invalid expression matches nothing.
//
// The expression is a personality's, matched in the program: one that
// backtracks without end ("(\w+\s?)+" against a name that fails at its
// last character) is stopped after kMatchSteps steps of the matcher and
// taken as no match (Outcome::TooCostly), so one match holds its thread
// for a few milliseconds at most. A name pattern of a real device takes a
// few hundred steps on the longest names.
//
// It is compiled once, when made, and not into machine code: a pattern is
// made for every personality loaded and matched only when a device comes,
// and machine code costs over ten times the compiling (memory mapped and
// unmapped, which every processor the program runs on hears of) to save
// microseconds on the match of a name (and a millisecond on one that runs
// to the bound).

#include <QRegularExpression>
#include <QString>

namespace qel::Tactilink {

class NamePattern
{
public:
    /// The matcher's steps one match may take (PCRE2's match limit).
    static constexpr int kMatchSteps = 100000;

    enum class Outcome { NoMatch, Match, TooCostly };

    explicit NamePattern(const QString& pattern = QString())
        : m_expression(QStringLiteral("(*NO_JIT)(*LIMIT_MATCH=%1)").arg(kMatchSteps) +
                       QRegularExpression::anchoredPattern(pattern))
    {
    }

    bool isValid() const { return m_expression.isValid(); }
    Outcome match(const QString& name) const
    {
        if (!isValid())
            return Outcome::NoMatch;
        // An invalid match of a valid expression: the matcher gave up.
        const QRegularExpressionMatch found = m_expression.match(name);
        return found.hasMatch() ? Outcome::Match : found.isValid() ? Outcome::NoMatch : Outcome::TooCostly;
    }
    bool matches(const QString& name) const { return match(name) == Outcome::Match; }

    /// The first of `items` whose name() (UTF-8) matches; null for none.
    template <class List>
    auto firstMatching(const List& items) const -> decltype(items.front().get())
    {
        for (const auto& item : items)
            if (item && matches(QString::fromStdString(item->name())))
                return item.get();
        return nullptr;
    }

private:
    QRegularExpression m_expression;
};

} // namespace qel::Tactilink
