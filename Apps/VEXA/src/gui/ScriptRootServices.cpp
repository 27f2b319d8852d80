// The desktop services of the QML service object: cursors, file dialogs
// into states, files and folders, links, settings panels, mail, the
// tutorial window, cookies, items and drags.

#include "gui/ScriptRoot.h"

#include "Files/WritableLocations.h"
#include "Session/SessionController.h"
#include "Session/SessionDialogs.h"
#include "gui/QelWebView.h"

#include "StateMap/Node.h"
#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTypes.h"
#include "StateMap/Translator.h"
#include "platform/applets/SystemApplets.h"
#include "qelBase/NewFile.h"
#include "qelUtils/qelUtils.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDrag>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaEnum>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QPixmap>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWidget>
#include <QScreen>
#include <QtDebug>

const ScriptRoot::CustomCursor ScriptRoot::kCustomCursors[] = {
    {"ArrowActiveTool", "/vfs:/UI/AppSkin/Scheme/Images/PianoRoll/ArrowActiveTool.png", 0, 0},
    {"PencilActiveTool", "/vfs:/UI/AppSkin/Scheme/Images/PianoRoll/PencilActiveTool.png", 0, 0},
    {"VelocityActiveTool", "/vfs:/UI/AppSkin/Scheme/Images/PianoRoll/VelocityActiveTool.png", -1, -1},
    {"ResizeLeftActiveTool", "/vfs:/UI/AppSkin/Scheme/Images/PianoRoll/ResizeLeftActiveTool.png", -1, -1},
    {"ResizeRightActiveTool", "/vfs:/UI/AppSkin/Scheme/Images/PianoRoll/ResizeRightActiveTool.png", -1, -1},
    {"HyperlinkCursor", "/vfs:/UI/AppSkin/Scheme/Images/SharingBrowser/HyperlinkCursor/HyperlinkCursor.png", -1, -1},
    {"LoopClipTool", "/vfs:/UI/AppSkin/Scheme/Images/SongArranger/LoopActiveTool.png", -1, -1},
    {"QelDragCopyCursor", "/vfs:/UI/AppSkin/Scheme/Images/SongArranger/QelDragCopyCursor.png", -1, -1},
    {"QelForbiddenCursor", "/vfs:/UI/AppSkin/Scheme/Images/SongArranger/QelForbiddenCursor.png", -1, -1},
};
const int ScriptRoot::kCustomCursorCount = int(sizeof(kCustomCursors) / sizeof(kCustomCursors[0]));

namespace {

/// The value of a standard cursor name; false for any other name.
bool standardCursor(const QString& name, Qt::CursorShape* shape)
{
    const QMetaEnum shapes = QMetaEnum::fromType<Qt::CursorShape>();
    bool ok = false;
    const int value = shapes.keyToValue(name.toLatin1().constData(), &ok);
    // BitmapCursor and CustomCursor name no shape of their own.
    if (!ok || name.isEmpty() || value > Qt::LastCursor)
        return false;
    *shape = Qt::CursorShape(value);
    return true;
}

/// Schemes a link from the content may open with the desktop's handler.
bool openableLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid()
           && (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"));
}

void openLink(const QUrl& url)
{
    if (!openableLink(url)) {
        qWarning().noquote() << "Link not opened (only http, https and mailto are):" << url.toString();
        return;
    }
    QDesktopServices::openUrl(url);
}

/// `name` as one file-name component: separators and control characters
/// become "_", so the name cannot leave its folder.
QString oneComponent(const QString& name)
{
    QString component = name;
    for (QChar& c : component)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20)
            c = QLatin1Char('_');
    return component;
}

QString textOf(StateMap* map, const char* path)
{
    qel::refptr<Property> property = map->getProperty(path);
    Translator* translator = property->translator();
    return translator ? translator->string() : QString();
}

} // namespace

// -- Cursors ----------------------------------------------------------------------

void ScriptRoot::loadCustomCursors()
{
    if (m_customCursorsLoaded)
        return;
    m_customCursorsLoaded = true;
    // Loaded on first use: the content's file system is mounted by then. An
    // image that does not load gives a cursor of an empty picture.
    for (const CustomCursor& cursor : kCustomCursors)
        m_customCursors.insert(QString::fromLatin1(cursor.name),
                               QCursor(QPixmap(QString::fromLatin1(cursor.image)), cursor.hotX, cursor.hotY));
}

