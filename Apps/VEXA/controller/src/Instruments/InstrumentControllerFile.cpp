// InstrumentController: reading and writing instrument files.
#include "Instruments/InstrumentController.h"

#include "Files/WritableLocations.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Instruments/InstrumentFile.h"
#include "Support/PropertyValues.h"

#include "Undo/UndoManager.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateSerializer.h"
#include "qelBase/BoundedFile.h"
#include "vexaDSPAPI/vexaDSP.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QByteArray>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtDebug>

using controllers::entries;
using controllers::setEntries;
using controllers::setText;
using controllers::text;

namespace {

// writeXml compares InstrumentType with these two texts to decide what it writes: content and
// patch for the first, dspProperties for the second, neither for another text.
const QString kInstrument = QStringLiteral("Instrument");
const QString kEffect = QStringLiteral("Effect");
// Keeps the freely named attributes of a file apart from the fixed keys: an attribute called
// "patch" is stored as "attribute-patch" and cannot replace the patch name.
const QString kAttributePrefix = QStringLiteral("attribute-");
// Compared with whole "name=value" entries as fromXmlInfo joins them, so case and spacing must
// match exactly.
const QString kEffectMark = QStringLiteral("InstrumentType=Effect");

/// Stores the value of `attribute` under `key` when the token carries it.
void take(InstrumentController::XmlInfo& info, const QXmlStreamReader& reader, const char* attribute,
          const char* key)
{
    const QXmlStreamAttributes attributes = reader.attributes();
    // A missing attribute leaves the key out, while an empty one stores an empty text. The
    // difference matters to fromXmlInfo, which asks only whether a key is there. When an element
    // occurs twice, the later value replaces the earlier one.
    if (attributes.hasAttribute(QLatin1String(attribute)))
        info.insert(QLatin1String(key), attributes.value(QLatin1String(attribute)).toString());
}

bool hasAll(const InstrumentController::XmlInfo& info, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        if (!info.contains(QLatin1String(key)))
            return false;
    return true;
}

} // namespace

// -- Reading -------------------------------------------------------------------------

InstrumentController::XmlInfo InstrumentController::readXmlInfo(QXmlStreamReader& reader, const QString& path)
{
    XmlInfo info;
    // The current token is examined before the next is read, so the reader may already stand on
    // the start of the element. The loop stops on the closing tag of `instrument` without reading
    // past it, and atEnd() also ends it after a read error.
    while (!reader.atEnd()) {
        if (reader.isEndElement() && reader.name() == QLatin1String("instrument"))
            break;
        // Attributes and text come with start elements only.
        if (reader.isStartElement()) {
            const QStringRef name = reader.name();
            if (name == QLatin1String("dspProperties")) {
                // Leaves the reader on the closing tag of dspProperties, so the common readNext()
                // below goes on behind it. The text is the base64 form that writeXml makes from
                // UTF-8 state XML, and is undone here in the reverse order.
                const QString encoded = reader.readElementText(QXmlStreamReader::IncludeChildElements);
                info.insert(QStringLiteral("dspProperties"),
                            QString::fromUtf8(QByteArray::fromBase64(encoded.toUtf8())));
            } else if (name == QLatin1String("dsp")) {
                take(info, reader, "type", "dspType");
            } else if (name == QLatin1String("content")) {
                take(info, reader, "path", "contentPath");
            } else if (name == QLatin1String("patch")) {
                take(info, reader, "name", "patch");
            } else if (name == QLatin1String("instrument")) {
                take(info, reader, "name", "displayName");
            } else if (name == QLatin1String("vfs")) {
                take(info, reader, "name", "vfsb");
            } else if (name == QLatin1String("attribute")) {
                const QXmlStreamAttributes attributes = reader.attributes();
                if (attributes.hasAttribute(QLatin1String("name"))) {
                    const QString key = kAttributePrefix + attributes.value(QLatin1String("name")).toString();
                    // Only text right after the start counts: an element
                    // without text adds nothing.
                    reader.readNext();
                    // For an attribute element named "Drum" with the text "true", this stores
                    // "attribute-Drum" with the value "true".
                    if (reader.isCharacters())
                        info.insert(key, reader.text().toString());
                }
            }
        }
        reader.readNext();
    }
    // A damaged file still gives what was read before the damage.
    if (reader.hasError())
        qWarning().noquote() << QStringLiteral("Instrument file %1: reading stopped at line %2, column %3: %4")
                                    .arg(path, QString::number(reader.lineNumber()),
                                         QString::number(reader.columnNumber()), reader.errorString());
    // Set even when no icon was found or reading broke off, so applying these texts also clears
    // the icon of a previously loaded instrument.
    info.insert(QStringLiteral("iconPath"), findInstrumentIcon(path));
    return info;
}

