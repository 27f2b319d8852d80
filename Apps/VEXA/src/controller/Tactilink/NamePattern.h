#pragma once
// How personalities pick devices and ports by name: a regular expression
// (Qt's syntax, case-sensitive) that must match the whole name, so "Keys"
// picks "Keys" but not "Keys 49". An invalid expression matches nothing.

#include <QRegularExpression>
#include <QString>

namespace qel::Tactilink {

class NamePattern
{
public:
    explicit NamePattern(const QString& pattern = QString())
        : m_expression(QRegularExpression::anchoredPattern(pattern))
    {
    }

    bool isValid() const { return m_expression.isValid(); }
    bool matches(const QString& name) const { return isValid() && m_expression.match(name).hasMatch(); }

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