QCursor ScriptRoot::customCursor(const QString& name)
{
    loadCustomCursors();
    auto found = m_customCursors.find(name);
    if (found == m_customCursors.end())
        found = m_customCursors.insert(name, QCursor());
    return found.value();
}

void ScriptRoot::overrideCursor(QString shape)
{
    if (shape.isEmpty()) {
        QGuiApplication::restoreOverrideCursor();
        return;
    }
    Qt::CursorShape standard;
    if (standardCursor(shape, &standard))
        QGuiApplication::setOverrideCursor(QCursor(standard));
}

void ScriptRoot::setItemCursor(QQuickItem* object, QString shape)
{
    if (!object) {
        qWarning() << "setItemCursor: no item";
        return;
    }
    Qt::CursorShape standard;
    if (shape.isEmpty())
        object->setCursor(QCursor());
    else if (standardCursor(shape, &standard))
        object->setCursor(QCursor(standard));
    else
        object->setCursor(customCursor(shape));
}

// -- File dialogs into states -----------------------------------------------------

void ScriptRoot::openSaveFileDialog(QString propertyPath, QString filter, QString folder)
{
    m_pendingFileProperty = propertyPath;
    SessionDialogs* dialogs = m_window ? m_window->dialogs() : nullptr;
    const QString start = folder.isEmpty() ? QDir::homePath() : folder;
    const QString answer =
        dialogs ? dialogs->saveFileName(QCoreApplication::translate("Qel Sound Labs Varnel", "Save File"), start,
                                        filter, nullptr)
                : QString();
    // The user chose this name: the controller the state drives may write it.
    WritableLocations* locations = m_window ? m_window->writableLocations() : nullptr;
    if (!answer.isEmpty() && locations)
        locations->approveFile(answer);
    writeFileName(answer);
}

void ScriptRoot::setOpenFileName(QString propertyPath, QString filter, QString folder)
{
    m_pendingFileProperty = propertyPath;
    SessionDialogs* dialogs = m_window ? m_window->dialogs() : nullptr;
    const QString start = folder.isEmpty() ? QDir::homePath() : folder;
    writeFileName(dialogs ? dialogs->openFileName(start, filter) : QString());
}

void ScriptRoot::setFileName(QString result)
{
    writeFileName(result);
}

void ScriptRoot::writeFileName(const QString& result)
{
    // A cancelled dialog keeps the path until the next dialog replaces it.
    if (!m_map || m_pendingFileProperty.isEmpty() || result.isEmpty())
        return;
    qel::refptr<Property> property = m_map->getProperty(m_pendingFileProperty.toUtf8().constData());
    const State current = property->state();
    if (current.type() == StateType::String) {
        if (auto* text = qobject_cast<StringTranslator*>(property->translator()))
            text->setString(result);
    } else if (current.type() == StateType::Empty) {
        property->setState(StringTranslator::createInitialState(result.toStdString(), false), true);
    } else {
        qWarning() << "error: string type expected";
    }
    m_pendingFileProperty.clear();
}

// -- Files and folders ------------------------------------------------------------