// Works in two phases: the first builds the attribute list and checks the required keys without
// touching a state, the second writes the states in an order the DSP object depends on. A refusal
// can therefore only happen while the node is still unchanged.
bool InstrumentController::fromXmlInfo(const XmlInfo& info)
{
    QStringList attributes;
    for (auto it = info.constBegin(); it != info.constEnd(); ++it)
        if (it.key().startsWith(kAttributePrefix))
            attributes << it.key().mid(kAttributePrefix.size()) + QLatin1Char('=') + it.value();
    const bool effect = attributes.contains(kEffectMark);
    // An effect may come without content and patch, which writeXml leaves out for effects. Only
    // the presence of a key counts here; an empty text passes.
    if (effect ? !hasAll(info, {"dspType", "displayName"})
               : !hasAll(info, {"dspType", "contentPath", "patch", "displayName"})) {
        qWarning(effect ? "Effect being loaded was missing crucial information"
                        : "Instrument being loaded was missing crucial information");
        return false;
    }
    // While loading, DSPType, ContentPath and PatchName act at once.
    struct Loading
    {
        bool& flag;
        explicit Loading(bool& f) : flag(f) { flag = true; }
        // Clears the flag on every way out of the function. It goes to false, not to its former
        // value, so one application must not be nested in another of the same node.
        ~Loading() { flag = false; }
    } loading(m_loading);

    // The element says what the node is: an instrument loaded into a former
    // effect becomes an instrument, so its content and patch are saved.
    setText(m_instrumentType.get(), effect ? kEffect : kInstrument);
    setEntries(m_attributes.get(), attributes);
    // The type goes first, then the content, then the patch. As each acts at once during loading,
    // the DSP object has to exist before it can be handed a location, and the location has to be
    // there before a patch is chosen.
    setText(m_dspType.get(), info.value(QStringLiteral("dspType")));
    if (info.contains(QStringLiteral("contentPath")))
        setText(m_contentPath.get(), info.value(QStringLiteral("contentPath")));
    // An instrument the user renamed keeps both its name and its default name; an effect takes the
    // name in the file regardless.
    if (!isRenamed() || effect) {
        const QString name = info.value(QStringLiteral("displayName"));
        setText(m_defaultDisplayName.get(), name);
        setText(m_displayName.get(), name);
    }
    if (info.contains(QStringLiteral("iconPath")))
        setText(m_icon.get(), info.value(QStringLiteral("iconPath")));
    if (info.contains(QStringLiteral("patch")))
        setText(m_patchName.get(), info.value(QStringLiteral("patch")));
    if (info.contains(QStringLiteral("vfsb")))
        setText(m_vfsb.get(), info.value(QStringLiteral("vfsb")));
    const QString dspProperties = info.value(QStringLiteral("dspProperties"));
    // Comes after the type, content and patch, so the saved DSP states are applied to the new DSP
    // object and have the last word over what the earlier steps set.
    if (!dspProperties.isEmpty())
        applyDSPProperties(dspProperties);
    return true;
}

void InstrumentController::applyDSPProperties(const QString& text)
{
    StateMap* map = stateMap();
    // While a state file is restored, its own values of these states apply.
    if (!map || map->hasDeserializer())
        return;
    QDomDocument document;
    QString error;
    // The text is parsed completely before any state is written, so a damaged one leaves the DSP
    // states as they were.
    if (!StateDeSerializer::parseDocument(text.toUtf8(), &document, &error)) {
        qWarning().noquote() << "Instrument" << QString::fromStdString(path()) << ": dspProperties not read:" << error;
        return;
    }
    // The same prefix dspPropertiesText writes from, taken from this node's own path, so the
    // states land below this node whatever id the saved one had.
    const QString prefix = QString::fromStdString(path()) + QStringLiteral("/DSP/");
    // Registered with the map while it reads, so that the DSP hears the
    // values together afterwards rather than one by one.
    qel::refptr<StateDeSerializer> reader(new StateDeSerializer(&document, map, prefix, true));
    StateDeSerializer::readNode(map, document.documentElement(), prefix, QString(), QString());
    // Must come before the notification and before `reader` goes out of scope. A deserializer left
    // registered would also make the next call of this method return at its first check.
    map->setDeserializer(nullptr);
    if (m_dsp)
        m_dsp->notifyStates(true);
}

