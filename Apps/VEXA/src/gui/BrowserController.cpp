/*
 * Reads a folder tree of patch files into BrowserNode objects and passes the user's pick on to a
 * state. scan walks the root's categories, scanCategory walks one category's sub-folders, and
 * readPatchFile turns each XML file into a Patch that BrowserModel::addPatch hangs into a tree
 * built aside. The finished tree is sorted and handed to m_model in one step. In the other
 * direction, the model's instrumentChanged reaches selectedPatch, which writes the path into
 * "SelectedPatch".
 */
#include "gui/BrowserController.h"

#include "Instruments/InstrumentFile.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateTranslator/StringTranslator.h"
#include "qelBase/BoundedFile.h"
#include "qelVfs/qelVfs.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QXmlStreamReader>
#include <QtDebug>

namespace {

// An empty `name` yields the folder with a closing slash, which scanCategory uses for the colour
// lookup.
QString joined(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// QDir lists by name, ignoring case, by default. sortTree leaves the categories as they were
// added, so this order is the one the user sees for them.
QStringList subFolders(const QString& folder)
{
    return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

/// The group of a `vfs` element: "03-Core" for sortIndex 3 and name Core;
/// empty when sortIndex is no number.
QString seriesGroup(const QString& sortIndex, const QString& name)
{
    bool ok = false;
    const int n = sortIndex.toInt(&ok);
    if (!ok)
        return QString();
    // Groups compare as text, so the zero keeps one-digit series in front: "03-Core" sorts before
    // "12-Core", while "3-Core" would sort after it.
    return (n < 10 ? QStringLiteral("0") : QString()) + sortIndex + QLatin1Char('-') + name;
}

} // namespace

BrowserController::BrowserController(qel::INode* parent, const QString& name, StateMap* map, qelVfs* vfs,
                                     const QString& root)
    : QObject(nullptr), StateNode(parent, name.toStdString(), map, true), m_vfs(vfs), m_root(root)
{
    setObjectName(name);
    // The state must exist before instrumentChanged is connected, because selectedPatch writes to
    // it.
    m_selectedPatch = addState("SelectedPatch", StringTranslator::createInitialState("", false), 0);
    connect(&m_model, &BrowserModel::instrumentChanged, this, &BrowserController::selectedPatch);
    m_watcher = new QFileSystemWatcher(this);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &BrowserController::scan);
    // The content file system's containers never change once mounted, and
    // the kernel cannot watch its names.
    if (!qel::isContentName(m_root) && QDir(m_root).exists())
        m_watcher->addPath(m_root);
    // Runs after the watch is set, so a change to the root during this first scan still brings a
    // rescan later.
    scan(m_root);
}

BrowserController::~BrowserController() = default;

void BrowserController::reset()
{
    controllers::setText(m_selectedPatch.get(), QString());
    StateNode::reset();
}

// A picked folder arrives with an empty source, which leaves the state at "" as at rest.
void BrowserController::selectedPatch(const QString& path)
{
    controllers::setText(m_selectedPatch.get(), path);
}

bool BrowserController::scan(const QString&)
{
    // scanCategory fills the map again, so icons of categories that are gone must not stay behind.
    m_categoryIcons.clear();
    auto root = std::make_unique<BrowserNode>();
    for (const QString& category : subFolders(m_root))
        scanCategory(joined(m_root, category), *root);
    // Sorting has to come before setTree: model paths are child indexes, and the views read them
    // as soon as modelReset is emitted.
    BrowserModel::sortTree(*root);
    m_model.setTree(std::move(root));
    return true;
}

// Nodes are made only by addPatch, so a category without a readable patch does not appear in the
// tree.
void BrowserController::scanCategory(const QString& folder, BrowserNode& root)
{
    const QString folderName = folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1);
    const QStringList icons = QDir(folder).entryList(QStringList{QStringLiteral("*.png")}, QDir::Files);
    QString icon;
    if (!icons.isEmpty()) {
        icon = joined(folder, icons.first()).replace(QLatin1String("vfs:/"), QLatin1String("vfs://"));
        m_categoryIcons[folderName.section(QLatin1Char('.'), 0, 0)] = icon;
    }
    // Colour and icon belong to the category folder: one listing serves
    // every patch in it.
    const QString color = patchFamilyColor(joined(folder, QString()));
    for (const QString& sub : subFolders(folder)) {
        const QString subFolder = joined(folder, sub);
        const QStringList files = QDir(subFolder).entryList(QStringList{QStringLiteral("*.xml")}, QDir::Files);
        for (const QString& file : files) {
            // A new Patch for each file, so nothing half read from a rejected file reaches the
            // next one.
            BrowserModel::Patch patch;
            if (!readPatchFile(joined(subFolder, file), &patch))
                continue;
            patch.icon = icon;
            patch.color = color;
            // value() returns an empty string for a category without an icon and, unlike
            // operator[], adds no entry to the map.
            patch.categoryIcon = m_categoryIcons.value(patch.category);
            BrowserModel::addPatch(root, patch);
        }
    }
}

