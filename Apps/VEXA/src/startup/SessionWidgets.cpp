#include "startup/SessionWidgets.h"

#include "gui/CustomAlert.h"

#include "Session/SessionController.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QtDebug>

namespace {

/// No one can answer a modal box on these platforms.
bool nobodyWatches()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

/// Shows `window` on top with the keys, as after a dialog of its own.
void activate(QWidget* window)
{
    if (!window)
        return;
    window->show();
    window->raise();
    window->activateWindow();
}

/// The name of a file to write, asked in a dialog that gives a name typed
/// without an ending the filter's first one ("Mix" becomes "Mix.wav"), so
/// that the question whether to replace a file asks about the file that
/// will be written, not one that is not there.
QString askFileToWrite(const QString& caption, const QString& folder, const QString& filter,
                       QFileDialog::Options options = {})
{
    QFileDialog dialog(nullptr, caption, folder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOptions(options);
    static const QRegularExpression ending(QStringLiteral("\\*\\.(\\w+)"));
    const QRegularExpressionMatch first = ending.match(filter);
    if (first.hasMatch())
        dialog.setDefaultSuffix(first.captured(1));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

/// Qt's dialog for opening a session, where a session package is one
/// document: entering one (a double click) or choosing it (its path typed,
/// Open on it) opens it. The system's own dialogs only walk into folders. A
/// package that does not hold exactly one session is walked into, to pick
/// the file.
class PackageOpenDialog : public QFileDialog
{
public:
    PackageOpenDialog(const QString& folder, const QString& filter) : QFileDialog(nullptr, QString(), folder, filter)
    {
        setOption(QFileDialog::DontUseNativeDialog);
        setFileMode(QFileDialog::ExistingFile);
        connect(this, &QFileDialog::directoryEntered, this, [this](const QString& entered) {
            if (take(entered))
                QDialog::accept();
        });
    }
    /// The package chosen; empty when a file was.
    const QString& package() const { return m_package; }

    void accept() override
    {
        const QStringList chosen = selectedFiles();
        if (chosen.size() == 1 && take(chosen.first()))
            QDialog::accept();
        else
            QFileDialog::accept();
    }

private:
    bool take(const QString& path)
    {
        if (!QFileInfo(path).isDir() || !SessionController::isPackageFolder(path) ||
            SessionController::sessionFileInPackage(path, nullptr).isEmpty())
            return false;
        m_package = QDir::cleanPath(path);
        return true;
    }

    QString m_package;
};

} // namespace

QString SessionWidgets::openFileName(const QString& folder, const QString& filter)
{
    if (nobodyWatches())
        return QString();
    PackageOpenDialog dialog(folder, filter);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    if (!dialog.package().isEmpty())
        return dialog.package();
    return dialog.selectedFiles().isEmpty() ? QString() : dialog.selectedFiles().first();
}

QString SessionWidgets::saveFileName(const QString& title, const QString& folder, const QString& filter,
                                     bool* includeAudioFiles)
{
    if (nobodyWatches())
        return QString();
    const bool native = qEnvironmentVariableIsEmpty("AUT_VN_NOT_USE_NATIVE_FILEDIALOGS");
    // Files other than sessions (MIDI exports) keep their own filter and
    // have no audio files to include.
    if (!includeAudioFiles)
        return askFileToWrite(title, folder, filter,
                              native ? QFileDialog::Options() : QFileDialog::DontUseNativeDialog);
    QFileDialog dialog(nullptr, title, folder, native ? filter : QStringLiteral("Qel Sound Labs Varnel (*.vns)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without the ending gets it here already, so that the
    // question whether to replace a file asks about the right one.
    dialog.setDefaultSuffix(QStringLiteral("vns"));
    QCheckBox* include = nullptr;
    if (!native) {
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        include = new QCheckBox(QObject::tr("Include Audio Files"), &dialog);
        include->setChecked(false);
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
            grid->addWidget(include, 4, 1, Qt::AlignLeft | Qt::AlignVCenter);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    if (include)
        *includeAudioFiles = include->isChecked();
    return dialog.selectedFiles().first();
}

SessionDialogs::Answer SessionWidgets::warning(const QString& title, const QString& text, const QString& first,
                                               const QString& second, const QString& third)
{
    qInfo().noquote() << title << ":" << text;
    if (nobodyWatches())
        return ThirdButton;
    // The program's one three-button box; it sits over the main window,
    // which has the keys again once it is answered (as after the file
    // dialogs: without a window manager nobody else gives them back).
    const Answer answer = Answer(CustomAlert::warning(title, text, QString(), first, second, third));
    activate(m_window);
    return answer;
}

void SessionWidgets::message(const QString& title, const QString& text)
{
    qWarning().noquote() << title << ":" << text;
    // The one warning box: over the main window, its text as written, and
    // a text taller than the screen (a failed copy's list of files) fitted
    // to it.
    if (nobodyWatches())
        return;
    CustomAlert::warning(title, text, QString(), QCoreApplication::translate("SessionWidgets", "OK"), QString(),
                         QString());
    activate(m_window);
}

void SessionWidgets::activateMainWindow()
{
    activate(m_window);
}

QString BounceWidgets::askOutputFile(const QString& caption, const QString& startPath, const QString& filter)
{
    if (nobodyWatches()) {
        qInfo().noquote() << caption << ": no one can answer";
        return QString();
    }
    const QString file = askFileToWrite(caption, startPath, filter);
    activate(m_window);
    return file;
}

QString BounceWidgets::askOutputDirectory(const QString& caption, const QString& startDir)
{
    if (nobodyWatches()) {
        qInfo().noquote() << caption << ": no one can answer";
        return QString();
    }
    const QString folder = QFileDialog::getExistingDirectory(nullptr, caption, startDir, QFileDialog::ShowDirsOnly);
    activate(m_window);
    return folder;
}

void BounceWidgets::tell(const QString& message)
{
    qWarning().noquote() << "Export:" << message;
    if (nobodyWatches())
        return;
    // The message names files the user chose: shown as written (see
    // CustomAlert).
    QMessageBox box(QMessageBox::Warning, QObject::tr("Export"), message, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    activate(m_window);
}
