#pragma once
// The QML item "DropZone" (module "VEXA" 1.0): a drop target for files whose
// names match wildcard patterns, and for text dragged inside the program
// under the MIME type "Varnel/text" when the content agrees to take it.
//
// Patterns ("*.wav", "*.mid", or "wav" alone for any name ending so) are
// matched without letter case against the end of a file's local path; "*"
// stands for any run of characters, "?" for one, every other character
// stands for itself. Empty entries are skipped, so a list with only empty
// entries takes no file.
//
// Content contract: a zone that takes "Varnel/text" defines a function
// checkAcceptText(text) that answers true to take it; without one, text
// drags are refused.
//
// Files the user dropped here may be imported by the program: the program
// hears of each one through setDroppedFileObserver before fileDropped.
//
// GUI thread only.

#include <QPointF>
#include <QQuickItem>
#include <QRegularExpression>
#include <QStringList>

#include <functional>

class QmlDropZone : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(QStringList supportedFileTypes READ supportedFileTypes WRITE setSupportedFileTypes NOTIFY
                   supportedFileTypesChanged)
    Q_PROPERTY(QPointF dropPosition READ dropPosition NOTIFY dropPositionChanged)

public:
    /// The MIME type of text dragged inside the program.
    static constexpr const char* kTextMimeType = "Varnel/text";

    explicit QmlDropZone(QQuickItem* parent = nullptr);

    QStringList supportedFileTypes() const { return m_supportedFileTypes; }
    /// Rebuilds the pattern and notifies, also for the same list.
    void setSupportedFileTypes(const QStringList& types);

    /// The expression for `types`; invalid (matching nothing) when no entry
    /// is left.
    static QRegularExpression filePattern(const QStringList& types);
    /// Whether `localPath` matches the zone's list.
    bool acceptsFile(const QString& localPath) const;
    /// Where in the zone the drag taken last was, at its entry, its moves
    /// and its drop (set before the drop's signals): the place a drop
    /// lands.
    QPointF dropPosition() const { return m_dropPosition; }

    /// Told of every matching file dropped on any zone (the program permits
    /// its import); empty to stop.
    static void setDroppedFileObserver(std::function<void(const QString&)> observer);

signals:
    void fileDropped(QString fileName);
    void textDropped(QString droppedText);
    void dragEnter();
    void dragLeave();
    void supportedFileTypesChanged();
    void dropPositionChanged();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool contentAcceptsText(const QString& text);
    void setDropPosition(const QPointF& at);

    QStringList m_supportedFileTypes;
    QRegularExpression m_pattern;
    /// What the entry of the drag in progress decided.
    Qt::DropAction m_entryAction = Qt::IgnoreAction;
    QPointF m_dropPosition;
};
