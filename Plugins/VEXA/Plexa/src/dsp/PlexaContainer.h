#pragma once
// The content as one file: a ZIP archive whose members are stored
// uncompressed, each a bank file named by a folder, a separator ('/' or
// '\'), three digits (the bank number, below 128), a blank, a name and an
// extension. Only the central directory and the local headers are read;
// every offset and size is checked against the file. Main thread.

#include <cstdint>
#include <string>
#include <vector>

class QVPlexaFile;

struct PlexaContainerMember
{
    int bank = 0;
    std::string name;
    /// Where the member's bytes begin in the file, and how many there are.
    int32_t dataOffset = 0;
    int32_t size = 0;
};

/// The bank members of the archive `file` (named `name`), in directory
/// order. False when the file is not such an archive (no end record in its
/// last 22 bytes, an archive comment), and, with a warning naming the file
/// and why, when its directory lies outside the file or is larger than any
/// real one (it is read whole); members that are compressed, encrypted, not
/// numbered below 128 or outside the file are left out, each with a log line.
bool readContainer(QVPlexaFile& file, const std::string& name, std::vector<PlexaContainerMember>& members);
