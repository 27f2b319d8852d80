/*
 * Takes file and text drags from Qt Quick, decides at entry whether to accept them, and turns a
 * drop into signals. The wildcard list is compiled once into a single expression, which both the
 * entry and the drop test against local paths. The entry's verdict is kept as a drop action that
 * later moves repeat, and a leave or drop resets it. One observer, shared by all zones, hears of
 * each matching file ahead of the zone's own signal.
 */
#include "gui/Components/DropZone.h"

#include <QMimeData>
#include <QUrl>
#include <QtDebug>

namespace {

// The function-local static gives all zones one observer, constructed at first use, so setting it
// does not depend on the order of static initialization.
std::function<void(const QString&)>& droppedFileObserver()
{
    static std::function<void(const QString&)> observer;
    return observer;
}

/// An expression no text matches.
const char* const kMatchesNothing = "(?!)";

} // namespace

QmlDropZone::QmlDropZone(QQuickItem* parent) : QQuickItem(parent), m_pattern(QString::fromLatin1(kMatchesNothing))
{
    // Without this flag Qt Quick delivers no drag or drop events to the item.
    setFlag(ItemAcceptsDrops);
}

void QmlDropZone::setDroppedFileObserver(std::function<void(const QString&)> observer)
{
    droppedFileObserver() = std::move(observer);
}

// Builds one alternative per non-empty entry: {"*.wav", "mid"} becomes (?:.*\.wav|mid)\z. There is
// no anchor at the front, so "mid" also takes "/songs/a.MID".
QRegularExpression QmlDropZone::filePattern(const QStringList& types)
{
    QStringList alternatives;
    for (const QString& type : types) {
        // An empty alternative would match every name.
        if (type.isEmpty())
            continue;
        QString alternative;
        for (const QChar c : type) {
            if (c == QLatin1Char('*'))
                alternative += QLatin1String(".*");
            else if (c == QLatin1Char('?'))
                alternative += QLatin1Char('.');
            else
                alternative += QRegularExpression::escape(QString(c));
        }
        alternatives << alternative;
    }
    if (alternatives.isEmpty())
        return QRegularExpression(QString::fromLatin1(kMatchesNothing));
    // The group makes \z apply to every alternative; without it only the last would be tied to the
    // end of the path.
    return QRegularExpression(QStringLiteral("(?:%1)\\z").arg(alternatives.join(QLatin1Char('|'))),
                              QRegularExpression::CaseInsensitiveOption);
}

void QmlDropZone::setSupportedFileTypes(const QStringList& types)
{
    m_supportedFileTypes = types;
    m_pattern = filePattern(types);
    emit supportedFileTypesChanged();
}

bool QmlDropZone::acceptsFile(const QString& localPath) const
{
    // QUrl::toLocalFile gives an empty string for a URL that is not a local file, and an entry
    // such as "*" would match that, so the empty path is refused first.
    return !localPath.isEmpty() && m_pattern.match(localPath).hasMatch();
}

bool QmlDropZone::contentAcceptsText(const QString& text)
{
    // metaObject() is virtual and includes functions declared in QML, whose parameters appear as
    // QVariant. Looking the function up first spares zones without it a failed invocation.
    const QMetaObject* meta = metaObject();
    if (meta->indexOfMethod("checkAcceptText(QVariant)") < 0)
        return false;
    QVariant answer;
    if (!QMetaObject::invokeMethod(this, "checkAcceptText", Qt::AutoConnection, Q_RETURN_ARG(QVariant, answer),
                                   Q_ARG(QVariant, text)))
        return false;
    // A function that returns nothing leaves no valid answer, which counts as a refusal.
    return answer.isValid() && answer.toBool();
}

void QmlDropZone::setDropPosition(const QPointF& at)
{
    if (at == m_dropPosition)
        return;
    m_dropPosition = at;
    emit dropPositionChanged();
}

void QmlDropZone::dragEnterEvent(QDragEnterEvent* event)
{
    // The refusal comes first, so the drag stays refused unless a branch below accepts it.
    event->ignore();
    setDropPosition(event->posF());
    m_entryAction = Qt::IgnoreAction;
    const QMimeData* data = event->mimeData();
    if (data->hasFormat(QLatin1String(kTextMimeType)) &&
        contentAcceptsText(QString::fromUtf8(data->data(QLatin1String(kTextMimeType))))) {
        // Text keeps the action the drag proposes, while files are forced to copy. The file branch
        // runs second, so its action is the one remembered when both apply.
        event->accept();
        m_entryAction = event->dropAction();
        emit dragEnter();
    }
    if (data->hasUrls()) {
        const QList<QUrl> urls = data->urls();
        // One matching file is enough to take the drag; dropEvent filters the files again one by
        // one.
        for (const QUrl& url : urls)
            if (acceptsFile(url.toLocalFile())) {
                event->setDropAction(Qt::CopyAction);
                event->accept();
                m_entryAction = Qt::CopyAction;
                emit dragEnter();
                break;
            }
    }
}

void QmlDropZone::dragLeaveEvent(QDragLeaveEvent*)
{
    m_entryAction = Qt::IgnoreAction;
    emit dragLeave();
}

void QmlDropZone::dragMoveEvent(QDragMoveEvent* event)
{
    // What the entry decided stands for the whole drag (the scene asks at
    // every move; an unanswered move would refuse the drop).
    if (m_entryAction == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    setDropPosition(event->posF());
    event->setDropAction(m_entryAction);
    event->accept();
}

void QmlDropZone::dropEvent(QDropEvent* event)
{
    m_entryAction = Qt::IgnoreAction;
    setDropPosition(event->posF());
    const QMimeData* data = event->mimeData();
    if (data->hasFormat(QLatin1String(kTextMimeType)))
        emit textDropped(QString::fromUtf8(data->data(QLatin1String(kTextMimeType))));
    const QList<QUrl> urls = data->urls();
    bool took = false;
    // Dropping a.wav, b.txt and c.wav on a zone for "*.wav" reports a.wav and c.wav, in that
    // order, and skips b.txt.
    for (const QUrl& url : urls) {
        const QString path = url.toLocalFile();
        if (!acceptsFile(path))
            continue;
        took = true;
        // Calling an empty std::function throws, so an unset observer has to be tested for.
        if (droppedFileObserver())
            droppedFileObserver()(path);
        emit fileDropped(path);
    }
    if (took) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
}
