#pragma once
// Turns SIGTERM, SIGINT and SIGHUP (logout, Ctrl+C, a test ending the
// program) into a normal end of the event loop, so the shut-down order runs
// and the device configuration is saved. The handler only writes one byte
// to a socket pair; the GUI thread reads it through a socket notifier and
// quits the application.
//
// One object per process, made on the GUI thread after the application.

#include <QObject>

class QSocketNotifier;

class QuitOnSignal : public QObject
{
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

private:
    void signalArrived();

    QSocketNotifier* m_notifier = nullptr;
};
