#pragma once
// The commands of the dispatcher; each answers its result code and fills the
// reply data.
#include <cstdint>
#include <string>
#include <vector>

#include "backends.h"
#include "request.h"

namespace selvane {

struct CommandContext {
  const Request& request;
  const Backends& backends;
};

using CommandFn = int (*)(const CommandContext&, std::string& reply);

int CmdReadCard(const CommandContext&, std::string& reply);
int CmdReadIDMsg(const CommandContext&, std::string& reply);
int CmdGetPhoto(const CommandContext&, std::string& reply);
int FPDetectFinger(const CommandContext&, std::string& reply);
int FPGetVersion(const CommandContext&, std::string& reply);
int FPImage(const CommandContext&, std::string& reply);
int FPGetTz(const CommandContext&, std::string& reply);
int FPMatch(const CommandContext&, std::string& reply);
int FPCancel(const CommandContext&, std::string& reply);
int CamShowVideo(const CommandContext&, std::string& reply);
// CamShowVideo's answer for the 640 x 480 frame taken: its BMP written to the
// page's path and, when written, in the reply.
int AnswerCameraFrame(const std::vector<uint8_t>& frame, const std::string& path, std::string& reply);
int FaceAlgIni(const CommandContext&, std::string& reply);
int EnrollIDPhoto(const CommandContext&, std::string& reply);
int FaceEnroll(const CommandContext&, std::string& reply);
int FaceMatch(const CommandContext&, std::string& reply);
int FaceAlgFree(const CommandContext&, std::string& reply);
int ICCard(const CommandContext&, std::string& reply);

// Face model folder: "QARVENModelsV5" in the parent of the executable's folder.
std::string ModelFolder();

}  // namespace selvane
