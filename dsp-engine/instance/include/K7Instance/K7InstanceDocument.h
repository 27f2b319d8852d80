#pragma once
// The instance document: the master settings an instance keeps between
// runs (setData and getData 'K7in').
//
//     <?xml version="1.0"?>
//     <K7Instance>
//         <MasterVolume>0.5000</MasterVolume>
//         <MasterFineTune>0.5000</MasterFineTune>
//         <MasterTranspose>0.5000</MasterTranspose>
//         <MaxPolyphony>1.0000</MaxPolyphony>
//         <MaxCPUUsage>1.0000</MaxCPUUsage>
//         <ViewGroupName1>Drums</ViewGroupName1>     only the names set
//     </K7Instance>
//
// Values are normalised, written "%.4f" in the C locale. On reading, every
// child element named after any of the 23 master parameters is applied, in
// document order: a view group name as its text, any other parameter as a
// number (its default when the text holds none). Other elements are left
// alone.
//
// Threads: the control thread.

#include <string>

class K7Instance;

class K7InstanceDocument
{
public:
    explicit K7InstanceDocument(K7Instance& instance);

    /// Applies a "K7Instance" document. False, nothing changed, for a text
    /// that is not XML or has another root.
    bool read(const char* text, int length);
    /// The master settings as a document, kept until the next call;
    /// `length` (may be null) takes its size.
    const char* write(int* length);

private:
    K7Instance& m_instance;
    std::string m_written;
};
