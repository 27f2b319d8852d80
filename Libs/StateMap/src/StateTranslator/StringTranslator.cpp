/*
 * Holds one text as UTF-8 bytes followed by a single flag byte, so a payload is one byte longer
 * than its text: "ab" with the flag set is 'a', 'b', 1. The flag decides whether setString()
 * submits again when the text stays equal. textIn() cuts that byte off, and the other getters
 * build on string(), which uses it.
 */
#include "StateMap/StateTranslator/StringTranslator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

StringTranslator::StringTranslator(Property* property) : Translator(property) {}

StringTranslator::StringTranslator() : Translator() {}

State StringTranslator::createInitialState(std::string text, bool notifyEqual)
{
    State s(StateType::String, static_cast<int32_t>(text.size()) + 1);
    if (!text.empty())
        std::copy(text.begin(), text.end(), s.mutableData());
    s.mutableData()[text.size()] = notifyEqual ? 1 : 0;
    return s;
}

QString StringTranslator::string()
{
    const State s = propertyState();
    checkState(s, StateType::String);
    return textIn(s);
}

QString StringTranslator::textIn(const State& state)
{
    if (state._size <= 1)
        return QString();
    return QString::fromUtf8(state.data(), state._size - 1);
}

void StringTranslator::onStateChanged()
{
    emit stringChanged();
    emit stateChanged();
}

const char* StringTranslator::valueKind()
{
    return "DiscreteValue";
}

QString StringTranslator::text()
{
    return string();
}

// Carries the flag over from the current payload into the new one. An equal text is submitted
// again only if the flag is set. A null and an empty QString compare equal, so setting an empty
// text on an empty state creates no payload.
void StringTranslator::setString(const QString& text)
{
    const State current = propertyState();
    checkState(current, StateType::String);
    const bool notifyEqual = current._size > 0 && current.data()[current._size - 1] != 0;
    if (string() == text) {
        if (notifyEqual)
            submitState(current);
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    submitState(createInitialState(std::string(utf8.constData(), static_cast<size_t>(utf8.size())), notifyEqual));
}

void StringTranslator::setString(const char* text)
{
    setString(QString::fromUtf8(text));
}

QString StringTranslator::translatedString()
{
    return QCoreApplication::translate("StringTranslator", string().toUtf8().constData(), "StateTranslator");
}

bool StringTranslator::isExistingPath()
{
    const QString path = string();
    return !path.isEmpty() && QFileInfo(QDir::cleanPath(path)).isDir();
}

bool StringTranslator::isExistingFile()
{
    return QFile::exists(string());
}
