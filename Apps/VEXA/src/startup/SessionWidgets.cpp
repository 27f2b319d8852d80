#include "startup/SessionWidgets.h"

#include "gui/CustomAlert.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QtDebug>

namespace {

/// No one can answer a modal box on these platforms.
bool nobodyWatches()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

} // namespace

QString SessionWidgets::openFileName(const QString& folder, const QString& filter)
{
    if (nobodyWatches())
        return QString();
    return QFileDialog::getOpenFileName(nullptr, QString(), folder, filter);
}

QString SessionWidgets::saveFileName(const QString& title, const QString& folder, const QString& filter,
                                     bool* includeAudioFiles)
{
    if (nobodyWatches())
        return QString();
    const bool native = qEnvironmentVariableIsEmpty("AUT_VN_NOT_USE_NATIVE_FILEDIALOGS");
    // Files other than sessions (MIDI exports) keep their own filter and
    // have no audio files to include.
    if (native || !includeAudioFiles)
        return QFileDialog::getSaveFileName(nullptr, title, folder, filter, nullptr,
                                            native ? QFileDialog::Options() : QFileDialog::DontUseNativeDialog);
    QFileDialog dialog(nullptr, title, folder, QStringLiteral("Qel Sound Labs Varnel (*.vns)"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    auto* include = new QCheckBox(QObject::tr("Include Audio Files"), &dialog);
    include->setChecked(false);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
        grid->addWidget(include, 4, 1, Qt::AlignLeft | Qt::AlignVCenter);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    if (includeAudioFiles)
        *includeAudioFiles = include->isChecked();
    return dialog.selectedFiles().first();
}

SessionDialogs::Answer SessionWidgets::warning(const QString& title, const QString& text, const QString& first,
                                               const QString& second, const QString& third)
{
    qInfo().noquote() << title << ":" << text;
    if (nobodyWatches())
        return ThirdButton;
    // The program's one three-button box; it sits over the main window.
    return Answer(CustomAlert::warning(title, text, QString(), first, second, third));
}

void SessionWidgets::message(const QString& title, const QString& text)
{
    qWarning().noquote() << title << ":" << text;
    if (!nobodyWatches())
        QMessageBox::warning(nullptr, title, text, QMessageBox::Ok);
}

void SessionWidgets::activateMainWindow()
{
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

QString BounceWidgets::askOutputFile(const QString& caption, const QString& startPath, const QString& filter)
{
    if (nobodyWatches()) {
        qInfo().noquote() << caption << ": no one can answer";
        return QString();
    }
    return QFileDialog::getSaveFileName(nullptr, caption, startPath, filter);
}

QString BounceWidgets::askOutputDirectory(const QString& caption, const QString& startDir)
{
    if (nobodyWatches()) {
        qInfo().noquote() << caption << ": no one can answer";
        return QString();
    }
    return QFileDialog::getExistingDirectory(nullptr, caption, startDir, QFileDialog::ShowDirsOnly);
}

void BounceWidgets::tell(const QString& message)
{
    qWarning().noquote() << "Export:" << message;
    if (!nobodyWatches())
        QMessageBox::warning(nullptr, QObject::tr("Export"), message, QMessageBox::Ok);
}
