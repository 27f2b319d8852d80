// The convolution rotary's impulses read from the content file system
// while an Instruments node lives: installed with the node, shared by every
// module, removed before the node goes, and given back to the source that
// handed them out.

#include "InstrumentsRig.h"

#include "Instruments/ContentImpulseSource.h"

#include "K7Engine/qvStreamInfo.h"
#include "modulation/ConvolutionLeslie.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace contentImpulseSourceTest {

using controllerstest::InstrumentsRig;

/// A mono 32-bit float WAV of `count` impulses of `length` frames, its loop
/// one impulse long: the layout the effect plays.
QByteArray impulseSet(int count, int length)
{
    QByteArray data;
    for (int i = 0; i < count * length; ++i) {
        const float value = i % length == 0 ? 1.0f : 0.0f;
        data.append(reinterpret_cast<const char*>(&value), 4);
    }
    auto u32 = [](QByteArray& b, quint32 v) {
        const quint32 le = qToLittleEndian(v);
        b.append(reinterpret_cast<const char*>(&le), 4);
    };
    auto u16 = [](QByteArray& b, quint16 v) {
        const quint16 le = qToLittleEndian(v);
        b.append(reinterpret_cast<const char*>(&le), 2);
    };
    QByteArray fmt;
    u16(fmt, 3); // IEEE float
    u16(fmt, 1);
    u32(fmt, 48000);
    u32(fmt, 48000 * 4);
    u16(fmt, 4);
    u16(fmt, 32);
    QByteArray smpl;
    for (quint32 v : {0u, 0u, 20833u, 60u, 0u, 0u, 0u, 1u, 0u, 0u, 0u, 0u, quint32(length - 1), 0u, 0u})
        u32(smpl, v);
    QByteArray body("WAVE");
    for (const auto& [id, chunk] : {std::pair<const char*, QByteArray>{"fmt ", fmt}, {"smpl", smpl}, {"data", data}}) {
        body.append(id, 4);
        u32(body, quint32(chunk.size()));
        body.append(chunk);
    }
    QByteArray file("RIFF");
    u32(file, quint32(body.size()));
    return file + body;
}

class ContentImpulseSourceTest : public ::testing::Test
{
protected:
    ContentImpulseSourceTest()
    {
        info.setSampleRate(48000.0f);
        info.setBlockSize(1024);
    }
    std::unique_ptr<ConvolutionLeslie> leslie() { return std::make_unique<ConvolutionLeslie>(nullptr, &info); }

    qvStreamInfo info;
};

TEST_F(ContentImpulseSourceTest, ModulesPlayTheContentsImpulsesWhileTheNodeLives)
{
    ASSERT_EQ(k7ImpulseSource(), nullptr);
    InstrumentsRig rig;
    rig.mount(vfstest::ContainerBuilder().add("tonewheels/leslie760.wav", impulseSet(4, 64)));
    auto* source = dynamic_cast<ContentImpulseSource*>(k7ImpulseSource());
    ASSERT_NE(source, nullptr) << "installed with the node";

    std::unique_ptr<ConvolutionLeslie> first = leslie();
    std::unique_ptr<ConvolutionLeslie> second = leslie();
    ASSERT_TRUE(first->loaded());
    EXPECT_EQ(first->impulseLength(), 64);
    EXPECT_EQ(first->impulseCount(), 4);
    EXPECT_TRUE(second->loaded());
    EXPECT_EQ(source->sharedItemCount(), 1) << "one copy for every module";

    // The node goes while a module still plays; the module's content stays
    // until it gives it back.
    rig.instruments = nullptr;
    EXPECT_EQ(k7ImpulseSource(), nullptr) << "removed with the node";
    EXPECT_FALSE(leslie()->loaded());
    float left[256] = {1.0f};
    float right[256] = {};
    float* io[2] = {left, right};
    unsigned flags = 0;
    first->process(io, io, 256, &flags, 0);
    float loudest = 0.0f;
    for (float v : right)
        loudest = std::max(loudest, std::fabs(v));
    EXPECT_GT(loudest, 0.05f) << "the click comes back through an impulse";
    first.reset();
    second.reset();
}

TEST_F(ContentImpulseSourceTest, WithoutTheContentTheModulePassesItsInput)
{
    InstrumentsRig rig;
    rig.mount(vfstest::ContainerBuilder().add("tonewheels/other.wav", impulseSet(2, 16)));
    EXPECT_FALSE(leslie()->loaded());
}

TEST_F(ContentImpulseSourceTest, ANewNodeReplacesTheSourceAndTheOldOneServesItsModulesToTheEnd)
{
    InstrumentsRig rig;
    rig.mount(vfstest::ContainerBuilder().add("tonewheels/leslie760.wav", impulseSet(4, 64)));
    std::unique_ptr<ConvolutionLeslie> early = leslie();
    K7ImpulseSource* firstSource = k7ImpulseSource();
    rig.build();
    EXPECT_NE(k7ImpulseSource(), nullptr);
    EXPECT_NE(k7ImpulseSource(), firstSource);
    std::unique_ptr<ConvolutionLeslie> late = leslie();
    EXPECT_TRUE(late->loaded());
    // Each gives its content back to its own source (the address sanitizer
    // sees a release to the wrong one).
    early.reset();
    late.reset();
}

} // namespace contentImpulseSourceTest
