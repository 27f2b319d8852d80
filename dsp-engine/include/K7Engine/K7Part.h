#pragma once
// The generic part module (registry type "K7Part"): no parameters; it leaves
// the buffers as they are and reports sound whenever its input is not silent.

#include "K7Engine/qvDSP.h"

class K7Part : public qvDSP
{
public:
    K7Part(qel::INode* parent, qvStreamInfo* streamInfo);
    ~K7Part() override;

    /// Clears the output-silent bit unless the input-silent bit is set.
    void process(float** in, float** out, int frames, unsigned* flags, int offset) override;
};
