#pragma once
// The face the render side sees of the controller that owns a clip (the
// application's ClipController, one node per clip): the clip lists and the
// song arranger switch its "Preview" and "PlayCued" properties off. A clip
// holds a weak reference to its controller, set by whoever creates both.
//
// Both are called on the GUI thread only (a preview stop on the audio thread
// reaches setPreview through the conductor's idle queue).

#include "qelBase/Refcounted.h"

class VEXAClip;

class ClipControllerFace : public virtual qel::refcounted
{
public:
    virtual void setPreview(bool on) = 0;
    virtual void setPlayCued(bool on) = 0;
    /// The controller's render-side clip, no reference added.
    virtual VEXAClip* engineClip() = 0;
};
