// Commands whose drivers are not part of this build yet: the camera library.
// They answer as a machine without the device.
#include "commands.h"
#include "results.h"

namespace selvane {

int CamShowVideo(const CommandContext&, std::string&) { return kCameraNotOpened; }

}  // namespace selvane