// The path supplies default values first, then the XML overrides name and group and adds the
// number. On false, `patch` may already be partly filled, so callers must drop it.
bool BrowserController::readPatchFile(const QString& path, BrowserModel::Patch* patch)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug().nospace() << "Browser: cannot open the patch file \"" << path << "\" (exists: " << file.exists()
                           << "); left out";
        return false;
    }
    // For "vfs:/Instrument/Patches/Keys/Piano/Grand.xml" the parts give name "Grand", sub-category
    // "Piano", category "Keys" and group "Patches". Shorter paths leave the missing levels empty.
    const QStringList parts = path.split(QLatin1Char('/'));
    const int last = parts.size() - 1;
    const QString fileName = parts[last];
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    patch->name = dot >= 0 ? fileName.left(dot) : fileName;
    patch->subCategory = last >= 1 ? parts[last - 1] : QString();
    patch->category = last >= 2 ? parts[last - 2] : QString();
    patch->group = last >= 3 ? parts[last - 3] : QString();
    patch->path = path;
    // -1 marks a patch without a number, which entryBefore sorts by name behind the numbered ones.
    patch->patchNumber = -1;

    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // Reading ends at the closing tag, so whatever follows it cannot make the file fail.
        if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("instrument"))
            break;
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = xml.attributes();
        if (xml.name() == QLatin1String("instrument") && attributes.hasAttribute(QLatin1String("name"))) {
            patch->name = attributes.value(QLatin1String("name")).toString();
        } else if (xml.name() == QLatin1String("attribute")
                   && attributes.value(QLatin1String("name")) == QLatin1String("PatchNumber")) {
            // The number is the element's text, hence the step to the next token. An element
            // without text keeps -1.
            if (xml.readNext() == QXmlStreamReader::Characters)
                patch->patchNumber = xml.text().toInt();
        } else if (xml.name() == QLatin1String("vfs") && attributes.hasAttribute(QLatin1String("name"))
                   && attributes.hasAttribute(QLatin1String("sortIndex"))) {
            const QString group = seriesGroup(attributes.value(QLatin1String("sortIndex")).toString(),
                                              attributes.value(QLatin1String("name")).toString());
            // A sortIndex that is no number keeps the group taken from the path.
            if (!group.isEmpty())
                patch->group = group;
        }
    }
    // A file cut off before the closing tag ends in a reader error and is refused here, as is an
    // empty "name" attribute, which has replaced the file's name.
    if (xml.hasError() || patch->name.isEmpty()) {
        qDebug().nospace() << "Browser: \"" << path << "\" is no readable patch ("
                           << (xml.hasError() ? xml.errorString() : QStringLiteral("no name")) << "); left out";
        return false;
    }
    return true;
}
