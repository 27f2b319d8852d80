#pragma once
// A saved song made wide for a benchmark: its clips' nodes repeated in the
// file under new ids, so that a song of tens of thousands of clips is made
// in moments rather than clip by clip.

#include <QDomDocument>
#include <QFile>
#include <QString>
#include <QUuid>

#include <vector>

namespace benchsong {

/// Repeats the clips of the session `file` in it under new ids, `count`
/// more of them.
inline bool repeatClips(const QString& file, int count)
{
    QFile in(file);
    QDomDocument document;
    if (!in.open(QIODevice::ReadOnly) || !document.setContent(&in))
        return false;
    in.close();
    const auto childNode = [](const QDomElement& parent, const QString& name) {
        for (QDomElement e = parent.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            if (e.attribute(QStringLiteral("name")) == name)
                return e;
        return QDomElement();
    };
    QDomElement clips = childNode(childNode(childNode(document.documentElement(), "Client"), "Arranger"), "Clips");
    std::vector<QDomElement> made;
    for (QDomElement e = clips.firstChildElement(QStringLiteral("node")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("node")))
        if (e.attribute(QStringLiteral("name")) != QLatin1String("Preview"))
            made.push_back(e);
    if (made.empty())
        return false;
    for (int c = 0; c < count; ++c) {
        QDomElement copy = made[size_t(c) % made.size()].cloneNode(true).toElement();
        copy.setAttribute(QStringLiteral("name"), QUuid::createUuid().toString());
        clips.appendChild(copy);
    }
    QFile out(file);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(document.toByteArray(1)) > 0;
}

} // namespace benchsong
