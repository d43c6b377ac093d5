#pragma once
// Between the parts of the window layer; not for its callers.

namespace qv::ui {

// Destroys every picture window; GUI thread, before its application goes.
void ClosePictureWindows();

}  // namespace qv::ui
