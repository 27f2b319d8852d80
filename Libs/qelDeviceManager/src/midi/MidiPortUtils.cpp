/*
 * Writes the warnings for port errors and expired retries, and supplies the pause between two
 * retries. Nothing here keeps state.
 */
#include "MidiPortUtils.h"

#include <QDebug>
#include <QString>

#include <chrono>
#include <thread>

namespace MidiPortUtils {

bool checkError(platform::MidiResult result, const platform::MidiPorts& ports, const char* file, int line)
{
    if (result == platform::MidiResult::NoError)
        return true;
    const auto code = static_cast<uint32_t>(result);
    const std::string text = ports.errorText(result);
    QString message = QStringLiteral("%1(%2): Error encountered: ").arg(QString::fromUtf8(file)).arg(line);
    // With a text the line ends in the text and the code in brackets, without one in the bare
    // number, so the code is logged either way.
    if (text.empty())
        message += QString::number(code);
    else
        message += QStringLiteral("%1 (%2)").arg(QString::fromStdString(text)).arg(code);
    qWarning().noquote() << message;
    return false;
}

void sleepOneRetry()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void logTimeout(const char* what, const char* file, int line)
{
    qWarning().noquote() << QStringLiteral("%1(%2): %3: timeout exceeded")
                                .arg(QString::fromUtf8(file))
                                .arg(line)
                                .arg(QString::fromUtf8(what));
}

} // namespace MidiPortUtils
