/*
 * Stores a personality's settings and announces each write through its signal. A bank size write
 * goes further: the signal reaches onBankSizeChanged, which runs the installed callback if there
 * is one. setMidiOut also settles who keeps the sender alive.
 */
#include "controller/Tactilink/Keyboard.h"

#include "controller/Tactilink/MIDISender.h"
#include "controller/Tactilink/Notify.h"

#include <QQmlEngine>

namespace qel::Tactilink::Scripted {

Keyboard::Keyboard(QObject* parent) : QObject(parent)
{
    connect(this, &Keyboard::bankSizeChanged, this, &Keyboard::onBankSizeChanged);
}

Keyboard::~Keyboard()
{
    disconnect(this, &Keyboard::bankSizeChanged, this, &Keyboard::onBankSizeChanged);
    bankSizeCallback = nullptr;
}

void Keyboard::setBankSize(int size)
{
    storeAndNotify(this, m_bankSize, size, &Keyboard::bankSizeChanged);
}

void Keyboard::setDeviceNameRegExp(const QString& pattern)
{
    storeAndNotify(this, m_deviceNameRegExp, pattern, &Keyboard::deviceNameRegExpChanged);
}

void Keyboard::setMidiOut(MIDISender* sender)
{
    MIDISender* previous = m_midiOut.data();
    // Writing the same sender again must not release it, and a sender with another parent is not
    // this object's to delete.
    if (previous && previous != sender && previous->parent() == this) {
        // Held, not owned by anyone else: the program's own goes; one QML
        // handed over returns to its collector.
        previous->setParent(nullptr);
        if (QQmlEngine::objectOwnership(previous) == QQmlEngine::CppOwnership)
            delete previous;
    }
    m_midiOut = sender;
    // Adopts a parentless sender; one that has a parent stays with it, and m_midiOut merely tracks
    // it.
    if (sender && !sender->parent())
        sender->setParent(this);
    emit midiOutChanged();
}

void Keyboard::setActive(bool active)
{
    storeAndNotify(this, m_active, active, &Keyboard::activeChanged);
}

void Keyboard::onBankSizeChanged()
{
    if (bankSizeCallback)
        bankSizeCallback();
}

} // namespace qel::Tactilink::Scripted