QString ScriptRoot::getTextFromFile(QUrl fileUrl)
{
    QFile file(fileUrl.toLocalFile());
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QStringList ScriptRoot::getQStringListFromFolder(QUrl url)
{
    if (url.isEmpty())
        return {};
    // Other schemes ("vfs:") are the content's file system's names.
    const QString folder = url.isLocalFile() ? url.toLocalFile() : url.toString();
    return QDir(folder).entryList(QDir::Files, QDir::NoSort);
}

QString ScriptRoot::generateExportedClipName(QString clipName, QString fileExt)
{
    const QString folder = clipExportFolder();
    if (folder.isEmpty()) {
        qWarning() << "No export folder: no export name for" << clipName;
        return QString();
    }
    const QString clip = oneComponent(clipName);
    const QString extension = oneComponent(fileExt);
    // A name that exists in any form is taken: a link there (one that leads
    // nowhere too) may come with a package from someone else.
    for (int n = 0;; ++n) {
        // Filled in one pass: the folder, the clip and the extension are
        // names from outside, whose own markers ("%1.vnsp") stay as they are.
        const QString candidate =
            QStringLiteral("%1/%2_%3.%4").arg(folder, clip, QString::number(n), extension);
        if (!qel::nameTaken(QFile::encodeName(candidate).constData()))
            return candidate;
    }
}

QString ScriptRoot::clipExportFolder() const
{
    // The session's own export folder goes into its package with it (an
    // unsaved session's at its first save). A demo's copy goes at the end of
    // the run: its exports go where the user's songs are, and stay.
    qel::INode* window = m_window ? m_window->windowNode() : nullptr;
    qel::INode* client = window ? window->parent() : nullptr;
    const auto* session = client ? dynamic_cast<const SessionController*>(client->child("Session")) : nullptr;
    if (session && session->isDemoCopy()) {
        const QString folder = QDir(SessionController::userSessionsFolder()).filePath(QStringLiteral("Exported Clips"));
        if (!QDir().mkpath(folder)) {
            qWarning().noquote() << "The export folder" << folder << "cannot be made";
            return QString();
        }
        return folder;
    }
    return m_map ? textOf(m_map.get(), "/Client/SessionFileManager/BounceFileFolderPath") : QString();
}

void* ScriptRoot::getAudioSource(QString sourceId)
{
    qel::INode* window = m_window ? m_window->windowNode() : nullptr;
    qel::INode* client = window ? window->parent() : nullptr;
    qel::INode* files = client ? client->child("SessionFileManager") : nullptr;
    qel::INode* audio = files ? files->child("Audio") : nullptr;
    return audio ? audio->child(sourceId.toStdString()) : nullptr;
}

QUrl ScriptRoot::getPlaceHolder()
{
    const QFileInfo image(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Keyboard.png")));
    return image.exists() ? QUrl::fromLocalFile(image.absoluteFilePath()) : QUrl();
}

// -- Shell and web ----------------------------------------------------------------

void ScriptRoot::launchSystemApplet(QString appletName)
{
    platform::launchSystemApplet(appletName);
}

void ScriptRoot::openURL(QString link)
{
    openLink(QUrl(link));
}

void ScriptRoot::openUrlInDefaultBrowser(QUrl url)
{
    openLink(QUrl(url.toString()));
}

void ScriptRoot::showTutorialWindow(QUrl url)
{
    QWidget* main = m_window && m_window->quickView() ? m_window->quickView()->window() : nullptr;
    showHelpWindow(url, main);
}

void ScriptRoot::clearCookies()
{
    QQuickWidget* view = m_window ? m_window->quickView() : nullptr;
    QNetworkAccessManager* manager = view ? view->engine()->networkAccessManager() : nullptr;
    if (manager)
        manager->setCookieJar(new QNetworkCookieJar);
}

bool ScriptRoot::sendEmail(QString mailtoRequest)
{
    // Only the session's own files may be attached: its folder, its audio
    // files and its exports. With none known nothing may be.
    QStringList folders;
    if (m_map)
        for (const char* path : {"/Client/Session/CurrentSessionFolder", "/Client/SessionFileManager/AudioFileFolderPath",
                                 "/Client/SessionFileManager/BounceFileFolderPath"}) {
            const QString folder = textOf(m_map.get(), path);
            if (!folder.isEmpty() && QDir::isAbsolutePath(folder))
                folders << folder;
        }
    if (folders.isEmpty()) {
        qWarning() << "Mail not sent: the session has no folder yet";
        return false;
    }
    qelUtils::setMailAttachmentFolders(folders);
    return qelUtils::sendMail(mailtoRequest);
}

// -- Scene and drag ---------------------------------------------------------------

void ScriptRoot::removeItem(QQuickItem* object)
{
    if (!object) {
        qWarning() << "removeItem: no item";
        return;
    }
    object->setParentItem(nullptr);
    object->deleteLater();
}

void ScriptRoot::startDrag(QQuickItem* display, QString data)
{
    if (!display) {
        qWarning() << "startDrag: no item";
        return;
    }
    QQuickWidget* view = m_window ? m_window->quickView() : nullptr;
    QPixmap image(int(display->width()), int(display->height()));
    image.fill(Qt::transparent);
    if (view && !image.isNull() && display->window() == view->quickWindow()) {
        // The item as it shows in the main view.
        const QRect area = display->mapRectToScene(QRectF(0, 0, display->width(), display->height())).toRect();
        image = QPixmap::fromImage(view->grabFramebuffer().copy(area));
    }
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(kDragMimeType), data.toUtf8());
    // Qt deletes the drag once it has ended.
    auto* drag = new QDrag(view ? static_cast<QObject*>(view->window()) : static_cast<QObject*>(this));
    drag->setMimeData(mime);
    if (!image.isNull())
        drag->setPixmap(image);
    drag->exec(Qt::MoveAction);
}
