#pragma once
// The program's hint of an unassigned control: a message box without a
// parent window that does not block (no event loop of its own), deleted
// when closed. Its text's links open in the program's help window. GUI
// thread; needs a QApplication.

#include "controller/Tactilink/MidiLearn.h"

#include <QPointer>

#include <QMessageBox>

class MidiLearnHintBox : public MidiLearnHint
{
public:
    ~MidiLearnHintBox() override;
    void show(const QString& title, const QString& text, const QString& dontShowAgain, const QString& ok,
              Answer answer) override;
    /// The open box, if any (tests click its buttons).
    QMessageBox* box() const { return m_box; }

private:
    QPointer<QMessageBox> m_box;
};