// The element is read before the undo step opens because the step's title contains the instrument
// name. Everything that writes states then lies between beginMacro and endMacro, which are reached
// as a pair whether or not the texts are accepted.
bool InstrumentController::fromXml(QXmlStreamReader& reader, const QString& path)
{
    const XmlInfo info = readXmlInfo(reader, path);
    const QString name = info.value(QStringLiteral("displayName"));
    const QString title = name.isEmpty()
        ? QCoreApplication::translate("InstrumentController", "Load Instrument",
                                      "Undo menu action (instrument is unknown)")
        : QCoreApplication::translate("InstrumentController", "Load Instrument",
                                      "Undo menu action (instrument is known and will be appended) ")
            + name;
    // The file name is part of the step, so one undo takes the whole load
    // back.
    if (m_undoManager)
        m_undoManager->beginMacro(title);
    // An effect leaves InstrumentXml and the current file alone. A file without an InstrumentType
    // attribute yields an empty text here and counts as an instrument, in agreement with the check
    // in fromXmlInfo.
    if (info.value(kAttributePrefix + QStringLiteral("InstrumentType")) != kEffect) {
        // Taken as this node's file: the reaction to InstrumentXml then
        // finds it current and loads nothing.
        m_currentFile = path;
        setText(m_instrumentXml.get(), path);
    }
    const bool applied = fromXmlInfo(info);
    // Derived from the location alone, not from the parsed texts; a path outside the patch library
    // gives an empty text and so clears the colour.
    setText(m_color.get(), patchFamilyColor(path));
    if (m_undoManager)
        m_undoManager->endMacro();
    return applied;
}

// -- Writing -------------------------------------------------------------------------

QString InstrumentController::dspPropertiesText() const
{
    QString out;
    StateMap* map = stateMap();
    if (!map)
        return out;
    QXmlStreamWriter writer(&out);
    // No line breaks or indentation are added, since this text is not read by people but encoded
    // into another document.
    writer.setAutoFormatting(false);
    StateSerializer::writeNode(map, &writer, QString::fromStdString(path()) + QStringLiteral("/DSP/"), false,
                               m_currentDSPType, nullptr);
    return out;
}

// Writes what readXmlInfo understands. That reader goes by element names and ignores nesting, so
// content and patch may sit inside `dsp` here. The caller owns the document around the element,
// which lets several instruments be written one after another.
bool InstrumentController::writeXml(QXmlStreamWriter* writer) const
{
    if (!writer)
        return false;
    const QString type = text(m_instrumentType.get());
    writer->writeStartElement(QStringLiteral("instrument"));
    // The shown name is saved, not the default one, so a name given by the user becomes the file's
    // own name for whoever loads it.
    writer->writeAttribute(QStringLiteral("name"), text(m_displayName.get()));
    writer->writeStartElement(QStringLiteral("dsp"));
    writer->writeAttribute(QStringLiteral("type"), text(m_dspType.get()));
    if (type == kInstrument) {
        writer->writeEmptyElement(QStringLiteral("content"));
        writer->writeAttribute(QStringLiteral("path"), text(m_contentPath.get()));
        writer->writeEmptyElement(QStringLiteral("patch"));
        writer->writeAttribute(QStringLiteral("name"), text(m_patchName.get()));
    }
    writer->writeEndElement();
    writer->writeEmptyElement(QStringLiteral("vfs"));
    writer->writeAttribute(QStringLiteral("name"), text(m_vfsb.get()));
    writer->writeAttribute(QStringLiteral("url"), QString());
    for (const QString& entry : entries(m_attributes.get())) {
        // "a=b=c" is the attribute "a" with the text "b=c"; an entry without
        // "=" is both name and text.
        const int equals = entry.indexOf(QLatin1Char('='));
        writer->writeStartElement(QStringLiteral("attribute"));
        writer->writeAttribute(QStringLiteral("name"), equals < 0 ? entry : entry.left(equals));
        // An entry "Solo" without "=" is written with the name "Solo" and the text "Solo", and
        // therefore reads back as "Solo=Solo".
        writer->writeCharacters(equals < 0 ? entry : entry.mid(equals + 1));
        writer->writeEndElement();
    }
    if (type == kEffect) {
        writer->writeStartElement(QStringLiteral("dspProperties"));
        // Encoding keeps the inner state XML from being parsed as elements of this file. Base64
        // consists of ASCII characters only, so the Latin-1 conversion loses nothing and the end
        // mark of a CDATA section cannot occur in it.
        writer->writeCDATA(QString::fromLatin1(dspPropertiesText().toUtf8().toBase64()));
        writer->writeEndElement();
    }
    writer->writeEndElement();
    return true;
}

