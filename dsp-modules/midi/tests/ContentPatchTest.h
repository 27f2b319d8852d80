#pragma once
// A gtest fixture for the modules that read files: a patch with a content
// manager holding one module under test, and a fresh folder of its own for the
// files a test writes (named after the running test, removed afterwards).

#include "MidiTestRig.h"

#include "K7ContentManager/ContentManager.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7StreamManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

namespace miditest {

class ContentPatchTest : public ::testing::Test
{
protected:
    /// From SetUp: `type` in a patch at 44.1 kHz and blocks of `blockSize`;
    /// the folder is named after `prefix` and the running test.
    void open(const char* type, int blockSize, const char* prefix)
    {
        folder = std::filesystem::temp_directory_path()
                 / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-"
                    + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        registerTestModules();
        info.setSampleRate(44100.0f);
        info.setBlockSize(blockSize);
        streams.prepare(blockSize, 2, 0);
        patch = std::make_unique<K7Patch>(nullptr, &info, &manager, nullptr, &streams);
        const std::string doc = partDocument(type);
        ASSERT_TRUE(patch->insertPart(0, doc.c_str(), int(doc.size()), K7PartAssignments::Keep));
        patch->prepare(&info);
    }
    void TearDown() override
    {
        patch.reset();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    qvStreamInfo info;
    K7StreamManager streams;
    content manager;
    std::unique_ptr<K7Patch> patch;
};

} // namespace miditest
