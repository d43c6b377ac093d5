// Commands whose drivers are not part of this build yet: the card reader
// driver and the camera library. They answer as a machine without the device.
#include "commands.h"

namespace selvane {

int CmdReadCard(const CommandContext&, std::string&) { return -1; }
int CmdReadIDMsg(const CommandContext&, std::string&) { return -1; }
int CmdGetPhoto(const CommandContext&, std::string&) { return -3; }
int CamShowVideo(const CommandContext&, std::string&) { return -1; }

}  // namespace selvane
