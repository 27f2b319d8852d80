// libFuzzer target: a session file someone sent, opened by the whole client
// (made as the program makes it, without windows: plug-ins beside the
// program, content, control layer, start-up state) and saved again. What
// opens must save; the saved file opens, and saving it again writes the same
// session (identifiers numbered, as they are new on every save).
//
// Every input is written into a folder of its own below a scratch folder
// (the home folder of the run as well, so the media cache stays there); the
// two saves go into new packages beside it, removed before the next input.
//
// Run: bin/SessionFileFuzz -max_total_time=60 <new corpus folder> <this folder>/corpus/SessionFileFuzz
#include "DemoSession.h"
#include "VEXAClient.h"

#include "Session/SessionController.h"
#include "Session/SessionDialogs.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "qelVfs/qelVfs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sanitizer/lsan_interface.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "SessionFileFuzz: %s\n", what);
        __builtin_trap();
    }
}

/// Answers no question and asks for no file; what it is told is dropped.
class NoDialogs : public SessionDialogs
{
public:
    QString openFileName(const QString&, const QString&) override { return {}; }
    QString saveFileName(const QString&, const QString&, const QString&, bool*) override { return {}; }
    Answer warning(const QString&, const QString&, const QString&, const QString&, const QString&) override
    {
        // "Don't save" wherever an open asks about the session before it.
        return SecondButton;
    }
    void message(const QString&, const QString&) override {}
    void activateMainWindow() override {}
};

/// The client and what it lives on, made once for the run.
struct Program
{
    Program()
    {
        QStandardPaths::setTestModeEnabled(true);
        client = demosession::startClient(nullptr, vfs.get(), map.get(), &undo, &dialogs, nullptr);
    }
    SessionController* session() const { return client->sessionController(); }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    qel::refptr<qelVfs> vfs{new qelVfs};
    UndoManager undo;
    NoDialogs dialogs;
    std::unique_ptr<VEXAClient> client;
};

QTemporaryDir* scratch = nullptr;

} // namespace

// The client's script engine keeps its objects in a garbage-collected heap
// of its own, which the leak checker does not see into: what it holds shows
// as lost after every input.
//
// The suppression matches only where the allocation's stack reaches into
// the engine's library. Strings the engine makes when it is built (names of
// its built-in functions and properties) are allocated inside QtCore, and
// the default fast unwinder stops there (Qt is built without frame
// pointers): those are kept out of the check by building the program with
// the checker off (LLVMFuzzerInitialize). The inputs' opens stay checked.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt5Qml.so\n";
}

namespace {

Program* program = nullptr;

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Saves the session into a new package `name`.vnsp beside the input's
/// folder and answers the saved file's bytes (empty when the save failed).
QByteArray saveAs(const QString& name)
{
    QDir(scratch->filePath(name + ".vnsp")).removeRecursively();
    if (!program->session()->saveSession(scratch->filePath(name + ".vns")))
        return {};
    return readAll(program->session()->sessionFileName());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    scratch = new QTemporaryDir(QDir::temp().filePath(QStringLiteral("varnel-session-fuzz-XXXXXX")));
    qputenv("HOME", scratch->path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setOrganizationName("Qel Sound Labs");
    QCoreApplication::setApplicationName("Varnel");
    new QApplication(*argc, *argv);
    std::setlocale(LC_NUMERIC, "C");
    // Start-up is not what the inputs test; see __lsan_default_suppressions.
    __lsan_disable();
    program = new Program;
    __lsan_enable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString input = scratch->filePath(QStringLiteral("In/In.vns"));
    QDir(scratch->filePath(QStringLiteral("In"))).removeRecursively();
    QDir().mkpath(scratch->filePath(QStringLiteral("In")));
    {
        QFile file(input);
        check(file.open(QIODevice::WriteOnly) &&
                  file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size),
              "the input cannot be written");
    }
    program->client->openSession(input);
    if (!program->session()->loaded() || program->session()->sessionFileName() != input)
        return 0;

    const QByteArray first = saveAs(QStringLiteral("First"));
    check(!first.isEmpty(), "a session that opened does not save");
    const QString saved = program->session()->sessionFileName();
    program->client->openSession(saved);
    check(program->session()->loaded() && program->session()->sessionFileName() == saved,
          "a saved session does not open");
    const QByteArray second = saveAs(QStringLiteral("Second"));
    check(!second.isEmpty(), "a reopened session does not save");
    const QByteArray a = demosession::withNumberedIdentifiers(first);
    const QByteArray b = demosession::withNumberedIdentifiers(second);
    if (a != b) {
        int at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at])
            ++at;
        std::fprintf(stderr, "Saved:\n...%s\nReopened and saved:\n...%s\n", a.mid(qMax(0, at - 400), 800).constData(),
                     b.mid(qMax(0, at - 400), 800).constData());
    }
    check(a == b, "saving the reopened session writes another session");
    return 0;
}
