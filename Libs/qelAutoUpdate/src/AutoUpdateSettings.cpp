/*
 * Keeps the update check's choices in a small XML file, with no copy in memory between calls.
 * Readers parse the file through read() and look up one element. Most writers get their element
 * from prepare(), change it and pass the document to save(), which swaps the file in whole and
 * sets m_lastError on failure.
 */
#include "qelAutoUpdate/AutoUpdateSettings.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

const QString kDocType = QStringLiteral("AutoUpdateSettings");
const QString kRoot = QStringLiteral("Settings");
const QString kIgnored = QStringLiteral("IgnoredUpdates");
const QString kVersion = QStringLiteral("version");
const QString kNumber = QStringLiteral("number");
const QString kLastChecked = QStringLiteral("LastCheckedDate");
const QString kDate = QStringLiteral("Date");
const QString kAutoCheck = QStringLiteral("AutoCheckForUpdates");
const QString kState = QStringLiteral("State");

} // namespace

AutoUpdateSettings::AutoUpdateSettings(const QString& filePath) : m_filePath(filePath) {}

bool AutoUpdateSettings::read(QDomDocument* document) const
{
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A failed parse may leave content behind; resetting it lets callers ignore the result and
    // work on an empty document.
    if (!document->setContent(&file)) {
        *document = QDomDocument();
        return false;
    }
    return true;
}

QString AutoUpdateSettings::readLastCheckedDate() const
{
    QDomDocument document;
    // The result can be ignored: lookups in an empty document yield null elements, which end in
    // "Never" below.
    read(&document);
    const QDomElement element = document.documentElement().firstChildElement(kLastChecked);
    return element.isNull() ? QStringLiteral("Never") : element.attribute(kDate);
}

bool AutoUpdateSettings::readAutoCheckForUpdates() const
{
    QDomDocument document;
    read(&document);
    const QDomElement element = document.documentElement().firstChildElement(kAutoCheck);
    // Only a missing element defaults to on; one without a State attribute reads as "" and so as
    // off.
    return element.isNull() || element.attribute(kState) == QLatin1String("Yes");
}

bool AutoUpdateSettings::isVersionIgnored(const QString& version) const
{
    QDomDocument document;
    read(&document);
    const QDomElement ignored = document.documentElement().firstChildElement(kIgnored);
    for (QDomElement v = ignored.firstChildElement(kVersion); !v.isNull(); v = v.nextSiblingElement())
        if (v.attribute(kNumber) == version)
            return true;
    return false;
}

bool AutoUpdateSettings::haveIgnoredUpdates() const
{
    QDomDocument document;
    read(&document);
    return !document.documentElement().firstChildElement(kIgnored).firstChildElement(kVersion).isNull();
}

QDomElement AutoUpdateSettings::prepare(QDomDocument* document, const QString& child) const
{
    // Without a readable file the change starts from a new document, which save() then writes in
    // place of the old one.
    if (!read(document))
        *document = QDomDocument(kDocType);
    QDomElement root = document->documentElement();
    if (root.isNull()) {
        root = document->createElement(kRoot);
        document->appendChild(root);
    } else if (root.tagName() != kRoot) {
        // Renaming the root keeps its children, so existing settings survive.
        root.setTagName(kRoot);
    }
    QDomElement element = root.firstChildElement(child);
    if (element.isNull()) {
        element = document->createElement(child);
        root.appendChild(element);
    }
    return element;
}

bool AutoUpdateSettings::save(const QDomDocument& document)
{
    m_lastError.clear();
    const QFileInfo info(m_filePath);
    // QSaveFile puts its temporary file beside the target, so the folder must exist first.
    if (!QDir().mkpath(info.absolutePath())) {
        m_lastError = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
        return false;
    }
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        m_lastError = file.errorString();
        return false;
    }
    // The write needs no check of its own: QSaveFile remembers a write error and commit() then
    // fails, leaving the old file as it was.
    file.write(document.toByteArray(4));
    if (!file.commit()) {
        m_lastError = file.errorString();
        return false;
    }
    return true;
}

bool AutoUpdateSettings::addIgnoredVersion(const QString& version)
{
    QDomDocument document;
    QDomElement ignored = prepare(&document, kIgnored);
    QDomElement entry = document.createElement(kVersion);
    entry.setAttribute(kNumber, version);
    ignored.appendChild(entry);
    return save(document);
}

bool AutoUpdateSettings::resetIgnoredUpdates(bool* changed)
{
    *changed = false;
    // The early returns below never reach save(), so an older error is cleared here.
    m_lastError.clear();
    QDomDocument document;
    if (!read(&document))
        return true;
    QDomElement ignored = document.documentElement().firstChildElement(kIgnored);
    if (ignored.isNull())
        return true;
    // Removing a child invalidates a walk by siblings, so the first one is taken until none is
    // left. An element already empty still counts as changed and is saved.
    while (!ignored.firstChildElement().isNull())
        ignored.removeChild(ignored.firstChildElement());
    *changed = true;
    return save(document);
}

bool AutoUpdateSettings::writeLastCheckedDate(const QString& date)
{
    QDomDocument document;
    // A QDomElement refers to the node inside the document, so setting the attribute on the
    // returned handle changes what save() writes.
    prepare(&document, kLastChecked).setAttribute(kDate, date);
    return save(document);
}

bool AutoUpdateSettings::writeAutoCheckForUpdates(bool on)
{
    QDomDocument document;
    prepare(&document, kAutoCheck).setAttribute(kState, on ? QStringLiteral("Yes") : QStringLiteral("No"));
    return save(document);
}