bool InstrumentController::saveInstrumentXml(const QString& path)
{
    InstrumentControllerManager* owner = m_owner.get();
    // The owner is held weakly, so it can be gone; that case and an owner without writable
    // locations end in the same refusal.
    WritableLocations* locations = owner ? owner->writableLocations() : nullptr;
    if (!locations) {
        qWarning().noquote() << "Instrument file not written:" << path << "no folder may be written to";
        return false;
    }
    // The document is completed in memory first, and writeFile is not called at all when writeXml
    // fails, so an existing file is not replaced by half an instrument.
    QByteArray document;
    QXmlStreamWriter writer(&document);
    writer.setAutoFormatting(true);
    writer.writeStartDocument(QStringLiteral("1.0"));
    const bool written = writeXml(&writer);
    writer.writeEndDocument();
    return written && locations->writeFile(path, document, QStringLiteral("Instrument file"));
}

// -- The instrument library ------------------------------------------------------------

bool readInstrumentFile(const QString& path, QByteArray* bytes, QString* refusal)
{
    if (!qel::readRegularFile(path, kMaxInstrumentFileBytes, bytes, refusal))
        return false;
    // The size limit applies while reading, this check to the content afterwards. Bytes refused
    // here are cleared, so a caller does not find refused content in its buffer.
    if (StateDeSerializer::withinBounds(*bytes, refusal))
        return true;
    bytes->clear();
    return false;
}

QString findInstrumentIcon(const QString& path)
{
    // Content names are absolute already; Qt would take them for relative
    // local names and put the working folder in front.
    const bool content = qel::isContentName(path);
    const QString absolute = content ? path : QFileInfo(path).absoluteFilePath();
    // The family folder: one level above the file's own folder.
    const QString folder = absolute.left(absolute.lastIndexOf(QLatin1Char('/')));
    // For "/lib/Keys/Grand/Grand.xml" the folder is "/lib/Keys/Grand" and the family "/lib/Keys".
    // A file in a folder directly below the root, such as "/Grand/Grand.xml", leaves an empty
    // family and gets no icon.
    const QString family = folder.left(folder.lastIndexOf(QLatin1Char('/')));
    if (family.isEmpty())
        return QString();
    const QStringList pictures = QDir(family).entryList(QStringList{QStringLiteral("*.png")}, QDir::Files);
    if (pictures.isEmpty())
        return QString();
    // QDir sorts by name by default, so with several pictures the alphabetically first one is
    // chosen.
    QString icon = family + QLatin1Char('/') + pictures.first();
    return icon.replace(QLatin1String("vfs:/"), QLatin1String("vfs://"));
}

QString patchFamilyColor(const QString& path)
{
    if (!path.startsWith(QLatin1String("vfs:/Instrument/Patches/"), Qt::CaseInsensitive))
        return QString();
    QString folder = path;
    if (path.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive)) {
        // Up to the "/" before the name of the file's own folder.
        const int fileSlash = path.lastIndexOf(QLatin1Char('/'));
        // For "vfs:/Instrument/Patches/Keys/Grand/Grand.xml" the search starts left of the last
        // slash, finds the one before "Grand" and yields "vfs:/Instrument/Patches/Keys/". A path
        // not ending in ".xml" is taken as the folder to search itself.
        folder = path.left(path.lastIndexOf(QLatin1Char('/'), fileSlash - 1) + 1);
    }
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        if (name.startsWith(QLatin1String("fc_")))
            return QLatin1Char('#') + name.mid(3);
    return QString();
}

bool isDrumFamilyFile(const QString& path)
{
    QString inside = path;
    // Brings both spellings of a content name to one slash, so the prefix test and the cut by the
    // prefix length below work for either.
    inside.replace(QLatin1String("vfs://"), QLatin1String("vfs:/"));
    const QLatin1String library("vfs:/Instrument/Patches/");
    if (!inside.startsWith(library, Qt::CaseInsensitive))
        return false;
    const QString below = inside.mid(library.size());
    // A file inside the family folder, not the folder's own name.
    if (!below.contains(QLatin1Char('/')))
        return false;
    // "vfs:/Instrument/Patches/10 Drums/Kit/Kit.xml" gives the family "10 Drums"; skipping the two
    // digits and trimming leaves "Drums", a match. A family without a number matches too, while
    // "10 Drums Extra" does not.
    const QString family = below.section(QLatin1Char('/'), 0, 0);
    // The family's number, then its name.
    int name = 0;
    while (name < family.size() && family.at(name).isDigit())
        ++name;
    return family.mid(name).trimmed().compare(QLatin1String("Drums"), Qt::CaseInsensitive) == 0;
}
